// The general settings page: its view, the stored form with its checks, the restart of the Web
// server with the redirect to its new address, and the two confirmed actions.
#include "webadmin/general_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cgp/shared_cli.h"
#include "core/admin_server_options.h"
#include "core/commit_mode.h"
#include "core/page_options.h"
#include "core/setting_checks.h"
#include "core/settings_edit.h"
#include "core/settings_view.h"
#include "httpd/admin_application.h"
#include "httpd/form_settings.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/web_server_control.h"
#include "kel/log.h"
#include "kel/path.h"
#include "kel/strings.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

using Variables = kel::HTTP::Variables;
using Redirect = AdminRedirect;

constexpr char kPage[] = "general";

// The rows that fill the Web server's own record (port, protocols, the automatic redirect, the
// built-in certificate switch): set into the edit only when every check of the form passed,
// since they restart the server. The rest of the form is set before the checks, which read it.
bool FillsWebServer(const SettingRow& row) { return FillsRecord<AdminServerOptions>(row); }
bool FillsOtherThanWebServer(const SettingRow& row) { return !FillsWebServer(row); }

constexpr char kTesseractKey[] =
    "tesseract tool not found at the specified path. Please specify the full path of the "
    "'tesseract' binary";

// The settings whose custom values "clearsslpk" removes; the last one brings back the
// installation's own certificate and key.
constexpr const char* kCustomCertificateKeys[] = {"sslprivatekey", "sslcertificate", "sslchain",
                                                  "sslcertificateusedef"};

// The OCR program is started directly (no shell) with its arguments: it must be a program file.
bool IsExecutableFile(const std::string& path) {
  if (path.empty()) return false;
  const std::string real = kel::ResolvePath(path);
  struct stat status {};
  return ::stat(real.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(real.c_str(), X_OK) == 0;
}

// The key's value (the record's field) is a custom one and not empty.
bool HasCustomText(const SettingsEdit& values, const char* key, const std::string& value) {
  return !values.IsDefault(key) && !value.empty();
}

bool Confirmed(const std::string& action, const Variables& variables) {
  return kel::FromString<unsigned int>(GetVar(action + "sure", variables)) == 1;
}

Redirect Answer(PageContext& context, AdminRequestData& data, const std::string& target,
                bool success, const std::string& key) {
  Redirect result;
  context.Answers().RedirectWithMessage(result, data, target, success, key);
  return result;
}

// Back to the installation's own certificate and key: clearing the custom texts alone would
// leave HTTPS with empty ones while the built-in pair stays switched off.
Redirect ClearCertificate(PageContext& context, const Variables& variables,
                          AdminRequestData& data) {
  if (!Confirmed("clearsslpk", variables))
    return Answer(context, data, kPage, false, "ConfirmSure");
  SettingsEdit edit = context.Application().EditSettings();
  for (const char* key : kCustomCertificateKeys) edit.SetString(key, "-1");
  const bool saved = context.Application().CommitSettings(edit, CommitMode::kApply);
  RestartWebServer(context);
  return Answer(context, data, kPage, saved, saved ? "Saved" : "NotSaved");
}

// A new CLI session at once: a session only closed would stay closed until the next settings
// load, and every page (and the scan) would meet a missing session meanwhile.
Redirect ResetCLI(PageContext& context, const Variables& variables, AdminRequestData& data) {
  if (!Confirmed("resetcli", variables)) return Answer(context, data, kPage, false, "ConfirmSure");
  context.Application().CLI().Reconnect(kel::ptr<cgp::CLI>());
  return Answer(context, data, "./logout", true, "Saved");
}

// The form shown again after a refused post, with what was posted; the page's own certificate
// fields too (never the private key, which is not shown even when stored).
void ShowAgain(PageContext& context, AdminRequestData& data, const Variables& variables,
               const std::vector<std::string>& refused) {
  ShowRefusedForm(context, data, kPage, variables, refused);
  auto& posted = data.pageVariables->dictionary[AdminRequestData::kPostedSettings];
  for (const char* key : {"sslcertificate", "sslchain"})
    posted->dictionary[key] = cgp::DataSet(GetVar(key, variables));
}

}  // namespace

std::string RestartScheme(bool requestSecure, int methods) {
  const bool https = requestSecure ? (methods & 2) != 0 : (methods & 1) == 0;
  return https ? "https://" : "http://";
}

kel::HTTP::Response& ViewGeneral(PageContext& context, const std::string& path,
                                 Variables& variables, kel::HTTP::Response& response) {
  if (AdminRequestData* data = AdminRequestData::Of(response)) {
    // The values as published: a view never waits for a save.
    const SettingsEdit settings = context.Application().EditSettings();
    const auto values = settings.Read<AdminServerOptions>();
    data->pageVariables->dictionary["hasprivatekey"] =
        cgp::DataSet(HasCustomText(settings, "sslprivatekey", values.sslprivatekey));
    data->pageVariables->dictionary["hascertificate"] =
        cgp::DataSet(HasCustomText(settings, "sslcertificate", values.sslcertificate));
  }
  return context.Answers().GuardRenderPage(path, variables, response);
}

