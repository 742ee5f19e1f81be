// The login key's age, the one-time challenges of the login forms and the failed logins of each
// client address.
#include "httpd/login_state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "bigint/largeint.h"
#include "core/admin_server_options.h"
#include "core/settings.h"
#include "core/value_rules.h"
#include "kel/strings.h"

namespace {

// The value of "httpautoredirect" that lets plain-HTTP logins from every host stay.
constexpr char kPlainLoginsStay[] = "NEVER";
// Longest "Host" header written into a redirect.
constexpr std::size_t kMaxHostLength = 255;

// Tries to draw a challenge that is not open already.
constexpr int kChallengeDraws = 8;

// 32 bits from the system's random source; a failure is an error, never a guessable value.
std::uint32_t RandomChallenge() {
  std::uint32_t value = 0;
  SystemRandom(&value, sizeof value);
  return value;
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
  const std::string port = host.substr(end + 1);
  if (host[end] != ':' || !IsAcceptedValue(port, ValueRule::kPort)) return std::string();
  return host.substr(0, end) + ":" + std::to_string(std::stoi(port));
}

}  // namespace

bool AdminLoginState::IsLoopbackAddress(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

AdminLoginState::PlainLogin AdminLoginState::JudgePlainLogin(
    const Settings& settings, bool servesHttps, const kel::HTTPd::Variables& variables) {
  using kel::HTTPd;
  PlainLogin judged;
  // NEVER reads as false, as NO does: a program that knows only YES and NO lets such logins stay.
  const bool everyHost = settings.Read<AdminServerOptions>().httpautoredirect;
  if (!servesHttps ||
      kel::EqualsNoCase(settings.Read<PlainLoginOptions>().httpautoredirect, kPlainLoginsStay) ||
      (!everyHost && IsLoopbackAddress(HTTPd::GetVar("REMOTE_ADDR", variables)))) {
    judged.allowed = true;
    return judged;
  }
  const std::string authority = AuthorityOf(HTTPd::GetVar("HTTP_HOST", variables));
  if (!authority.empty()) judged.location = "https://" + authority + "/login";
  return judged;
}

bool AdminLoginState::ParseDecimal(const std::string& text, std::size_t maxDigits,
                                   std::uint64_t& value) {
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

void AdminLoginState::SetClock(kel::Clock clock) {
  kel::MutexLock lock(loginMutex_);
  clock_ = std::move(clock);
}

void AdminLoginState::SetPause(Pause pause) {
  kel::MutexLock lock(loginMutex_);
  pause_ = std::move(pause);
}

std::int64_t AdminLoginState::Now() const {
  kel::MutexLock lock(loginMutex_);
  return kel::ClockNow(clock_);
}

void AdminLoginState::SetChallengeLimits(std::size_t maxOpen, std::size_t maxPerAddress) {
  kel::MutexLock lock(loginMutex_);
  maxOpenChallenges_ = std::max<std::size_t>(maxOpen, 1);
  maxChallengesPerAddress_ = std::max<std::size_t>(maxPerAddress, 1);
}

void AdminLoginState::CloseChallenge(std::uint32_t challenge) {
  const auto open = challenges_.find(challenge);
  if (open == challenges_.end()) return;
  const auto owner = challengesByAddress_.find(open->second.address);
  if (owner != challengesByAddress_.end()) {
    std::erase(owner->second, challenge);
    if (owner->second.empty()) challengesByAddress_.erase(owner);
  }
  challenges_.erase(open);
}

void AdminLoginState::MakeRoomForChallenge(const std::string& address, std::int64_t now) {
  // Each address's list is in the order of issue, so its expired challenges lead it.
  for (auto owner = challengesByAddress_.begin(); owner != challengesByAddress_.end();) {
    std::deque<std::uint32_t>& list = owner->second;
    while (!list.empty()) {
      const auto open = challenges_.find(list.front());
      if (open != challenges_.end() && open->second.issued + kChallengeSeconds >= now) break;
      if (open != challenges_.end()) challenges_.erase(open);
      list.pop_front();
    }
    owner = list.empty() ? challengesByAddress_.erase(owner) : std::next(owner);
  }
  const auto own = challengesByAddress_.find(address);
  if (own != challengesByAddress_.end() && own->second.size() >= maxChallengesPerAddress_)
    CloseChallenge(own->second.front());
  if (challenges_.size() >= maxOpenChallenges_ && !challengesByAddress_.empty()) {
    const auto heaviest = std::max_element(
        challengesByAddress_.begin(), challengesByAddress_.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    CloseChallenge(heaviest->second.front());
  }
}

AdminLoginState::Challenge AdminLoginState::Issue(const std::string& address) {
  // A new key takes a moment to make, so it is made outside the lock; of several requests that
  // found the key old, only the first puts its own in place, so that a form's "pk_time" always
  // names the key it carries.
  std::int64_t seenTime = 0;
  LoginKey fresh;
  {
    kel::MutexLock lock(loginMutex_);
    seenTime = keyTime_;
  }
  if (seenTime == 0 || seenTime + kLoginKeySeconds < Now()) fresh = LoginKey::Generate();

  Challenge issued;
  kel::MutexLock lock(loginMutex_);
  const std::int64_t now = Now();
  if (!fresh.IsEmpty() && keyTime_ == seenTime) {
    loginKey_ = std::move(fresh);
    keyTime_ = now;
  }
  std::uint32_t challenge = 0;
  for (int draw = 0; draw < kChallengeDraws; ++draw) {
    challenge = RandomChallenge();
    if (challenges_.count(challenge) == 0) break;
  }
  MakeRoomForChallenge(address, now);
  CloseChallenge(challenge);  // drawn again after every try: it starts afresh
  challenges_[challenge] = OpenChallenge{now, address};
  challengesByAddress_[address].push_back(challenge);
  issued.challenge = challenge;
  issued.exponentHex = loginKey_.ExponentHex();
  issued.modulusHex = loginKey_.ModulusHex();
  issued.keyTime = keyTime_;
  return issued;
}

std::string AdminLoginState::Decipher(const std::string& keyTime, const std::string& auth,
                                      std::string& password) {
  std::uint64_t formTime = 0;
  LoginKey key;
  {
    kel::MutexLock lock(loginMutex_);
    if (keyTime_ == 0 || !ParseDecimal(keyTime, 20, formTime) ||
        formTime != static_cast<std::uint64_t>(keyTime_))
      return "DataExpired";
    key = loginKey_;
  }
  // Deciphered without the lock: each block is a private-key operation.
  std::string text;
  if (auth.size() > kMaxAuthLength || !key.Decipher(auth, text)) return "InvalidRequest";
  std::vector<std::string> pieces;
  kel::SplitInto(text, " ", pieces, 2);
  std::uint64_t challenge = 0;
  if (pieces.size() != 2) return "InvalidRequest";
  if (!ParseDecimal(pieces[0], 10, challenge) || challenge > UINT32_MAX) return "DataExpired";
  kel::MutexLock lock(loginMutex_);
  const auto open = challenges_.find(static_cast<std::uint32_t>(challenge));
  // A challenge is good for one login, and only while it is young: the sweep runs only when a
  // new one is issued, so its age is checked here too.
  if (open == challenges_.end()) return "DataExpired";
  const bool young = open->second.issued + kChallengeSeconds >= Now();
  CloseChallenge(open->first);
  if (!young) return "DataExpired";
  password = pieces[1];
  return std::string();
}

void AdminLoginState::NoteFailure(const std::string& address) {
  kel::MutexLock lock(loginMutex_);
  const std::int64_t now = Now();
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

int AdminLoginState::Failures(const std::string& address, Pause& pause) const {
  kel::MutexLock lock(loginMutex_);
  int failures = 0;
  const auto found = loginFailures_.find(address);
  if (found != loginFailures_.end() &&
      found->second.last + kLoginFailureMemorySeconds >= kel::ClockNow(clock_))
    failures = found->second.count;
  pause = pause_;
  return failures;
}
