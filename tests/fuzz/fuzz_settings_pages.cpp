// Feeds arbitrary URL-encoded forms to the settings pages' applies (general, filter, learn) as a
// server administrator's post, then renders their views. The general page's Web-server fields
// are pinned to their current values, so that no input restarts a server that is not running.
// The CLI has no server here: the non-mail accounts meet a missing session.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "webadmin/admin_pages.h"
#include "webadmin/filter_pages.h"
#include "webadmin/general_page.h"

namespace {

namespace fs = std::filesystem;

class FuzzApp : public Tarnquill {
 public:
  void Initialize() override {}
  void ResetDropSessions() override {}
  Result Filter(unsigned int, const std::string&) override { return Result(kAccept); }
};

// Fields the input may not set: a new port, protocols or certificate would restart the server,
// and the two actions stop it or open a CLI session.
constexpr const char* kPinned[] = {
    "httplistenport", "httpallowedmethods", "sslcertificateusedef", "sslcertificate",
    "sslprivatekey",  "sslchain",           "clearsslpk",           "resetcli"};

struct World {
  fs::path base;
  FuzzApp app;
  std::unique_ptr<TarnquillHttpd> server;

  World() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    base = fs::temp_directory_path() / ("tq-fuzz-pages-" + std::to_string(::getpid()));
    fs::create_directories(base / "http");
    fs::create_directories(base / "data");
    for (const char* page : {"general", "filter", "learn"}) {
      std::ofstream(base / "http" / (std::string(page) + ".page"))
          << "%%messagecode%%%%errorcode%%%%hasprivatekey%%<!--%%FOREACH d IN domains-->%%d[]%%"
             "<!--%%ENDFOR d-->%%settings.filter_scan%%%%settings.spamlevel%%";
    }
    std::ofstream(base / "http/tarnquill.strings")
        << "{errors = {Saved = ok; Warning = w;}; messages = {Saved = ok;}; "
           "scores = (\"0.00\", \"0.50\"); learnrights = (all, selected, nobody);}";
    const std::string folder = base.string() + "/";
    app.SetBaseDirectory(folder);
    app.GetSettings().Open(folder);
    Tarnquill::SetInstance(&app);
    server =
        std::make_unique<TarnquillHttpd>(folder, folder + "data/tarnquill.sqlite", AdminPages());
    server->AddSession({"admin@example.test", "s3", kLevelServer, false, nullptr});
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
  Settings& settings = world.app.GetSettings();

  using Apply = TarnquillHttpd::Redirect (*)(
      TarnquillHttpd&, const std::string&, TarnquillHttpd::Variables&, TarnquillHttpd::TQUserData&);
  const std::pair<const char*, Apply> pages[] = {
      {"general", &ApplyGeneral}, {"filter", &ApplyFilter}, {"learn", &ApplyLearn}};
  for (const auto& [page, apply] : pages) {
    TarnquillHttpd::Variables variables;
    TarnquillHttpd::DecodeUrlEncoded(form, variables);
    kel::MutexLock lock(SettingsMutex());  // as a post holds it
    for (const char* name : kPinned) variables.erase(name);
    TarnquillHttpd::AddVar(variables, "httplistenport", settings.GetString("httplistenport"));
    TarnquillHttpd::AddVar(variables, "httpallowedmethods",
                           settings.GetString("httpallowedmethods"));
    TarnquillHttpd::AddVar(variables, "sslcertificateusedef", "1");
    TarnquillHttpd::AddVar(variables, "sslcertificate", settings.GetString("sslcertificate"));
    TarnquillHttpd::AddVar(variables, "sslchain", settings.GetString("sslchain"));
    TarnquillHttpd::TQUserData user(&server, server.FindSession("s3"));
    apply(server, page, variables, user);

    kel::HTTP::Response response;
    response.userData = kel::ptr<kel::HTTP::UserData>(
        new TarnquillHttpd::TQUserData(&server, server.FindSession("s3")));
    if (std::string(page) == "general")
      ViewGeneral(server, page, variables, response);
    else
      ViewFilter(server, page, variables, response);
  }
  return 0;
}
