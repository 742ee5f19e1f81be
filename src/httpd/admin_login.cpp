// The login of the administration: the login page and its post, the set-up of the filter's own
// CLI connection from the login form, the counting of failed logins, and the logout. What the
// login remembers (the key, its challenges, the failures) and where a plain-HTTP login may
// happen are in login_state.cpp.
//
// Logins go over HTTPS. A plain-HTTP request for the login page, or a plain-HTTP login post, from
// a browser on another host is sent to the same host and port over HTTPS (the server speaks both
// on one port), so that the password never crosses the network in the clear. The setting
// "httpautoredirect" says whose plain-HTTP logins go: NO (the default) those from other hosts,
// YES every one, NEVER none. Where plain HTTP stays (the filter's own host, NEVER, or a server
// that offers no HTTPS), the form carries the public half of an RSA key made for this run
// (login_key.h) and a challenge; the browser (http/rsa.js) sends "challenge password"
// enciphered with random padding as "auth", and the password field itself is read only over
// HTTPS. A challenge is good for one login, from the address it was given to, within
// kChallengeSeconds; a key lives kLoginKeySeconds, and a form of an older key is refused.
//
// The CLI set-up. The filter's CLI address, port and account change only when the mail server at
// the configured address answers as a CLI and refuses the configured account (a permanent failure
// answer to its login, or an account that is no server administrator): then a login sets the
// connection up with the visitor's account, at the form's "cliip", "cliport" and "useapop" (else
// the configured values). A server that cannot be reached, a connection that dropped (a server
// restarting), a busy server's answer ("451 try later") or a greeting no CLI gives (another
// service on the port) says nothing about the account: the login then answers that the mail
// server cannot be reached, no address of the form is tried, and the next login tries the
// configured values again. A refusal found is taken for kOwnAccountRecheckSeconds, so that a
// flood of posts logs the account in once in that time rather than once a post. Whoever answers
// the new connection decides who is an administrator, so nothing changes before it has proved a
// server administrator's login, and the form may name no address but the configured one or
// 127.0.0.1 and no port but the configured one or one up to kMaxFormCLIPort (ports only the
// system's administrator may listen on): any other is set in the settings file. A field with a
// control byte is refused unread. Each change is logged with the old and new values and the
// visitor's address; the refusals' lines are bounded as a failed login's are.
//
// Failures answer with the message keys of the strings file; nothing here throws to the server.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/shared_cli.h"
#include "core/settings.h"
#include "core/settings_schema.h"
#include "core/value_rules.h"
#include "httpd/tarnquill_httpd.h"
#include "httpd/wssp.h"
#include "kel/clock.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// Longest account name written into a log line.
constexpr std::size_t kMaxLoggedNameLength = 64;

// Highest CLI port other than the configured one that the login form may name: only the system's
// administrator can listen on these.
constexpr unsigned kMaxFormCLIPort = 1023;
// The one CLI address other than the configured one that the login form may name: the mail
// server on the filter's own host.
constexpr char kFormCLIAddress[] = "127.0.0.1";

// The failure answers of the CLI that refuse an account (permanent ones); any other says
// nothing of it.
constexpr int kFirstRefusalCode = 500;
constexpr int kLastRefusalCode = 599;

// Sessions the filter's own check opens before it counts the mail server as out of reach: a
// check lost with its connection is asked once more on a new one.
constexpr int kOwnCheckTries = 2;

constexpr char kBadPromptText[] =
    " (Invalid server prompt. Verify the port specified is really used by PWD. Also make sure the "
    "CGP APOP setting matches the one on this page)";
constexpr char kNoConnectText[] = " (Unable to connect to CGP CLI - verify IP address and port)";
constexpr char kOtherAddressText[] =
    " (A CLI address other than 127.0.0.1 can be set only in the filter's settings file, "
    "data/tarnquill.settings)";
constexpr char kUnsettledText[] =
    " (The server at that address and port neither took nor refused the login as the mail "
    "server's CLI does: busy, or another service)";
constexpr char kHighPortText[] =
    " (A CLI port above 1023 can be set only in the filter's settings file, "
    "data/tarnquill.settings)";

