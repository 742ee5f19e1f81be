// The login of the administration: where a plain-HTTP login may happen, the login key pair and
// its one-time challenges, the login page and its post, the set-up of the filter's own CLI
// connection from the login form, the pacing of failed logins, and the logout.
//
// Logins go over HTTPS. A plain-HTTP request for the login page, or a plain-HTTP login post, from
// a browser on another host is sent to the same host and port over HTTPS (the server speaks both
// on one port), so that the password never crosses the network in the clear. The setting
// "httpautoredirect" says whose plain-HTTP logins go: NO (the default) those from other hosts,
// YES every one, NEVER none. Where plain HTTP stays (the filter's own host, NEVER, or a server
// that offers no HTTPS), the form carries the public half of an RSA key made for this run
// (login_key.h) and a challenge; the browser (http/rsa.js) sends "challenge password"
// enciphered with random padding as "auth", and the password field itself is read only over
// HTTPS. A challenge is good for one login within kChallengeSeconds; a key lives
// kLoginKeySeconds, and a form of an older key is refused.
//
// The CLI set-up. A login whose checks cannot run because the filter has no working CLI
// connection at all sets that connection up with the visitor's account: the form's "cliip",
// "cliport" and "useapop" (else the configured values) with the visitor's name and password.
// Whoever answers that connection decides who is an administrator, so nothing changes before the
// new connection has proved a server administrator's login, an address other than a loopback
// one is taken only from a browser on the filter's own host, and a filter whose connection works
// never takes this path.
//
// Failures answer with the message keys of the strings file; nothing here throws to the server.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "bigint/largeint.h"
#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/shared_cli.h"
#include "core/settings.h"
#include "httpd/tarnquill_httpd.h"
#include "httpd/wssp.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// The value of "httpautoredirect" that lets plain-HTTP logins from every host stay.
constexpr char kPlainLoginsStay[] = "NEVER";
// Longest "Host" header written into a redirect.
constexpr std::size_t kMaxHostLength = 255;
// Tries to draw a challenge that is not open already.
constexpr int kChallengeDraws = 8;
// Longest account name written into a log line.
constexpr std::size_t kMaxLoggedNameLength = 64;

constexpr char kBadPromptText[] =
    " (Invalid server prompt. Verify the port specified is really used by PWD. Also make sure the "
    "CGP APOP setting matches the one on this page)";
constexpr char kNoConnectText[] = " (Unable to connect to CGP CLI - verify IP address and port)";
constexpr char kRemoteAddressText[] =
    " (A CLI address other than a loopback address can be set only from a browser on the "
    "filter's own host)";

// 32 bits from the system's random source; a failure is an error, never a guessable value.
std::uint32_t RandomChallenge() {
  std::uint32_t value = 0;
  SystemRandom(&value, sizeof value);
  return value;
}