Redirect ApplyGeneral(PageContext& context, const std::string&, Variables& variables,
                      AdminRequestData& data) {
  const auto field = [&variables](const char* name) -> const std::string& {
    return GetVar(name, variables);
  };
  if (!HasVar("apply", variables)) {
    if (HasVar("clearsslpk", variables)) return ClearCertificate(context, variables, data);
    if (HasVar("resetcli", variables)) return ResetCLI(context, variables, data);
    return Answer(context, data, kPage, false, "InvalidRequest");
  }
  const AdminApplication& application = context.Application();
  // Every refused field is named in one answer, and nothing of the form is stored.
  const std::vector<FieldRefusal> refused = RefusedPageFields(context, kPage, variables);
  if (!refused.empty()) {
    std::vector<std::string> keys;
    for (const FieldRefusal& refusal : refused) keys.push_back(refusal.key);
    ShowAgain(context, data, variables, keys);
    return Answer(context, data, kPage, false, RefusedMessage(context, kPage, refused));
  }
  std::string errors;
  std::vector<std::string> failed;  // the fields the checks below refuse
  const auto fail = [&](const std::string& key) {
    errors += "<br><b>" + context.Answers().GetString("Error", "errors") +
              "</b>: " + context.Answers().GetString(key, "errors");
  };
  // The values before the form's server fields are set.
  SettingsEdit edit = FormEdit(context, variables);
  const auto old = edit.Read<AdminServerOptions>();
  StorePageFields(context, edit, kPage, variables, FillsOtherThanWebServer);

  if (edit.Read<GeneralPageOptions>().ocr_enabled && !IsExecutableFile(field("ocr_tesseract"))) {
    fail(kTesseractKey);
    failed.push_back("ocr_tesseract");
  }

  const std::string postedCertificate = field("sslcertificate");
  const std::string postedChain = field("sslchain");
  const std::string postedKey = field("sslprivatekey");
  const bool oldUseDefault = old.sslcertificateusedef;
  context.Form().SetSettingFromCheckbox(edit, "sslcertificateusedef", variables);
  const bool useDefault = edit.Read<AdminServerOptions>().sslcertificateusedef;
  // The certificate material joins the edit for its check: an empty certificate or key keeps the
  // stored one, an empty chain replaces the stored chain.
  if (!postedKey.empty()) edit.SetString("sslprivatekey", postedKey);
  if (!postedCertificate.empty()) edit.SetString("sslcertificate", postedCertificate);
  edit.SetString("sslchain", postedChain);
  const std::vector<SettingRefusal> certificateRefusals = edit.Refusals(kCertificateCheck);
  for (const SettingRefusal& refusal : certificateRefusals) {
    errors += refusal.text;
    failed.push_back(refusal.key);
  }
  if (!certificateRefusals.empty())
    kel::logline("Settings") << RefusalLogLine(kCertificateCheck, kFromSettingsPage,
                                               certificateRefusals);
  if (!errors.empty()) {
    // What was set before the checks stays in memory, unsaved, as the form shows it again; the
    // certificate material does not, nor the choice of it when it was refused (that choice over
    // the stored material would be refused again, for another reason than the page gave).
    SettingsEdit kept = FormEdit(context, variables);
    StorePageFields(context, kept, kPage, variables, FillsOtherThanWebServer);
    if (certificateRefusals.empty())
      context.Form().SetSettingFromCheckbox(kept, "sslcertificateusedef", variables);
    application.CommitSettings(kept, CommitMode::kStore);
    ShowAgain(context, data, variables, failed);
    return Answer(context, data, kPage, false,
                  context.Answers().GetString("NotSaved", "errors") + errors);
  }

  StorePageFields(context, edit, kPage, variables, FillsWebServer);
  if (!application.CommitSettings(edit, CommitMode::kApply))
    return Answer(context, data, kPage, false, "NotSaved");

  std::string certificate = postedCertificate;
  certificate.erase(std::remove(certificate.begin(), certificate.end(), '\r'), certificate.end());
  const int methods = kel::FromString<int>(field("httpallowedmethods"));
  const auto saved = application.PublishedSettings().Read<AdminServerOptions>();
  // A new chain is served only by a new listener, like a new certificate.
  const bool unchanged = methods == static_cast<unsigned short>(old.httpallowedmethods) &&
                         saved.httplistenport == static_cast<unsigned short>(old.httplistenport) &&
                         certificate == saved.sslcertificate && postedKey.empty() &&
                         useDefault == oldUseDefault && saved.sslchain == old.sslchain;
  if (unchanged) return Answer(context, data, kPage, true, "Saved");

  // The address is the one the server listens on again: the stored port, or the command-line
  // port when that could not be bound.
  int port = static_cast<unsigned short>(saved.httplistenport);
  if (RestartWebServer(context) && context.Control().BoundPort() != 0)
    port = context.Control().BoundPort();
  const std::string& host = field("HTTP_HOSTNAME");
  if (!host.empty() && port != 0) {
    const std::string target =
        RestartScheme(
            HasVar("HTTPS", variables),
            application.PublishedSettings().Read<AdminServerOptions>().httpallowedmethods) +
        host + ":" + std::to_string(port) + "/Session/" + data.session->id + "/" + kPage;
    return Answer(context, data, target, true, "Saved");
  }
  data.redirect = false;
  return Answer(context, data, kPage, false,
                context.Answers().GetString("Saved", "errors") + "<br><b>" +
                    context.Answers().GetString("NoRedirect", "errors") + "</b>");
}
