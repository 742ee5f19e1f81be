#include "cgp/cli.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "cgp/core_values.h"
#include "cgp/escape.h"
#include "kel/exception.h"
#include "kel/imap.h"
#include "kel/strings.h"

namespace cgp {

namespace {

constexpr char kInvalidArgument[] = "invalid or missing argument";
constexpr char kInvalidLogin[] = "Invalid username or password";
constexpr char kWhiteSpace[] = " \t\r\n";

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// CR or LF would end the command line early and let the rest run as a command of its own;
// NUL would cut it where the server reads it as a C string.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

[[noreturn]] void ThrowInvalidArgument() { throw kel::ProtocolException(kInvalidArgument, 0); }

}  // namespace

// ---- session ----

CLI::CLI(const std::string& host, std::uint16_t port, const std::string& user,
         const std::string& password, int method) {
  Open(host, port, user, password, method, kConnectTimeoutMs, kReadTimeoutMs);
}

// One consistent copy of the configured values, taken once.
CLI::CLI() : CLI(GetCLIConnection(), kConnectTimeoutMs, kReadTimeoutMs) {}

CLI::CLI(int timeoutMs)
    : CLI(GetCLIConnection(), std::min(timeoutMs, kConnectTimeoutMs), timeoutMs) {}

CLI::CLI(const CLIConnection& values, int timeoutMs)
    : CLI(values, std::min(timeoutMs, kConnectTimeoutMs), timeoutMs) {}

CLI::CLI(const CLIConnection& values, int connectMs, int readMs) {
  Open(values.host, values.port, values.user, values.password, values.method, connectMs, readMs);
}

void CLI::Open(const std::string& host, std::uint16_t port, const std::string& user,
               const std::string& password, int method, int connectMs, int readMs) {
  CheckArgument(user, false);
  CheckArgument(password, false);
  if (method != kUserPassword && method != kAPOP && method != kWebUser) ThrowInvalidArgument();
  try {
    Connect(host, port, connectMs, readMs);
    Login(user, password, method);
  } catch (...) {
    // The socket's destructor leaves the connection open: a failed constructor must close it.
    socket_.Close();
    throw;
  }
}

CLI::~CLI() { Quit(); }

void CLI::Connect(const std::string& host, std::uint16_t port, int connectMs, int readMs) {
  kel::sock::Startup();
  socket_.Close();
  socket_.SetTimeouts(connectMs, 0, readMs);
  // A failed create leaves no handle, and the connect below then fails as any other.
  socket_.Create(false);
  socket_.Connect(kel::sock::MakeAddress(host, port), true);
}

void CLI::Login(const std::string& user, const std::string& password, int method) {
  const std::string banner = ReadLine();
  switch (method) {
    case kUserPassword:
      Send("user " + user);
      ReadResponse(false);
      if (answerCode_ != 300) {
        const bool refusal = IsRefusal(banner, answerCode_);
        Quit();
        if (!refusal) throw UnsettledLoginException(kInvalidLogin, 0);
        throw kel::InvalidLoginException(kInvalidLogin, 0);
      }
      Send("pass " + password);
      break;
    case kAPOP:
      Send(kel::MakeApopCommand(banner, user, password));
      break;
    default:
      Send("AUTH WEBUSER " + user + " " + password);
      break;
  }
  ReadResponse(false);
  if (answerCode_ != 200) {
    const std::string refused = answerText_;
    const bool refusal = IsRefusal(banner, answerCode_);
    Quit();
    const std::string message = refused.empty() ? std::string(kInvalidLogin)
                                                : std::string(kInvalidLogin) + " (" + refused + ")";
    if (!refusal) throw UnsettledLoginException(message, 0);
    throw kel::InvalidLoginException(message, 0);
  }
  // A server that refuses inline mode keeps its default one; the session still works.
  Send("inline");
  ReadResponse(false);
}

bool CLI::IsRefusal(const std::string& banner, unsigned code) {
  // The CLI greets with 200; another service on the port (a mail relay's "220 ... ESMTP")
  // answers the login lines with errors that say nothing of the account. Among a CLI's answers
  // only a permanent failure refuses the account: "451 Server busy, try later" does not.
  const std::size_t blank = banner.find_first_of(" \r\n");
  const std::string head = banner.substr(0, blank);
  return kel::FromString<unsigned int>(head) == 200 && head.size() == 3 && code >= 500 &&
         code < 600;
}

void CLI::Quit() noexcept {
  if (socket_.Handle() >= 0) {
    try {
      Send("Quit");
      ReadResponse(true);
    } catch (...) {
      // The session ends either way.
    }
  }
  socket_.Close();
}

void CLI::SetReadTimeout(int milliseconds) { socket_.SetTimeouts(0, 0, milliseconds); }

void CLI::Send(const std::string& line) {
  if (HasLineBreak(line)) ThrowInvalidArgument();
  socket_.Send(line, true, true);
}

std::string CLI::ReadLine() {
  // Bytes after the line end stay in the socket's buffer for the next call: the server may
  // send the data line of a 200 answer in the same packet as the answer.
  std::string& buffer = socket_.Buffer();
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = buffer.find('\n', searched);
    if (end != std::string::npos && end <= kMaxAnswerLine) {
      std::string line = buffer.substr(0, end + 1);
      buffer.erase(0, end + 1);
      return line;
    }
    if (end != std::string::npos || buffer.size() > kMaxAnswerLine) {
      socket_.Close();
      throw kel::ProtocolException("CLI answer line too long", 0);
    }
    searched = buffer.size();
    std::string chunk;
    socket_.Receive(chunk, true);  // a closed connection, an error or the time-out throws
    buffer += chunk;
  }
}