// A decimal number of at most maxDigits digits and nothing else.
bool ParseDecimal(const std::string& text, std::size_t maxDigits, std::uint64_t& value) {
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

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

bool IsLoopbackAddress(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The name as a log line shows it: short, controls replaced.
std::string LoggedName(const std::string& name) {
  std::string shown = name.substr(0, kMaxLoggedNameLength);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  }
  return name.size() > kMaxLoggedNameLength ? shown + "..." : shown;
}

// The host and port of a "Host" header as the authority of a URL: a name of letters, digits,
// "." and "-", or an IPv6 address in brackets, then an optional port; a header without a port
// came to port 80. "" for anything else, which must not stand in a redirect.
std::string AuthorityOf(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength) return std::string();
  std::size_t end = 0;
  if (host[0] == '[') {
    end = host.find(']');
    if (end == std::string::npos || end == 1 ||
        host.find_first_not_of("0123456789abcdefABCDEF:.", 1) != end)
      return std::string();
    ++end;
  } else {
    end = host.find(':');
    if (end == std::string::npos) end = host.size();
    if (end == 0) return std::string();
    for (std::size_t i = 0; i < end; ++i) {
      const char c = host[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
        return std::string();
    }
  }
  if (end == host.size()) return host + ":80";
  std::uint64_t port = 0;
  if (host[end] != ':' || !ParseDecimal(host.substr(end + 1), 5, port) || port == 0 || port > 65535)
    return std::string();
  return host.substr(0, end) + ":" + std::to_string(port);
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

}  // namespace

void TarnquillHttpd::SetLoginClock(kel::Clock clock) {
  kel::MutexLock lock(sessionsMutex_);
  loginClock_ = std::move(clock);
}

void TarnquillHttpd::SetLoginPause(Pause pause) {
  kel::MutexLock lock(sessionsMutex_);
  loginPause_ = std::move(pause);
}

std::int64_t TarnquillHttpd::LoginNow() const {
  kel::MutexLock lock(sessionsMutex_);
  return kel::ClockNow(loginClock_);
}

TarnquillHttpd::PlainLogin TarnquillHttpd::JudgePlainLogin(const Variables& variables) const {
  PlainLogin judged;
  // NEVER reads as false, as NO does: a program that knows only YES and NO lets such logins stay.
  const bool everyHost = settings_.GetBool("httpautoredirect");
  if (!ServesHTTPS() ||
      kel::EqualsNoCase(settings_.GetString("httpautoredirect"), kPlainLoginsStay) ||
      (!everyHost && IsLoopbackAddress(GetVar("REMOTE_ADDR", variables)))) {
    judged.allowed = true;
    return judged;
  }
  const std::string authority = AuthorityOf(GetVar("HTTP_HOST", variables));
  if (!authority.empty()) judged.location = "https://" + authority + "/login";
  return judged;
}

void TarnquillHttpd::SetLoginKeyVars(kel::HTTP::Response& response) {
  // A new key takes a moment to make, so it is made outside the lock; of several requests that
  // found the key old, only the first puts its own in place, so that a form's "pk_time" always
  // names the key it carries.
  std::int64_t seenTime = 0;
  LoginKey fresh;
  {
    kel::MutexLock lock(sessionsMutex_);
    seenTime = keyTime_;
  }
  if (seenTime == 0 || seenTime + kLoginKeySeconds < LoginNow()) fresh = LoginKey::Generate();

  std::string exponentHex, modulusHex;
  std::int64_t keyTime = 0;
  std::uint32_t challenge = 0;
  {
    kel::MutexLock lock(sessionsMutex_);
    const std::int64_t now = LoginNow();
    if (!fresh.IsEmpty() && keyTime_ == seenTime) {
      loginKey_ = std::move(fresh);
      keyTime_ = now;
    }
    for (int draw = 0; draw < kChallengeDraws; ++draw) {
      challenge = RandomChallenge();
      if (challenges_.count(challenge) == 0) break;
    }
    std::erase_if(challenges_,
                  [now](const auto& open) { return open.second + kChallengeSeconds < now; });
    if (challenges_.size() >= kMaxOpenChallenges) {
      const auto oldest =
          std::min_element(challenges_.begin(), challenges_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      challenges_.erase(oldest);
    }
    challenges_[challenge] = now;
    exponentHex = loginKey_.ExponentHex();
    modulusHex = loginKey_.ModulusHex();
    keyTime = keyTime_;
  }
  TQUserData* data = UserDataOf(response);
  if (data == nullptr) return;
  auto& variables = data->pageVariables->dictionary;
  variables["pk_data"] = cgp::DataSet(std::to_string(challenge));
  variables["pk_key"] = cgp::DataSet(exponentHex);
  variables["pk_mod"] = cgp::DataSet(modulusHex);
  variables["pk_time"] = cgp::DataSet(std::to_string(keyTime));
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
  return GuardRenderPage(path, variables, response);
}

void TarnquillHttpd::NoteLoginFailure(const std::string& address, const std::string& username,
                                      const std::string& key) {
  kel::logline("Httpd") << "Login failed for \"" << LoggedName(username) << "\" from " << address
                        << ": " << key;
  kel::MutexLock lock(sessionsMutex_);
  const std::int64_t now = LoginNow();
  if (loginFailures_.count(address) == 0 && loginFailures_.size() >= kMaxLoginFailureAddresses) {
    std::erase_if(loginFailures_, [now](const auto& entry) {
      return entry.second.last + kLoginFailureMemorySeconds < now;
    });
    if (loginFailures_.size() >= kMaxLoginFailureAddresses) {
      loginFailures_.erase(std::min_element(
          loginFailures_.begin(), loginFailures_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
  }
  LoginFailures& failures = loginFailures_[address];
  if (failures.last + kLoginFailureMemorySeconds < now) failures.count = 0;
  failures.count = std::min(failures.count + 1, 64);
  failures.last = now;
}

// The password of a plain-HTTP login, deciphered from "auth" with the login key and checked
// against the challenge it answers (which is used up); the refusal's message key, or empty.
std::string TarnquillHttpd::DecipherLoginPassword(const Variables& variables,
                                                  std::string& password) {
  std::uint64_t formTime = 0;
  LoginKey key;
  {
    kel::MutexLock lock(sessionsMutex_);
    if (keyTime_ == 0 || !ParseDecimal(GetVar("pk_time", variables), 20, formTime) ||
        formTime != static_cast<std::uint64_t>(keyTime_))
      return "DataExpired";
    key = loginKey_;
  }
  // Deciphered without the lock: each block is a private-key operation.
  const std::string& auth = GetVar("auth", variables);
  std::string text;
  if (auth.size() > kMaxAuthLength || !key.Decipher(auth, text)) return "InvalidRequest";
  std::vector<std::string> pieces;
  kel::SplitInto(text, " ", pieces, 2);
  std::uint64_t challenge = 0;
  if (pieces.size() != 2) return "InvalidRequest";
  if (!ParseDecimal(pieces[0], 10, challenge) || challenge > UINT32_MAX) return "DataExpired";
  kel::MutexLock lock(sessionsMutex_);
  const auto open = challenges_.find(static_cast<std::uint32_t>(challenge));
  // A challenge is good for one login, and only while it is young: the sweep runs only when a
  // new one is issued, so its age is checked here too.
  if (open == challenges_.end()) return "DataExpired";
  const bool young = open->second + kChallengeSeconds >= LoginNow();
  challenges_.erase(open);
  if (!young) return "DataExpired";
  password = pieces[1];
  return std::string();
}

// The mail server's checks of a login, on the filter's own connection; the refusal's message key,
// or empty (then `username` is the routed account name with its main domain). A failure answer of
// the server to the visitor's account is a wrong name or password; one to the filter's own account,
// or an unexpected answer, means the connection is not fit to check logins.
std::string TarnquillHttpd::CheckLoginWithServer(const Variables& variables, std::string& username,
                                                 const std::string& password, TQUserData& data) {
  bool setUp = false;
  bool visitorStage = false;
  std::string refusal;
  try {
    if (!cli_->IsConnected() && !cli_->Reconnect(kel::ptr<cgp::CLI>())) {
      setUp = true;
    } else {
      const std::string own = GetCLIConnection().user;
      if (LevelFromRights(cli_->GetAccountRights(own)) != kLevelServer) {
        kel::logline("Httpd") << "The filter's CLI account " << own
                              << " is not a server administrator: logins cannot be checked";
        refusal = "SystemNotConf";
      } else {
        visitorStage = true;
        const std::string routed = RoutedName(cli_->Route(username, false));
        if (!IsAccountName(routed)) {
          refusal = "InvalidUP";
        } else {
          username = routed;
          WithMainDomain(username);
          if (!cli_->VerifyAccountPassword(username, password)) refusal = "InvalidUP";
        }
      }
    }
  } catch (const cgp::CLIException& error) {
    if (error.Code() == 513 || visitorStage) {
      refusal = "InvalidUP";
    } else {
      kel::logline("Httpd") << "The mail server refused the filter's login check: "
                            << error.Message();
      refusal = "SystemNotConf";
    }
  } catch (const cgp::CLIUnavailableException&) {
    throw;  // the mail server holds its answer: the page says so, and no set-up is tried
  } catch (const kel::Exception& error) {
    if (!cli_->IsConnected()) {
      setUp = true;
    } else {
      kel::logline("Httpd") << "Login check failed: " << error.Message();
      refusal = "SystemNotConf";
    }
  }
  if (setUp) {
    refusal = SetUpCLI(variables, username, password);
    if (!refusal.empty())
      data.pageVariables->dictionary["showclioptions"] = cgp::DataSet(std::string("YES"));
  }
  return refusal;
}

// The administration level of an account from its rights; kLevelNone when they cannot be read.
int TarnquillHttpd::LoginLevel(const std::string& username) {
  int level = kLevelNone;
  try {
    level = LevelFromRights(cli_->GetAccountRights(username));
  } catch (const kel::Exception& error) {
    kel::logline("Httpd") << "Rights of " << LoggedName(username) << ": " << error.Message();
  }
  return level;
}

TarnquillHttpd::Redirect TarnquillHttpd::ApplyLogin(const std::string& path, Variables& variables,
                                                    TQUserData& data) {
  Redirect result;
  const std::string& remote = GetVar("REMOTE_ADDR", variables);
  std::string username = GetVar("username", variables);
  kel::Trim(username);
  // A refusal shows the form again with its message. Failures that a guess of the password
  // could cause are counted for the client's address; the others are only logged.
  auto refuse = [&](const std::string& key, bool counted) -> Redirect {
    if (counted)
      NoteLoginFailure(remote, username, key);
    else
      kel::logline("Httpd") << "Login of \"" << LoggedName(username) << "\" from " << remote
                            << " refused: " << key;
    RedirectWithMessage(result, data, path, false, key);
    return result;
  };
  if (!HasVar("HTTPS", variables)) {
    // Nothing of a post that may not stay on plain HTTP is read: the browser is sent to the
    // form over HTTPS, where the password is typed again.
    const PlainLogin plain = JudgePlainLogin(variables);
    if (!plain.allowed) {
      kel::logline("Httpd") << "Login post over plain HTTP from " << remote
                            << " not read: logins from there go over HTTPS";
      if (plain.location.empty())
        RedirectWithMessage(result, data, path, false, "InvalidRequest");
      else
        RedirectTo(result, data, plain.location);
      return result;
    }
  }
  if (!HasVar("login", variables)) {
    RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }

  // The password: deciphered from "auth" on plain HTTP, as posted over HTTPS.
  std::string password;
  if (!HasVar("HTTPS", variables)) {
    const std::string refusal = DecipherLoginPassword(variables, password);
    if (!refusal.empty()) return refuse(refusal, true);
  } else {
    password = GetVar("password", variables);
  }
  if (!IsAccountName(username) || !IsPassword(password)) return refuse("InvalidUP", true);

  std::string refusal = CheckLoginWithServer(variables, username, password, data);
  if (!refusal.empty()) return refuse(refusal, refusal != "SystemNotConf");

  int level = LoginLevel(username);
  if (level == kLevelNone) {
    kel::logline("Httpd") << "Login of \"" << LoggedName(username) << "\" from " << remote
                          << " refused: UnknownError";
    RedirectWithMessage(result, data, "/login", false, "UnknownError");
    return result;
  }
  try {
    refusal = CheckLevelGates(level, username);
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
  if (!IsSessionId(id)) return refuse("NoWebAccess", false);

  AddSession({username, id, level, false, nullptr});
  kel::logline("Httpd") << "Login of " << LoggedName(username) << " from " << remote << " at level "
                        << level;
  if (level == kLevelUser)
    RedirectWithMessage(result, data, "/Session/" + id + "/user", true, "LoginUser");
  else
    RedirectWithMessage(result, data, "/Session/" + id + "/", true,
                        level == kLevelDomain ? "LoginDomain" : "LoginAdmin");
  return result;
}

std::string TarnquillHttpd::SetUpCLI(const Variables& variables, std::string& username,
                                     const std::string& password) {
  const std::string notConfigured = GetString("SystemNotConf", "errors");
  const std::string& remote = GetVar("REMOTE_ADDR", variables);
  CLIConnection values = GetCLIConnection();
  if (HasVar("cliip", variables)) {
    std::string address = GetVar("cliip", variables);
    kel::Trim(address);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return GetString("InvIP", "errors");
    if (!IsLoopbackAddress(address) && !IsLoopbackAddress(remote)) {
      kel::logline("Httpd") << "CLI address " << address << " refused from " << remote;
      return notConfigured + kRemoteAddressText;
    }
    values.host = address;
    // The form's own choice of login method, rather than the stored one it is about to replace.
    values.method = HasVar("useapop", variables) ? cgp::CLI::kAPOP : cgp::CLI::kUserPassword;
  }
  if (HasVar("cliport", variables)) {
    std::uint64_t port = 0;
    if (!ParseDecimal(GetVar("cliport", variables), 5, port) || port == 0 || port > 65535)
      return GetString("InvPort", "errors");
    values.port = static_cast<std::uint16_t>(port);
  }
  values.user = username;
  values.password = password;

  std::unique_ptr<cgp::CLI> client;
  try {
    // Made for a page: each wait is bounded as the page's shared calls are.
    client = std::make_unique<cgp::CLI>(values, SharedCLI::kPageExchangeMs);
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
    kel::logline("Httpd") << "CLI set-up at " << values.host << ":" << values.port << ": "
                          << error.Message();
    return notConfigured;
  }
  std::string account = username;
  try {
    if (LevelFromRights(client->GetAccountRights(account)) != kLevelServer) return notConfigured;
    const std::string routed = RoutedName(client->Route(account, false));
    if (!routed.empty()) account = routed;
    WithMainDomain(account);
    if (!IsAccountName(account)) return notConfigured;
  } catch (const kel::Exception& error) {
    kel::logline("Httpd") << "CLI set-up at " << values.host << ":" << values.port << ": "
                          << error.Message();
    return notConfigured;
  }

  // Proved: from here on the filter works through this connection and account.
  username = account;
  values.user = account;
  cli_->Reconnect(kel::ptr<cgp::CLI>(client.release()));
  SetCLIConnection(values);
  // Runs without the post's settings lock (see ServePost): the values change as one step.
  kel::MutexLock settingsLock(SettingsMutex());
  settings_.SetString("cliip", values.host);
  settings_.SetString("cliport", std::to_string(values.port));
  settings_.SetString("useapop", values.method == cgp::CLI::kAPOP ? "YES" : "NO");
  settings_.SetString("cgaccount", account);
  settings_.SetString("cgpassword", password);
  if (!settings_.Save(false)) kel::logline("Httpd") << "The CLI settings could not be saved";
  kel::logline("Httpd") << "CLI connection to " << values.host << ":" << values.port
                        << " set up by " << LoggedName(account) << " from " << remote;
  return std::string();
}

void TarnquillHttpd::EndSession(const std::shared_ptr<WebSession>& session) {
  if (session->level <= kLevelNone) return;
  // A user who came from the mail server's own Web interface keeps that session there.
  if (!session->fromWebUser || session->level > kLevelUser) {
    try {
      cli_->KillWebUserSession(session->id);
    } catch (const cgp::CLIUnavailableException&) {
      throw;  // the session stays: the administrator may try again
    } catch (const kel::Exception& error) {
      kel::logline("Httpd") << "Ending the Web session of " << LoggedName(session->account) << ": "
                            << error.Message();
    }
  }
  kel::MutexLock lock(sessionsMutex_);
  sessions_.erase(session->id);
}

TarnquillHttpd::Redirect TarnquillHttpd::ApplyLogout(const std::string&, Variables&,
                                                     TQUserData& data) {
  EndSession(data.session);
  return Redirect("/login", "");
}
