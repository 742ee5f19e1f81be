// Feeds arbitrary URL-encoded forms to the database page's token look-up as a domain
// administrator: the field "tokens" is split at its separators, each token scored against small
// learned sets, checked for the accent fold, and the rows are sorted and formatted. Every other
// action needs a server administrator and is refused. Checks that the same look-up twice gives
// the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_world.h"
#include "tokens/token_database.h"
#include "webadmin/database_page.h"

namespace {

struct World : FuzzWorld {
  std::shared_ptr<TokenDatabase> tokens = std::make_shared<TokenDatabase>();

  World() : FuzzWorld("lookup") {
    tokens->Open(Folder());
    // A few known words, among them the folded forms of accented ones.
    tokens->AddTokens(true, std::vector<std::pair<std::string, int>>{{"cafes", 3}, {"fete", 2}}, 2);
    tokens->AddTokens(false, std::vector<std::pair<std::string, int>>{{"soupe", 4}}, 3);
    App().SetTokenDatabase(tokens);
    StartServer().AddSession({"domadmin@example.test", "d2", kLevelDomain, false, nullptr});
  }
  ~World() { App().SetTokenDatabase(nullptr); }
};

// The page variables that one post of the form leaves.
std::string Posted(World& world, TarnquillHttpd::Variables form) {
  TarnquillHttpd::TQUserData user(&world.Server().Sessions(), world.Server().FindSession("d2"));
  ApplyDatabase(world.Server().Context(), "database", form, user);
  return cgp::DataSet::ToString(user.pageVariables, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;  // a thousand tokens fit; longer forms add nothing but time
  static World world;
  TarnquillHttpd::Variables variables;
  TarnquillHttpd::DecodeUrlEncoded(std::string(reinterpret_cast<const char*>(data), size),
                                   variables);
  TarnquillHttpd::AddVar(variables, "query", "1");
  // A look-up only reads: the same form gives the same rows.
  const std::string rows = Posted(world, variables);
  if (Posted(world, variables) != rows) {
    std::fprintf(stderr, "the same look-up gives other rows\n");
    std::abort();
  }
  variables.erase("query");
  Posted(world, variables);
  return 0;
}
