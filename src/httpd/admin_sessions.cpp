// The sessions of the administration: the session id in the path, its confirmation by the mail
// server on every request, the adoption of a session that the mail server's own Web interface
// opened (with the same gates as a login), and the level from an account's rights.
#include "cgp/domain_helpers.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "cgp/shared_cli.h"
#include "core/settings.h"
#include "httpd/tarnquill_httpd.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

constexpr char kSessionPrefix[] = "/session/";
constexpr std::size_t kSessionPrefixLength = sizeof kSessionPrefix - 1;
// Longest session id taken from a path; the mail server's ids are far shorter.
constexpr std::size_t kMaxSessionIdLength = 128;

// The account of a WebUser session answer: "fullAccountName", else "accountName" "@"
// "domainName".
std::string AccountOf(const cgp::DataSet& answer) {
  auto text = [&](const char* key) -> std::string {
    const auto found = answer->dictionary.find(key);
    if (found == answer->dictionary.end() || found->second.IsNull()) return std::string();
    return found->second->type == cgp::DataSet::STRING ? found->second->text : std::string();
  };
  const std::string full = text("fullAccountName");
  if (!full.empty()) return full;
  const std::string name = text("accountName");
  const std::string domain = text("domainName");
  return name.empty() || domain.empty() ? std::string() : name + "@" + domain;
}

}  // namespace

bool TarnquillHttpd::IsSessionId(const std::string& id) {
  if (id.empty() || id.size() > kMaxSessionIdLength) return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

int TarnquillHttpd::LevelFromRights(const cgp::DataSet& rights) {
  if (rights.IsNull() || rights->type != cgp::DataSet::ARRAY) return kLevelNone;
  bool domain = false, basicSettings = false;
  for (const cgp::DataSet& right : rights->array) {
    if (right.IsNull() || right->type != cgp::DataSet::STRING) continue;
    if (kel::EqualsNoCase(right->text, "Master")) return kLevelServer;
    domain = domain || kel::EqualsNoCase(right->text, "Domain");
    basicSettings = basicSettings || kel::EqualsNoCase(right->text, "BasicSettings");
  }
  return domain && basicSettings ? kLevelDomain : kLevelUser;
}

std::string TarnquillHttpd::CheckLevelGates(int& level, std::string& account) {
  switch (level) {
    case kLevelServer:
      return std::string();
    case kLevelDomain:
      if (settings_.GetBool("allowdomainsettings")) return std::string();
      // Without domain settings a domain administrator may still keep the own lists.
      if (!settings_.GetBool("allowusersettings")) return "PerUserDisable";
      level = kLevelUser;
      return std::string();
    case kLevelUser:
      break;
    default:
      return "UnknownError";
  }
  if (!settings_.GetBool("allowusersettings")) return "PerUserDisable";
  // A user's page holds the lists of the real account behind the name, and only an account the
  // filter scans has a use for them. An address outside the server's domains counts only when
  // the router names it as a target.
  const cgp::Address resolved = ResolveAccount(account);
  cgp::Address real = cgp::SplitAddress(account);
  cgp::GetRealAccountName(real);
  if (!settings_.IsFilteredAddress(resolved) &&
      (cgp::IsLocalDomain(real.domain) || cgp::IsLocalDomain(resolved.domain) ||
       !cgp::IsRouterTarget(resolved)))
    return "UNotScanned";
  account = real.user + "@" + real.domain;
  return std::string();
}

void TarnquillHttpd::AddSession(const WebSession& session) {
  auto stored = std::make_shared<WebSession>(session);
  kel::MutexLock lock(sessionsMutex_);
  sessions_[session.id] = std::move(stored);
}

std::shared_ptr<WebSession> TarnquillHttpd::FindSession(const std::string& id) {
  kel::MutexLock lock(sessionsMutex_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

std::shared_ptr<WebSession> TarnquillHttpd::SessionFromPath(std::string& path) {
  if (!kel::StartsWithNoCase(path, kSessionPrefix)) return EmptySession();
  const std::size_t slash = path.find('/', kSessionPrefixLength);
  if (slash == std::string::npos) return EmptySession();
  const std::string id = path.substr(kSessionPrefixLength, slash - kSessionPrefixLength);
  path.erase(0, slash);
  if (!IsSessionId(id)) return EmptySession();

  try {
    // The mail server is asked before the sessions lock is taken: a slow server must not
    // hold every other request.
    const cgp::DataSet answer = cli_->GetWebUserSession(id);
    if (answer.IsNull() || answer->type != cgp::DataSet::DICTIONARY) return EmptySession();
    if (answer->dictionary.empty()) {
      kel::MutexLock lock(sessionsMutex_);
      sessions_.erase(id);
      return EmptySession();
    }
    if (std::shared_ptr<WebSession> known = FindSession(id)) return known;

    // A session of the mail server's own Web interface, seen here for the first time.
    auto adopted = std::make_shared<WebSession>();
    adopted->id = id;
    adopted->fromWebUser = true;
    adopted->account = AccountOf(answer);
    if (adopted->account.empty()) return EmptySession();
    adopted->level = LevelFromRights(cli_->GetAccountRights(adopted->account));
    // A session of the mail server is let in on the same terms as a login of its account.
    const std::string refused = CheckLevelGates(adopted->level, adopted->account);
    if (!refused.empty()) {
      kel::logline("Httpd") << "Session of " << adopted->account << " not taken over: " << refused;
      return EmptySession();
    }
    kel::MutexLock lock(sessionsMutex_);
    // Another request may have adopted the same session meanwhile: one entry wins.
    return sessions_.emplace(id, adopted).first->second;
  } catch (const kel::Exception&) {
    // No CLI connection, or the server refused: not logged in.
    return EmptySession();
  }
}