void CLI::ReadResponse(bool throwOnFailure) {
  const std::string line = ReadLine();
  const std::size_t blank = line.find(' ');
  if (blank == 0) throw kel::InvalidServerResponseException(Trim(line), 0);
  const std::string head = blank == std::string::npos ? line : line.substr(0, blank);
  const std::string rest = blank == std::string::npos ? line : line.substr(blank + 1);
  const unsigned int code = kel::FromString<unsigned int>(head);
  // A number that does not fit the 16-bit code is as malformed as none: cut down, 65736 would
  // read as a success.
  if (code == 0 || code > 0xFFFF) {
    answerCode_ = 0;
    throw kel::ProtocolException(line, 0);
  }
  answerCode_ = static_cast<std::uint16_t>(code);
  if (code == 200 || code == 201) {
    inlineData_ = rest;
    answerText_ = "OK";
    return;
  }
  answerText_ = Trim(rest);
  if (throwOnFailure) throw CLIException(answerText_, answerCode_);
}

void CLI::Execute(const std::string& line) {
  Send(line);
  ReadResponse(true);
}

std::string CLI::ReadData() { return answerCode_ == 201 ? inlineData_ : ReadLine(); }

std::string CLI::ErrorText() {
  if (!std::current_exception()) return "Unhandled error";
  try {
    throw;
  } catch (const kel::InvalidLoginException&) {
    return kInvalidLogin;
  } catch (const kel::ProtocolException& e) {
    return e.Message();
  } catch (const kel::UnableToConnectException&) {
    return "Unable to connect to server";
  } catch (const kel::ConnectionResetException&) {
    return "Connection with the server has reset";
  } catch (const kel::SocketException&) {
    return "Unhandled error";
  }
}

// ---- written forms and checks ----

std::string CLI::PrintData(const DataSet& value) { return DataSet::ToString(value, false); }

std::string CLI::QuoteString(const std::string& text) { return PrintData(DataSet(text)); }

DataSet CLI::ParseData(const std::string& text) {
  bool tooLarge = false;
  DataSet value = DataSet::FromStringBounded(text, kMaxAnswerNodes, tooLarge);
  if (tooLarge) throw kel::ProtocolException("CLI answer too large", 0);
  return value;
}

void CLI::CheckArgument(const std::string& text, bool required) {
  if ((required && text.empty()) || HasLineBreak(text)) ThrowInvalidArgument();
}

void CLI::CheckDataArgument(const DataSet& value, DataSet::Type type, bool allowEmpty) {
  if (value.IsNull() || value->type != type) ThrowInvalidArgument();
  const bool empty = type == DataSet::ARRAY ? value->array.empty() : value->dictionary.empty();
  if (empty && !allowEmpty) ThrowInvalidArgument();
}

DataSet CLI::ExecuteForData(const std::string& line) {
  Execute(line);
  return ParseData(ReadData());
}

// ---- commands ----

namespace {
// " KEYWORD value" when the value is given, else nothing.
std::string Optional(const char* keyword, const std::string& value) {
  return value.empty() ? std::string() : keyword + value;
}

// The quoted form the server's commands show for mailbox, filter and skin names: always in
// double quotes, escaped as data-syntax strings are, so no name can end its part early.
std::string Quoted(const std::string& text) { return "\"" + Escape(text) + "\""; }
}  // namespace

