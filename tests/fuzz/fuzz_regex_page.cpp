// Feeds arbitrary URL-encoded forms to the rules page as a server administrator, without a
// network: the rows become rules (names, patterns compiled, score indexes, case flags), the
// downloaded rules are switched off by the posted names, and the page is rendered with whatever
// was stored. The settings file cannot be written here (its folder is a plain file), so every
// post ends before the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "webadmin/regex_page.h"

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
  std::unique_ptr<TarnquillHttpd> server;

  World() {
    // Log lines (refused choices, settings) would flood the fuzzer's own output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    base = fs::temp_directory_path() / ("tq-fuzz-regex-" + std::to_string(::getpid()));
    fs::create_directories(base / "http");
    fs::create_directories(base / "data");
    std::ofstream(base / "http/regex.page")
        << "<!--%%FOREACH rule IN userrules-->[%%INDEX:rule%%|%%rule[].name%%|%%rule[].regex%%|"
           "<!--%%ENUMMENU rule[].value IN regexscores-->|%%rule[].matches%%]<!--%%ENDFOR rule-->"
           "<!--%%FOREACH s IN serverrules-->%%s[].name%%<!--%%IF s[].disabled-->off"
           "<!--%%ENDIF--><!--%%ENDFOR s-->";
    std::ofstream(base / "http/tarnquill.strings")
        << "{errors = {Saved = ok;}; regexscores = (\"-999\", \"-0.1\", \"0\", \"0.5\", x);}";
    const std::string folder = base.string() + "/";
    app.SetBaseDirectory(folder);
    app.GetSettings().Open(folder);
    app.GetSettings().SetValue(
        "serverregex", cgp::DataSet::FromString("({name=DVLN1;regex=a;value=1;disabled=YES;},"
                                                "{name=DVLN2;regex=\"(\";value=x;})"));
    Tarnquill::SetInstance(&app);
    server = std::make_unique<TarnquillHttpd>(folder, folder + "data/tarnquill.sqlite");
    server->AddSession({"admin@example.test", "s3", kLevelServer, false, nullptr});
    // From now on no save reaches the disk.
    fs::rename(base / "data", base / "data.kept");
    std::ofstream(base / "data") << "not a folder";
  }
  ~World() {
    server.reset();
    Tarnquill::SetInstance(nullptr);
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // longer forms add nothing but time
  static World world;
  TarnquillHttpd& server = *world.server;
  const std::string form(reinterpret_cast<const char*>(data), size);

  TarnquillHttpd::Variables variables;
  TarnquillHttpd::DecodeUrlEncoded(form, variables);
  kel::HTTP::Response posted;
  auto* user = new TarnquillHttpd::TQUserData(&server, server.FindSession("s3"));
  posted.userData = kel::ptr<kel::HTTP::UserData>(user);
  user->pageVariables->Merge(
      cgp::DataSet::FromString("{regexscores = (\"-999\", \"-0.1\", \"0\", \"0.5\", x);}"));
  {
    kel::MutexLock lock(SettingsMutex());
    ApplyRegex(server, "regex", variables, *user);
  }

  TarnquillHttpd::Variables none;
  kel::HTTP::Response shown;
  shown.userData = kel::ptr<kel::HTTP::UserData>(
      new TarnquillHttpd::TQUserData(&server, server.FindSession("s3")));
  ViewRegex(server, "regex", none, shown);
  return 0;
}
