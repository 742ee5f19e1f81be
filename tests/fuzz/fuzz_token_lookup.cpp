// Feeds arbitrary URL-encoded forms to the database page's token look-up as a domain
// administrator: the field "tokens" is split at its separators, each token scored against small
// learned sets, checked for the accent fold, and the rows are sorted and formatted. Every other
// action needs a server administrator and is refused.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "scan/token_database.h"
#include "webadmin/database_page.h"

namespace {

namespace fs = std::filesystem;

class FuzzApp : public Tarnquill {
 public:
  void Initialize() override {}
  void ResetDropSessions() override {}
  Result Filter(unsigned int, const std::string&) override { return Result(kAccept); }
};

struct World {
  fs::path base;
  FuzzApp app;
  std::shared_ptr<TokenDatabase> tokens;
  std::unique_ptr<TarnquillHttpd> server;

  World() {
    // Log lines would flood the fuzzer's own output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    base = fs::temp_directory_path() / ("tq-fuzz-lookup-" + std::to_string(::getpid()));
    fs::create_directories(base / "http");
    const std::string folder = base.string() + "/";
    app.SetBaseDirectory(folder);
    app.GetSettings().Open(folder);
    Tarnquill::SetInstance(&app);
    tokens = std::make_shared<TokenDatabase>();
    tokens->Open(folder);
    // A few known words, among them the folded forms of accented ones.
    tokens->AddTokens(true, std::vector<std::pair<std::string, int>>{{"cafes", 3}, {"fete", 2}}, 2);
    tokens->AddTokens(false, std::vector<std::pair<std::string, int>>{{"soupe", 4}}, 3);
    app.SetTokenDatabase(tokens);
    server = std::make_unique<TarnquillHttpd>(folder, folder + "data/tarnquill.sqlite");
    server->AddSession({"domadmin@example.test", "d2", kLevelDomain, false, nullptr});
  }
  ~World() {
    server.reset();
    app.SetTokenDatabase(nullptr);
    tokens.reset();
    Tarnquill::SetInstance(nullptr);
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;  // a thousand tokens fit; longer forms add nothing but time
  static World world;
  TarnquillHttpd::Variables variables;
  TarnquillHttpd::DecodeUrlEncoded(std::string(reinterpret_cast<const char*>(data), size),
                                   variables);
  for (const bool query : {true, false}) {
    if (query) TarnquillHttpd::AddVar(variables, "query", "1");
    TarnquillHttpd::Variables form = variables;
    if (!query) form.erase("query");
    TarnquillHttpd::TQUserData user(world.server.get(), world.server->FindSession("d2"));
    ApplyDatabase(*world.server, "database", form, user);
  }
  return 0;
}