// An account name as the CLI commands take it: nothing that would end the name early or change
// what a command line says (blanks, controls, quotes, the data syntax's brackets).
bool IsAccountName(const std::string& name) {
  if (name.empty() || name.size() > TarnquillHttpd::kMaxLoginNameLength) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f || std::strchr("\"(),;<>[]{}\\", c) != nullptr) return false;
  }
  return true;
}

bool IsPassword(const std::string& password) {
  return !password.empty() && password.size() <= TarnquillHttpd::kMaxPasswordLength &&
         password.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The name as a log line shows it: short, controls replaced.
std::string LoggedName(const std::string& name) {
  std::string shown = name.substr(0, kMaxLoggedNameLength);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  }
  return name.size() > kMaxLoggedNameLength ? shown + "..." : shown;
}

// The second element of a Route answer, the routed account name; "" when there is none.
std::string RoutedName(const cgp::DataSet& route) {
  if (route.IsNull() || route->type != cgp::DataSet::ARRAY || route->array.size() < 2)
    return std::string();
  const cgp::DataSet& name = route->array[1];
  return !name.IsNull() && name->type == cgp::DataSet::STRING ? name->text : std::string();
}

void WithMainDomain(std::string& account) {
  if (account.find('@') == std::string::npos) account += "@" + GetMainDomainName();
}

// What the configured CLI values give for the filter's own account.
enum class OwnAccount {
  kFit,          // a server administrator's session: logins can be checked
  kRefused,      // the server answered and refused the account: the set-up may replace it
  kUnreachable,  // no server to be had, or the sessions dropped: nothing is known of the account
  kUnfit,        // an answer no CLI gives: logins cannot be checked, and nothing changes
};

// Checks the filter's own account on the shared session, opened from the configured values when
// none is held; `why` says what was found when it is not kFit. A check lost with its connection
// is asked again on a new session; only a server that answers as a CLI can refuse the account,
// by a permanent failure answer (500-599) to its login or to its rights: any other answer (a
// busy server's "451 try later", another service's greeting) says nothing of the account.
OwnAccount CheckOwnAccount(SharedCLI& cli, std::string& why) {
  const CLIConnection configured = GetCLIConnection();
  const std::string own = LoggedName(configured.user);
  const std::string at = configured.host + ":" + std::to_string(configured.port);
  why = "The mail server's CLI at " + at + " cannot be reached: logins cannot be checked";
  for (int tries = 0; tries < kOwnCheckTries; ++tries) {
    const SharedCLI::Opening opening = cli.Open();
    if (opening == SharedCLI::Opening::kRefused) {
      why = "The mail server refused the login of the filter's CLI account " + own;
      return OwnAccount::kRefused;
    }
    if (opening == SharedCLI::Opening::kUnreachable) return OwnAccount::kUnreachable;
    try {
      if (WebSessions::LevelFromRights(cli.GetAccountRights(configured.user)) == kLevelServer)
        return OwnAccount::kFit;
      why = "The filter's CLI account " + own + " is not a server administrator";
      return OwnAccount::kRefused;
    } catch (const cgp::CLIException& error) {
      if (error.Code() < kFirstRefusalCode || error.Code() > kLastRefusalCode) {
        why = "The mail server's CLI at " + at + " did not answer the rights of the filter's " +
              "CLI account " + own + ": " + kel::PeerTextForLog(error.Message());
        return OwnAccount::kUnreachable;
      }
      why = "The mail server refused the rights of the filter's CLI account " + own + ": " +
            kel::PeerTextForLog(error.Message());
      return OwnAccount::kRefused;
    } catch (const cgp::CLIUnavailableException&) {
      throw;  // the mail server holds its answer: the page says so
    } catch (const kel::ProtocolException& error) {
      why = "Login check failed: " + kel::PeerTextForLog(error.Message());
      return OwnAccount::kUnfit;
    } catch (const kel::SocketException&) {
      // Lost with its connection: asked again on a new session.
    } catch (const kel::Exception& error) {
      why = "Login check failed: " + kel::PeerTextForLog(error.Message());
      return OwnAccount::kUnfit;
    }
  }
  return OwnAccount::kUnreachable;
}

