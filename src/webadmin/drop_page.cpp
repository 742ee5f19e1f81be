// The Drop settings page: the view with the login key on plain HTTP, and the apply with its
// address checks and its live IMAP check of every named mailbox.
#include "webadmin/drop_page.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "core/application_actions.h"
#include "core/commit_mode.h"
#include "core/page_options.h"
#include "core/service_options.h"
#include "core/setting_checks.h"
#include "core/settings_edit.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/web_server_control.h"
#include "httpd/wssp.h"
#include "kel/exception.h"
#include "kel/imap.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

constexpr char kPage[] = "drop";

std::atomic<long long> connectTimeoutMs{kDropConnectTimeout.count()};
std::atomic<long long> readTimeoutMs{kDropReadTimeout.count()};

std::string Errors(PageContext& context, const char* key) {
  return context.Answers().GetString(key, "errors");
}

// The posted port as its row's rule accepts it (leading zeros allowed), checked only while the
// Drop module is on; an empty port is left to the connection. "" when it passes.
std::string CheckPort(PageContext& context, const std::string& page, const std::string& port) {
  const SettingForm& portForm = FindSettingRow("drop_imapport")->form;
  if (!port.empty() && !IsAcceptedValue(port, portForm.rule))
    return RefusalLine(context, page, "drop_imapport", portForm.refusal);
  return std::string();
}

// Logs in and selects every mailbox; "" when all is well. After a login that worked, the
// application's Drop sessions are asked to reconnect.
std::string RunDropCheck(PageContext& context, const DropConnection& check) {
  using WSSP = WSSPPage;
  ImapSession session;
  session.SetTimeouts(static_cast<int>(connectTimeoutMs.load()),
                      static_cast<int>(readTimeoutMs.load()));
  std::string errors;
  try {
    session.Connect(check.address, check.port);
    session.Login(check.account, check.password);
    for (const std::string& mailbox : check.mailboxes)
      errors += CheckDropMailbox(context, session, mailbox);
    session.Logout();
    context.Application().Actions().ResetDropSessions();
  } catch (const kel::UnableToConnectException&) {
    errors += "<br>" + Errors(context, "NoConnect") + " " + WSSP::EscapeHTML(check.address) + ":" +
              WSSP::EscapeHTML(check.portText);
  } catch (const kel::InvalidServerPromptException&) {
    errors += "<br>" + Errors(context, "UnknownPrompt") + " (" +
              WSSP::EscapeHTML(session.LastResponse()) + ") ";
  } catch (const kel::InvalidLoginException&) {
    errors +=
        "<br>" + Errors(context, "NonOK") + " (" + WSSP::EscapeHTML(session.LastResponse()) + ")";
  } catch (const kel::ConnectionResetException&) {
    errors += "<br>" + Errors(context, "ConnReset");
  } catch (const kel::SocketException&) {
    const std::string last = session.LastResponse();
    errors += "<br>Unhandled error: (" + WSSP::EscapeHTML(last) + ")";
    kel::logline("IMAP") << "Unhandled error: (" << last << ")";
  }
  return errors;
}

}  // namespace

void SetDropCheckTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read) {
  connectTimeoutMs = connect.count() > 0 ? connect.count() : kDropConnectTimeout.count();
  readTimeoutMs = read.count() > 0 ? read.count() : kDropReadTimeout.count();
}

std::string CheckDropMailbox(PageContext& context, ImapSession& session,
                             const std::string& mailbox) {
  try {
    session.Select(mailbox);
    return std::string();
  } catch (const kel::InvalidMailboxException&) {
    return "<br>" + Errors(context, "MBNoSelect") + ": &quot;" + WSSPPage::EscapeHTML(mailbox) +
           "&quot; (" + WSSPPage::EscapeHTML(session.LastResponse()) + ")";
  }
}

namespace {

// The login's key variables (WebServerControl::SetLoginKeyVars), called as soon as the server
// offers them; a server without a login yet leaves them out.
template <class Server>
void SetLoginKeyVarsOf(Server& context, kel::HTTP::Response& response) {
  if constexpr (requires { context.Control().SetLoginKeyVars(response); })
    context.Control().SetLoginKeyVars(response);
}

}  // namespace

kel::HTTP::Response& ViewDrop(PageContext& context, const std::string& path,
                              kel::HTTP::Variables& variables, kel::HTTP::Response& response) {
  if (!HasVar("HTTPS", variables)) SetLoginKeyVarsOf(context, response);
  return context.Answers().GuardRenderPage(path, variables, response);
}

AdminRedirect ApplyDrop(PageContext& context, const std::string& path,
                        kel::HTTP::Variables& variables, AdminRequestData& data) {
  AdminRedirect result;
  if (!HasVar("apply", variables)) {
    context.Answers().RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }
  // Every refused field is named, and nothing of a refused form reaches the settings: a value
  // left in memory would be written by the next save of any other page.
  // The address and port are checked with the connection, when the Drop module is on.
  std::string refusal =
      RefusalLines(context, path, RefusedPageFields(context, kPage, variables, {"drop_imapport"}));
  const bool enabled = kel::FromString<int>(GetVar("drop_enabled", variables)) != 0;
  SettingsEdit edit = FormEdit(context, variables);
  StorePageFields(context, edit, kPage, variables);
  for (const SettingRefusal& address : edit.Refusals(kDropAddressCheck))
    refusal += RefusalLine(context, path, address.key, address.reason) + address.text;
  if (enabled) refusal += CheckPort(context, path, GetVar("drop_imapport", variables));
  if (!refusal.empty()) {
    context.Answers().RedirectWithMessage(result, data, path, false,
                                          Errors(context, "NotSaved") + refusal);
    return result;
  }
  if (enabled) {
    // The check reads the form as the settings would hold it, from the edit; the settings take
    // the form only once the IMAP service accepted it.
    const std::string errors = RunDropCheck(context, DropConnectionOf(edit.Read<DropOptions>()));
    if (!errors.empty()) {
      context.Answers().RedirectWithMessage(result, data, path, false,
                                            Errors(context, "NotSaved") + ": " + errors);
      return result;
    }
  }
  // The change check applies the file now, rather than at the next message.
  if (!context.Application().CommitSettings(edit, CommitMode::kApply)) {
    context.Answers().RedirectWithMessage(result, data, path, false, "NotSaved");
    return result;
  }
  context.Answers().RedirectWithMessage(result, data, path, true, "Saved");
  return result;
}