DataSet CLI::GetServerRules() { return ExecuteForData("GetServerRules"); }

void CLI::SetServerRules(const DataSet& rules) {
  CheckDataArgument(rules, DataSet::ARRAY);
  Execute("SetServerRules " + PrintData(rules));
}

DataSet CLI::GetDomainRules(const std::string& domain) {
  CheckArgument(domain);
  return ExecuteForData("GetDomainRules " + domain);
}

void CLI::SetDomainRules(const std::string& domain, const DataSet& rules) {
  CheckArgument(domain);
  CheckDataArgument(rules, DataSet::ARRAY);
  Execute("SetDomainRules " + domain + " " + PrintData(rules));
}

DataSet CLI::GetAccountRules(const std::string& account) {
  CheckArgument(account);
  return ExecuteForData("GetAccountRules " + account);
}

void CLI::SetAccountRules(const std::string& account, const DataSet& rules) {
  CheckArgument(account);
  // An account's rules may be emptied; server and domain rules never are from here.
  CheckDataArgument(rules, DataSet::ARRAY, true);
  Execute("SetAccountRules " + account + " " + PrintData(rules));
}

DataSet CLI::GetRouterSettings() { return ExecuteForData("GetRouterSettings"); }

void CLI::SetRouterSettings(const DataSet& settings) {
  CheckDataArgument(settings, DataSet::DICTIONARY);
  Execute("SetRouterSettings " + PrintData(settings));
}

DataSet CLI::GetAccountTemplate(const std::string& domain) {
  CheckArgument(domain, false);
  return ExecuteForData("GetAccountTemplate" + Optional(" ", domain));
}

void CLI::UpdateAccountTemplate(const std::string& domain, const DataSet& settings) {
  CheckArgument(domain, false);
  CheckDataArgument(settings, DataSet::DICTIONARY);
  Execute("UpdateAccountTemplate" + Optional(" ", domain) + " " + PrintData(settings));
}

DataSet CLI::GetAccountEffectiveSettings(const std::string& account) {
  CheckArgument(account);
  return ExecuteForData("getAccountEffectiveSettings " + account);
}

void CLI::UpdateAccountSettings(const std::string& account, const DataSet& settings) {
  CheckArgument(account);
  CheckDataArgument(settings, DataSet::DICTIONARY);
  Execute("UpdateAccountSettings " + account + " " + PrintData(settings));
}

DataSet CLI::GetAccountRights(const std::string& account) {
  CheckArgument(account);
  return ExecuteForData("GetAccountRights " + account);
}

DataSet CLI::ListAccounts(const std::string& domain) {
  CheckArgument(domain, false);
  return ExecuteForData("ListAccounts" + Optional(" ", domain));
}

DataSet CLI::ListMailboxes(const std::string& account, const std::string& filter,
                           const std::string& authAccount) {
  CheckArgument(account);
  CheckArgument(filter, false);
  CheckArgument(authAccount, false);
  return ExecuteForData("ListMailboxes " + account +
                        (filter.empty() ? std::string() : " FILTER " + Quoted(filter)) +
                        Optional(" AUTH ", authAccount));
}

namespace {
// The "account MAILBOX name" part shared by the mailbox commands.
std::string MailboxPart(const std::string& account, const std::string& mailbox) {
  return account + " MAILBOX " + Quoted(mailbox);
}
}  // namespace

void CLI::CreateMailbox(const std::string& account, const std::string& mailbox,
                        const std::string& authAccount) {
  CheckArgument(account);
  CheckArgument(mailbox);
  CheckArgument(authAccount, false);
  Execute("CreateMailbox " + MailboxPart(account, mailbox) + Optional(" AUTH ", authAccount));
}

void CLI::UpdateMailboxInfo(const std::string& account, const std::string& mailbox,
                            const DataSet& info) {
  CheckArgument(account);
  CheckArgument(mailbox);
  CheckDataArgument(info, DataSet::DICTIONARY);
  Execute("UpdateMailboxInfo " + MailboxPart(account, mailbox) + " " + PrintData(info));
}

DataSet CLI::GetMailboxACL(const std::string& account, const std::string& mailbox,
                           const std::string& authAccount) {
  CheckArgument(account);
  CheckArgument(mailbox);
  CheckArgument(authAccount, false);
  return ExecuteForData("GetMailboxACL " + MailboxPart(account, mailbox) +
                        Optional(" AUTH ", authAccount));
}

