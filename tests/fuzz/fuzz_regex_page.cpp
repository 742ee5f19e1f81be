// Feeds arbitrary URL-encoded forms to the rules page as a server administrator, without a
// network: the rows become rules (names, patterns compiled, score indexes, case flags), the
// downloaded rules are switched off by the posted names, and the page is rendered with whatever
// was stored. The settings file cannot be written here (its folder is a plain file), so every
// post ends before the disk. Checks that the page shows the same rules the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/settings.h"
#include "fuzz_world.h"
#include "support/settings_values.h"
#include "webadmin/regex_page.h"

namespace {

namespace fs = std::filesystem;

struct World : FuzzWorld {
  World() : FuzzWorld("regex") {
    Write("http/regex.page",
          "<!--%%FOREACH rule IN userrules-->[%%INDEX:rule%%|%%rule[].name%%|%%rule[].regex%%|"
          "<!--%%ENUMMENU rule[].value IN regexscores-->|%%rule[].matches%%]<!--%%ENDFOR rule-->"
          "<!--%%FOREACH s IN serverrules-->%%s[].name%%<!--%%IF s[].disabled-->off"
          "<!--%%ENDIF--><!--%%ENDFOR s-->");
    Write("http/tarnquill.strings",
          "{errors = {Saved = ok;}; regexscores = (\"-999\", \"-0.1\", \"0\", \"0.5\", x);}");
    testsupport::SetSettingValue(
        TheSettings(), "serverregex",
        cgp::DataSet::FromString("({name=DVLN1;regex=a;value=1;disabled=YES;},"
                                 "{name=DVLN2;regex=\"(\";value=x;})"));
    TarnquillHttpd& server = StartServer();
    server.AddSession({"admin@example.test", "s3", kLevelServer, false, nullptr});
    // From now on no save reaches the disk.
    fs::rename(Folder() + "data", Folder() + "data.kept");
    std::ofstream(Folder() + "data") << "not a folder";
  }
};

// The rules page as the administrator sees it now.
std::string View(TarnquillHttpd& server) {
  TarnquillHttpd::Variables none;
  kel::HTTP::Response shown;
  shown.userData = kel::ptr<kel::HTTP::UserData>(
      new TarnquillHttpd::TQUserData(&server.Sessions(), server.FindSession("s3")));
  ViewRegex(server.Context(), "regex", none, shown);
  return shown.Body();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // longer forms add nothing but time
  static World world;
  TarnquillHttpd& server = world.Server();
  const std::string form(reinterpret_cast<const char*>(data), size);

  TarnquillHttpd::Variables variables;
  TarnquillHttpd::DecodeUrlEncoded(form, variables);
  kel::HTTP::Response posted;
  auto* user = new TarnquillHttpd::TQUserData(&server.Sessions(), server.FindSession("s3"));
  posted.userData = kel::ptr<kel::HTTP::UserData>(user);
  user->pageVariables->Merge(
      cgp::DataSet::FromString("{regexscores = (\"-999\", \"-0.1\", \"0\", \"0.5\", x);}"));
  ApplyRegex(server.Context(), "regex", variables, *user);

  // The page shows what is stored, and nothing else: twice the same.
  const std::string view = View(server);
  if (View(server) != view) {
    std::fprintf(stderr, "the rules page shows the same rules twice differently\n");
    std::abort();
  }
  return 0;
}