// The configured values as one text, to tell whether a refusal found with them still holds.
std::string OwnAccountValues() {
  const CLIConnection configured = GetCLIConnection();
  return configured.host + ":" + std::to_string(configured.port) + "\n" + configured.user + "\n" +
         std::to_string(configured.method) + "\n" + configured.password;
}

// A form's text that holds a control byte (a NUL would cut it where the address is read, and
// stay in the settings file and the log): never read further, stored or logged.
bool HasControlByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < ' ' || byte == 0x7f;
  });
}

// "127.0.0.1:106 as account (APOP)": the values of a log line, never the password.
std::string LoggedConnection(const CLIConnection& values) {
  return values.host + ":" + std::to_string(values.port) + " as " + LoggedName(values.user) +
         (values.method == cgp::CLI::kAPOP ? " (APOP)" : " (user and password)");
}

// The administration level of an account from its rights; kLevelNone when they cannot be read.
int LoginLevel(SharedCLI& cli, const std::string& username) {
  int level = kLevelNone;
  try {
    level = WebSessions::LevelFromRights(cli.GetAccountRights(username));
  } catch (const kel::Exception& error) {
    kel::logline("Httpd") << "Rights of " << LoggedName(username) << ": " << error.Message();
  }
  return level;
}

// Logs a refused login of the address, unless that address had its lines this minute or the
// minute's lines are all written (AdminLoginState::MayLogRefusal): a flood of posts from any
// number of addresses writes a few lines a minute, and says how many it left out.
void LogRefusal(AdminLoginState& login, const std::string& address, const std::string& text) {
  std::uint64_t untold = 0;
  const bool logged = login.MayLogRefusal(address, untold);
  if (untold > 0)
    kel::logline("Httpd") << untold << " further refused logins were not logged (at most "
                          << AdminLoginState::kMaxLoginLinesPerAddress
                          << " lines for an address and "
                          << AdminLoginState::kMaxLoginLinesPerMinute << " in all a minute)";
  if (logged) kel::logline("Httpd") << text;
}

// Counts a failed login of the address and logs it with the account name.
void NoteLoginFailure(AdminLoginState& login, const std::string& address,
                      const std::string& username, const std::string& key) {
  LogRefusal(login, address,
             "Login failed for \"" + LoggedName(username) + "\" from " + address + ": " + key);
  login.NoteFailure(address);
}

// Ends the session (and the mail server's WebUser session unless a user came from the mail
// server's own Web interface).
void EndSession(SharedCLI& cli, WebSessions& sessions, const std::shared_ptr<WebSession>& session) {
  if (session->level <= kLevelNone) return;
  // A user who came from the mail server's own Web interface keeps that session there.
  if (!session->fromWebUser || session->level > kLevelUser) {
    try {
      cli.KillWebUserSession(session->id);
    } catch (const cgp::CLIUnavailableException&) {
      throw;  // the session stays: the administrator may try again
    } catch (const kel::Exception& error) {
      kel::logline("Httpd") << "Ending the Web session of " << LoggedName(session->account) << ": "
                            << error.Message();
    }
  }
  sessions.Forget(session->id);
}

}  // namespace

TarnquillHttpd::PlainLogin TarnquillHttpd::JudgePlainLogin(const Variables& variables) const {
  return AdminLoginState::JudgePlainLogin(settings_, ServesHTTPS(), variables);
}

kel::HTTP::Response& TarnquillHttpd::ViewLogin(const std::string& path, Variables& variables,
                                               kel::HTTP::Response& response) {
  if (!HasVar("HTTPS", variables)) {
    const PlainLogin plain = JudgePlainLogin(variables);
    // The CLI fields, when asked for, are asked for there too.
    if (!plain.location.empty())
      return response << Code(307) << plain.location
                      << (HasVar("config", variables) ? "?config=1" : "");
    // A login that may not stay and has nowhere to go gets no key: the page then offers no
    // plain-HTTP form (the template asks whether "pk_key" exists) and points to HTTPS.
    if (plain.allowed) {
      try {
        SetLoginKeyVars(response);
      } catch (const std::exception& error) {
        kel::logline("Httpd") << "Unable to make the login key: " << error.what();
      }
    }
  }
  // The CLI fields: on request, and whenever a login would have to set the connection up.
  TQUserData* data = UserDataOf(response);
  if (data != nullptr && (HasVar("config", variables) || !cli_->IsConnected()))
    data->pageVariables->dictionary["showclioptions"] = cgp::DataSet(std::string("YES"));
  return answers_.GuardRenderPage(path, variables, response);
}

