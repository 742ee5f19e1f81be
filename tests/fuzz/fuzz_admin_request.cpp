// Feeds arbitrary requests to the administration server's entry points, without a network:
// the first line is the path, the rest a URL-encoded form. Each input goes through HandleGet and
// HandlePost as a visitor (session prefixes, public paths, normalisation, the post filter),
// through the renderer as a server administrator (template and static-file names), and through
// the choice and list setters. A post carries the current login key's form time, so that a
// login's "auth" is deciphered and split; a field "https" makes it a post over HTTPS, where the
// name and password checks run (the mail server's CLI is not there). The login's clock moves on
// past a challenge's life with every input, so that the open challenges are swept instead of
// piling up (memory that grows with every input makes the fuzzer look for leaks each time).
// A post carries the session's form token unless the form posts its own; fields "origin",
// "referer" and "host" become the request's Origin, Referer and Host, for the check of where a
// post comes from. Checks that no answer shows a stored password, although the templates ask for
// them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/settings_edit.h"
#include "fuzz_world.h"
#include "httpd/form_settings.h"
#include "httpd/page_context.h"
#include "support/settings_values.h"

namespace {

// Stored secrets that no answer may show, whatever the template asks for.
constexpr const char* kSecrets[] = {"Cg7pW0rdQz", "Px9yS3cretV"};

struct World : FuzzWorld {
  std::string keyTime;                        // the login key's form time
  std::atomic<std::int64_t> now{1700000000};  // the login's clock

  World() : FuzzWorld("admin") {
    Write("http/index.page", "<!--%%INCLUDE \"head.incl\"-->%%pagename%%");
    Write("http/head.incl",
          "[%%sessionid%%|%%settings.spamlevel%%|%%settings.cgpassword%%|"
          "%%settings.httpproxypassword%%|%%defaultsettings.cgpassword%%]");
    Write("http/style.css", "body {}");
    Write("http/tarnquill.strings",
          "{errors = {Saved = ok;}; scores = (\"0.00\", \"0.50\"); learnrights = (all);}");
    testsupport::SetSetting(TheSettings(), "cgpassword", kSecrets[0]);
    testsupport::SetSetting(TheSettings(), "httpproxypassword", kSecrets[1]);
    TarnquillHttpd& server = StartServer();
    server.SetLoginPause([](std::chrono::milliseconds) {});  // failed logins wait for nothing
    server.SetLoginClock([this] { return now.load(); });
    server.AddSession({"admin@example.test", "s3", kLevelServer, false, nullptr});
  }
  // Moves the clock on and takes the form time of the login key (renewed once a day).
  void NextInput() {
    now += TarnquillHttpd::kChallengeSeconds + 1;
    kel::HTTP::Response form;
    auto* visitor = new TarnquillHttpd::TQUserData(&Server().Sessions(), nullptr);
    form.userData = kel::ptr<kel::HTTP::UserData>(visitor);
    Server().SetLoginKeyVars(form);
    keyTime = visitor->pageVariables->dictionary["pk_time"]->text;
  }
};

// A stored secret in an answer is a fault, unless the input itself carried it (a page may
// echo what it was sent).
void CheckNoSecret(const std::string& input, const TarnquillHttpd::Variables& variables,
                   const kel::HTTP::Response& response) {
  const std::string body = response.Body();
  for (const char* secret : kSecrets) {
    if (body.find(secret) == std::string::npos || input.find(secret) != std::string::npos) continue;
    bool posted = false;
    for (const auto& [name, values] : variables)
      for (const std::string& value : values) posted |= value.find(secret) != std::string::npos;
    if (posted) continue;
    std::fprintf(stderr, "an answer shows the stored secret %s\n", secret);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 13) return 0;  // longer paths and forms (a login's longest auth) add nothing
  static World world;
  world.NextInput();
  TarnquillHttpd& server = world.Server();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string path = input.substr(0, end);
  const std::string form = end == std::string::npos ? std::string() : input.substr(end + 1);

  for (const bool post : {false, true}) {
    TarnquillHttpd::Variables variables;
    TarnquillHttpd::DecodeUrlEncoded(form, variables);
    variables.erase("cliport");  // a login's CLI set-up would connect wherever it says
    if (post) {
      variables["pk_time"] = {world.keyTime};
      if (!TarnquillHttpd::HasVar("formtoken", variables))
        variables["formtoken"] = {server.FindSession("s3")->formToken};
      for (const auto& [field, name] :
           {std::pair<const char*, const char*>{"origin", "HTTP_ORIGIN"},
            {"referer", "HTTP_REFERER"},
            {"host", "HTTP_HOST"}}) {
        if (TarnquillHttpd::HasVar(field, variables))
          TarnquillHttpd::AddVar(variables, name, TarnquillHttpd::GetVar(field, variables));
      }
      if (TarnquillHttpd::HasVar("https", variables))
        TarnquillHttpd::AddVar(variables, "HTTPS", "ON");
    }
    kel::HTTP::Response response;
    if (post)
      server.HandlePost(path, variables, response);
    else
      server.HandleGet(path, variables, response);
    CheckNoSecret(input, variables, response);
  }

  TarnquillHttpd::Variables variables;
  TarnquillHttpd::DecodeUrlEncoded(form, variables);
  kel::HTTP::Response response;
  response.userData = kel::ptr<kel::HTTP::UserData>(
      new TarnquillHttpd::TQUserData(&server.Sessions(), server.FindSession("s3")));
  server.RenderPage(path, variables, response);
  CheckNoSecret(input, variables, response);

  // The posted fields into an edit that is never committed: the form steps alone.
  SettingsEdit edit = world.TheSettings().Edit();
  const FormSettings& fields = server.Context().Form();
  fields.SetSettingFromChoice(edit, "spamlevel", TarnquillHttpd::GetVar("list", variables),
                              variables);
  fields.SetListSettingFromField(edit, "spamlevel", variables);
  return 0;
}
