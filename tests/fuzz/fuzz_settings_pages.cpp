// Feeds arbitrary URL-encoded forms to the settings pages' applies (general, filter, learn) as a
// server administrator's post, then renders their views. The general page's Web-server fields
// are pinned to their current values, so that no input restarts a server that is not running.
// The CLI has no server here: the non-mail accounts meet a missing session. Checks that no page
// shows a stored password, although the templates ask for them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/settings.h"
#include "fuzz_world.h"
#include "support/settings_values.h"
#include "webadmin/admin_pages.h"
#include "webadmin/filter_pages.h"
#include "webadmin/general_page.h"

namespace {

// Fields the input may not set: a new port, protocols or certificate would restart the server,
// and the two actions stop it or open a CLI session.
constexpr const char* kPinned[] = {
    "httplistenport", "httpallowedmethods", "sslcertificateusedef", "sslcertificate",
    "sslprivatekey",  "sslchain",           "clearsslpk",           "resetcli"};

// Stored passwords, by key, that no page may show, although the templates ask for them.
constexpr std::pair<const char*, const char*> kSecrets[] = {{"cgpassword", "Cg7pW0rdQz"},
                                                            {"httpproxypassword", "Px9yS3cretV"}};

struct World : FuzzWorld {
  World() : FuzzWorld("pages") {
    for (const char* page : {"general", "filter", "learn"}) {
      Write("http/" + std::string(page) + ".page",
            "%%messagecode%%%%errorcode%%%%hasprivatekey%%<!--%%FOREACH d IN domains-->%%d[]%%"
            "<!--%%ENDFOR d-->%%settings.filter_scan%%%%settings.spamlevel%%"
            "%%settings.cgpassword%%%%settings.httpproxypassword%%%%settings.sslprivatekey%%");
    }
    Write("http/tarnquill.strings",
          "{errors = {Saved = ok; Warning = w;}; messages = {Saved = ok;}; "
          "scores = (\"0.00\", \"0.50\"); learnrights = (all, selected, nobody);}");
    // Every input saves; the dated copies of one second would make each save slower than the
    // last.
    TheSettings().SetKeepDatedCopies(false);
    StartServer(AdminPages());
    Server().AddSession({"admin@example.test", "s3", kLevelServer, false, nullptr});
  }
};

// A page that shows a stored password is a fault, unless the form set it to what it holds.
void CheckNoSecret(Settings& settings, const std::string& form, const std::string& page) {
  for (const auto& [key, secret] : kSecrets) {
    if (settings.GetString(key) != secret || page.find(secret) == std::string::npos ||
        form.find(secret) != std::string::npos)
      continue;
    std::fprintf(stderr, "a page shows the stored %s\n", key);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // longer forms add nothing but time
  static World world;
  TarnquillHttpd& server = world.Server();
  const std::string form(reinterpret_cast<const char*>(data), size);
  Settings& settings = world.TheSettings();
  // The passwords as stored, again for every input (a form may have changed them).
  for (const auto& [key, secret] : kSecrets) {
    if (settings.GetString(key) != secret) testsupport::SetSetting(settings, key, secret);
  }

  using Apply = TarnquillHttpd::Redirect (*)(
      PageContext&, const std::string&, TarnquillHttpd::Variables&, TarnquillHttpd::TQUserData&);
  const std::pair<const char*, Apply> pages[] = {
      {"general", &ApplyGeneral}, {"filter", &ApplyFilter}, {"learn", &ApplyLearn}};
  for (const auto& [page, apply] : pages) {
    TarnquillHttpd::Variables variables;
    TarnquillHttpd::DecodeUrlEncoded(form, variables);
    for (const char* name : kPinned) variables.erase(name);
    TarnquillHttpd::AddVar(variables, "httplistenport", settings.GetString("httplistenport"));
    TarnquillHttpd::AddVar(variables, "httpallowedmethods",
                           settings.GetString("httpallowedmethods"));
    TarnquillHttpd::AddVar(variables, "sslcertificateusedef", "1");
    TarnquillHttpd::AddVar(variables, "sslcertificate", settings.GetString("sslcertificate"));
    TarnquillHttpd::AddVar(variables, "sslchain", settings.GetString("sslchain"));
    TarnquillHttpd::TQUserData user(&server.Sessions(), server.FindSession("s3"));
    apply(server.Context(), page, variables, user);

    kel::HTTP::Response response;
    response.userData = kel::ptr<kel::HTTP::UserData>(
        new TarnquillHttpd::TQUserData(&server.Sessions(), server.FindSession("s3")));
    if (std::string(page) == "general")
      ViewGeneral(server.Context(), page, variables, response);
    else
      ViewFilter(server.Context(), page, variables, response);
    CheckNoSecret(settings, form, response.Body());
  }
  return 0;
}