// The mail server's checks of a login, on the filter's own connection; the refusal's message key,
// or empty (then `username` is the routed account name with its main domain). A failure answer of
// the server to the visitor's account is a wrong name or password; the filter's own account
// refused by the server leads to the set-up, and a server out of reach to "CLIUnreachable".
std::string TarnquillHttpd::CheckLoginWithServer(const Variables& variables, std::string& username,
                                                 const std::string& password, TQUserData& data) {
  const std::string& remote = GetVar("REMOTE_ADDR", variables);
  std::string why;
  // While the account is refused, each post would log it in again and log the same: the
  // finding is taken for a few seconds (kOwnAccountRecheckSeconds), and logged when made.
  const std::string values = OwnAccountValues();
  OwnAccount own = OwnAccount::kRefused;
  if (!login_.RecentOwnRefusal(values, why)) {
    own = CheckOwnAccount(*cli_, why);
    if (own == OwnAccount::kRefused)
      login_.NoteOwnRefusal(values, why);
    else
      login_.ForgetOwnRefusal();
    // Every post may find the same: its lines are bounded as the refusals' are.
    if (own != OwnAccount::kFit) LogRefusal(login_, remote, why);
  }
  switch (own) {
    case OwnAccount::kFit:
      break;
    case OwnAccount::kRefused: {
      const std::string refusal = SetUpCLI(variables, username, password);
      if (!refusal.empty())
        data.pageVariables->dictionary["showclioptions"] = cgp::DataSet(std::string("YES"));
      return refusal;
    }
    case OwnAccount::kUnreachable:
      return "CLIUnreachable";
    case OwnAccount::kUnfit:
      return "SystemNotConf";
  }
  try {
    const std::string routed = RoutedName(cli_->Route(username, false));
    if (!IsAccountName(routed)) return "InvalidUP";
    username = routed;
    WithMainDomain(username);
    if (!cli_->VerifyAccountPassword(username, password)) return "InvalidUP";
  } catch (const cgp::CLIException&) {
    return "InvalidUP";
  } catch (const cgp::CLIUnavailableException&) {
    throw;
  } catch (const kel::ProtocolException& error) {
    LogRefusal(login_, remote, "Login check failed: " + kel::PeerTextForLog(error.Message()));
    return "SystemNotConf";
  } catch (const kel::SocketException& error) {
    LogRefusal(login_, remote,
               "Login check lost its connection: " + kel::PeerTextForLog(error.Message()));
    return "CLIUnreachable";
  } catch (const kel::Exception& error) {
    LogRefusal(login_, remote, "Login check failed: " + kel::PeerTextForLog(error.Message()));
    return "SystemNotConf";
  }
  return std::string();
}