void CLI::SetMailboxACL(const std::string& account, const std::string& mailbox, const DataSet& acl,
                        const std::string& authAccount) {
  CheckArgument(account);
  CheckArgument(mailbox);
  CheckDataArgument(acl, DataSet::DICTIONARY);
  CheckArgument(authAccount, false);
  Execute("SetMailboxACL " + MailboxPart(account, mailbox) + Optional(" AUTH ", authAccount) + " " +
          PrintData(acl));
}

DataSet CLI::GetMailboxAliases(const std::string& account) {
  CheckArgument(account);
  return ExecuteForData("GetMailboxAliases " + account);
}

void CLI::SetMailboxAliases(const std::string& account, const DataSet& aliases) {
  CheckArgument(account);
  CheckDataArgument(aliases, DataSet::DICTIONARY);
  Execute("setMailboxAliases " + account + " " + PrintData(aliases));
}

DataSet CLI::GetAccountSubscription(const std::string& account) {
  CheckArgument(account);
  return ExecuteForData("GetAccountSubscription " + account);
}

void CLI::SetAccountSubscription(const std::string& account, const DataSet& list) {
  CheckArgument(account);
  CheckDataArgument(list, DataSet::ARRAY);
  Execute("SetAccountSubscription " + account + " " + PrintData(list));
}

DataSet CLI::Route(const std::string& address, bool mail) {
  CheckArgument(address);
  return ExecuteForData("Route " + address + (mail ? " mail" : ""));
}

bool CLI::VerifyAccountPassword(const std::string& account, const std::string& password) {
  CheckArgument(account);
  CheckArgument(password);
  try {
    Execute("VerifyAccountPassword " + account + " PASSWORD " + QuoteString(password));
  } catch (const CLIException& e) {
    if (e.Code() == 513 || e.Code() == 515) return false;  // the server's "wrong password" answers
    throw;
  }
  return true;
}

std::string CLI::CreateWebUserSession(const std::string& account, const std::string& address,
                                      const std::string& skin) {
  CheckArgument(account);
  CheckArgument(address);
  CheckArgument(skin, false);
  const DataSet value = ExecuteForData("CreateWebUserSession " + account + " ADDRESS " + address +
                                       (skin.empty() ? std::string() : " SKIN " + Quoted(skin)));
  return value.IsNull() ? std::string() : value->text;
}

DataSet CLI::GetWebUserSession(const std::string& session) {
  CheckArgument(session);
  return ExecuteForData("GetWebUserSession " + session);
}

void CLI::KillWebUserSession(const std::string& session) {
  CheckArgument(session);
  Execute("KillWebUserSession " + session);
}

// ---- combined operations ----

void CLI::ReplaceMailboxACL(const std::string& account, const std::string& mailbox,
                            const DataSet& rights, const std::string& authAccount) {
  // Checked before the read: entries of any other kind would be ignored, and the write would
  // then take every right away.
  if (rights.IsNull() || (rights->type != DataSet::DICTIONARY && rights->type != DataSet::EMPTY))
    ThrowInvalidArgument();
  DataSet acl = GetMailboxACL(account, mailbox, authAccount);
  if (!acl.IsNull()) {
    for (auto& entry : acl->dictionary)
      if (!entry.second.IsNull()) entry.second->text.clear();
    for (const auto& entry : rights->dictionary) acl->dictionary[entry.first] = entry.second;
    // A mailbox that has no rights and is to get none needs no write (nor is an empty list one
    // the server takes).
    if (acl->type == DataSet::DICTIONARY && acl->dictionary.empty()) return;
  }
  SetMailboxACL(account, mailbox, acl, authAccount);
}

void CLI::MergeAccountSubscription(const std::string& account, const DataSet& names) {
  DataSet current = GetAccountSubscription(account);
  if (current.IsNull()) ThrowInvalidArgument();
  if (!names.IsNull() && names->type == DataSet::STRING) {
    for (const DataSet& element : current->array)
      if (!element.IsNull() && element->text == names->text) return;
    current->array.push_back(names);
  } else {
    std::set<std::string> merged;
    for (const DataSet& element : current->array)
      if (!element.IsNull()) merged.insert(element->text);
    if (!names.IsNull() && names->type == DataSet::ARRAY)
      for (const DataSet& element : names->array)
        if (!element.IsNull()) merged.insert(element->text);
    current->array.clear();
    for (const std::string& text : merged) current->array.push_back(DataSet(text));
  }
  SetAccountSubscription(account, current);
}

}  // namespace cgp