TarnquillHttpd::Redirect TarnquillHttpd::ApplyLogin(const std::string& path, Variables& variables,
                                                    TQUserData& data) {
  Redirect result;
  const std::string& remote = GetVar("REMOTE_ADDR", variables);
  std::string username = GetVar("username", variables);
  kel::Trim(username);
  // The check's CLI calls take one turn on the session, after the checks that got their places
  // before it; the turn ends with this call, or earlier for a post refused before it asks.
  AdminLoginGate::CheckTurn turn(loginGate_, GetVar(AdminLoginGate::kCheckTurnVariable, variables));
  // A refusal shows the form again with its message. Failures that a guess of the password
  // could cause are counted for the client's address; the others are only logged.
  auto refuse = [&](const std::string& key, bool counted) -> Redirect {
    if (counted)
      NoteLoginFailure(login_, remote, username, key);
    else
      LogRefusal(login_, remote,
                 "Login of \"" + LoggedName(username) + "\" from " + remote + " refused: " + key);
    answers_.RedirectWithMessage(result, data, path, false, key);
    return result;
  };
  if (!HasVar("HTTPS", variables)) {
    // Nothing of a post that may not stay on plain HTTP is read: the browser is sent to the
    // form over HTTPS, where the password is typed again.
    const PlainLogin plain = JudgePlainLogin(variables);
    if (!plain.allowed) {
      LogRefusal(login_, remote,
                 "Login post over plain HTTP from " + remote +
                     " not read: logins from there go over HTTPS");
      if (plain.location.empty())
        answers_.RedirectWithMessage(result, data, path, false, "InvalidRequest");
      else
        PageAnswers::RedirectTo(result, data, plain.location);
      return result;
    }
  }
  if (!HasVar("login", variables)) {
    answers_.RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }

  // A post that names no possible account is refused before its challenge is deciphered or
  // used up: it costs neither a private-key operation nor another form its place.
  if (!IsAccountName(username)) return refuse("InvalidUP", true);
  // The password: deciphered from "auth" on plain HTTP, as posted over HTTPS.
  std::string password;
  if (!HasVar("HTTPS", variables)) {
    const std::string refusal =
        login_.Decipher(GetVar("pk_time", variables), GetVar("auth", variables), remote, password);
    if (!refusal.empty()) return refuse(refusal, true);
  } else {
    password = GetVar("password", variables);
  }
  if (!IsPassword(password)) return refuse("InvalidUP", true);

  // The wait for the turn is bounded as a shared call of a page is, and answered the same way.
  if (!turn.WaitBy(kel::SteadyClock::now() +
                   std::chrono::milliseconds(SharedCLI::kPageExchangeMs))) {
    kel::logline("Httpd") << "The login check from " << remote
                          << " found no turn on the mail server's CLI within "
                          << SharedCLI::kPageExchangeMs / 1000 << " s";
    throw cgp::CLIUnavailableException();
  }
  std::string refusal = CheckLoginWithServer(variables, username, password, data);
  // Only an answer about the visitor's name or password counts as a failed try.
  if (!refusal.empty())
    return refuse(refusal, refusal != "SystemNotConf" && refusal != "CLIUnreachable");

  int level = LoginLevel(*cli_, username);
  if (level == kLevelNone) {
    kel::logline("Httpd") << "Login of \"" << LoggedName(username) << "\" from " << remote
                          << " refused: UnknownError";
    answers_.RedirectWithMessage(result, data, "/login", false, "UnknownError");
    return result;
  }
  try {
    refusal = sessions_.CheckLevelGates(level, username);
  } catch (const kel::Exception& error) {
    kel::logline("Httpd") << "Account of " << LoggedName(username) << ": " << error.Message();
    refusal = "UnknownError";
  }
  if (!refusal.empty()) return refuse(refusal, false);
  WithMainDomain(username);

  std::string id;
  try {
    id = cli_->CreateWebUserSession(username, remote, "");
  } catch (const kel::Exception& error) {
    kel::logline("Httpd") << "No Web session for " << LoggedName(username) << ": "
                          << error.Message();
  }
  if (!WebSessions::IsSessionId(id)) return refuse("NoWebAccess", false);

  AddSession({username, id, level, false, nullptr});
  login_.NoteSuccess(remote, level);
  kel::logline("Httpd") << "Login of " << LoggedName(username) << " from " << remote << " at level "
                        << level;
  if (level == kLevelUser)
    answers_.RedirectWithMessage(result, data, "/Session/" + id + "/user", true, "LoginUser");
  else
    answers_.RedirectWithMessage(result, data, "/Session/" + id + "/", true,
                                 level == kLevelDomain ? "LoginDomain" : "LoginAdmin");
  return result;
}

std::string TarnquillHttpd::SetUpCLI(const Variables& variables, std::string& username,
                                     const std::string& password) {
  const std::string notConfigured = cache_.Text("SystemNotConf", "errors");
  const std::string& remote = GetVar("REMOTE_ADDR", variables);
  const CLIConnection configured = GetCLIConnection();
  CLIConnection values = configured;
  // The form shows the configured values: posted again, they change nothing and pass. Whoever
  // answers at the address decides who is an administrator, so the form may name no other
  // address than the configured one or 127.0.0.1, and no other port than the configured one or
  // one only the system's administrator can listen on: any other is set in the settings file.
  if (HasVar("cliip", variables)) {
    std::string address = GetVar("cliip", variables);
    if (HasControlByte(address)) {
      LogRefusal(login_, remote, "CLI address with a control byte refused from " + remote);
      return cache_.Text("InvIP", "errors");
    }
    kel::Trim(address);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return cache_.Text("InvIP", "errors");
    if (address != configured.host && address != kFormCLIAddress) {
      LogRefusal(login_, remote,
                 "CLI address " + address + " refused from " + remote + ": an address other than " +
                     kFormCLIAddress + " is set in the settings file");
      return notConfigured + kOtherAddressText;
    }
    values.host = address;
    // The form's own choice of login method, rather than the stored one it is about to replace.
    values.method = HasVar("useapop", variables) ? cgp::CLI::kAPOP : cgp::CLI::kUserPassword;
  }
  if (HasVar("cliport", variables)) {
    const std::string& port = GetVar("cliport", variables);
    const SettingForm& form = FindSettingRow("cliport")->form;
    if (HasControlByte(port) || !IsAcceptedValue(port, form.rule))
      return cache_.Text(form.refusal, "errors");
    values.port = static_cast<std::uint16_t>(std::stoi(port));
    if (values.port != configured.port && values.port > kMaxFormCLIPort) {
      LogRefusal(login_, remote,
                 "CLI port " + std::to_string(values.port) + " refused from " + remote +
                     ": a port above " + std::to_string(kMaxFormCLIPort) +
                     " is set in the settings file");
      return notConfigured + kHighPortText;
    }
  }
  values.user = username;
  values.password = password;

  std::unique_ptr<cgp::CLI> client;
  try {
    // Made for a page: each wait is bounded as the page's shared calls are.
    client = std::make_unique<cgp::CLI>(values, SharedCLI::kPageExchangeMs);
  } catch (const cgp::UnsettledLoginException&) {
    return notConfigured + kUnsettledText;
  } catch (const kel::InvalidLoginException& error) {
    // The server's own words, shown as the message.
    return WSSPPage::EscapeHTML(error.Message());
  } catch (const kel::InvalidServerPromptException&) {
    return notConfigured + kBadPromptText;
  } catch (const kel::UnableToConnectException&) {
    return notConfigured + kNoConnectText;
  } catch (const kel::ConnectionResetException&) {
    return notConfigured + kNoConnectText;
  } catch (const kel::Exception& error) {
    LogRefusal(login_, remote,
               "CLI set-up at " + values.host + ":" + std::to_string(values.port) + ": " +
                   kel::PeerTextForLog(error.Message()));
    return notConfigured;
  }
  std::string account = username;
  try {
    if (WebSessions::LevelFromRights(client->GetAccountRights(account)) != kLevelServer)
      return notConfigured;
    const std::string routed = RoutedName(client->Route(account, false));
    if (!routed.empty()) account = routed;
    WithMainDomain(account);
    if (!IsAccountName(account)) return notConfigured;
  } catch (const kel::Exception& error) {
    LogRefusal(login_, remote,
               "CLI set-up at " + values.host + ":" + std::to_string(values.port) + ": " +
                   kel::PeerTextForLog(error.Message()));
    return notConfigured;
  }

  // Proved: from here on the filter works through this connection and account.
  username = account;
  values.user = account;
  cli_->Reconnect(kel::ptr<cgp::CLI>(client.release()));
  SetCLIConnection(values);
  kel::logline("Httpd") << "CLI connection changed by the login of " << LoggedName(account)
                        << " from " << remote << ": " << LoggedConnection(configured) << " -> "
                        << LoggedConnection(values);
  // The values change as one step.
  SettingsEdit edit = settings_.Edit();
  edit.SetString("cliip", values.host);
  edit.SetString("cliport", std::to_string(values.port));
  edit.SetString("useapop", values.method == cgp::CLI::kAPOP ? "YES" : "NO");
  edit.SetString("cgaccount", account);
  edit.SetString("cgpassword", password);
  if (!settings_.Commit(edit, CommitMode::kSave))
    kel::logline("Httpd") << "The CLI settings could not be saved";
  return std::string();
}

TarnquillHttpd::Redirect TarnquillHttpd::ApplyLogout(const std::string&, Variables&,
                                                     TQUserData& data) {
  EndSession(*cli_, sessions_, data.session);
  return Redirect("/login", "");
}
