// The login key's age, the one-time challenges of the login forms and the failed logins of each
// client address.
#include "httpd/login_state.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <tuple>
#include <vector>

#include "bigint/largeint.h"
#include "core/admin_server_options.h"
#include "core/settings.h"
#include "core/value_rules.h"
#include "httpd/admin_page_router.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// The value of "httpautoredirect" that lets plain-HTTP logins from every host stay.
constexpr char kPlainLoginsStay[] = "NEVER";
// Longest "Host" header written into a redirect.
constexpr std::size_t kMaxHostLength = 255;
// What separates the entries of "httptrustednetworks".
constexpr char kNetworkSeparators[] = " ,;\t\r\n";

// A challenge's digits: its issue time, its number among the forms of its second and the first 64
// bits of its MAC, each zero-padded to a fixed width, so that the browser's "pk_data" stays a
// decimal number.
constexpr int kChallengeTimeDigits = 12;
constexpr int kChallengeWordDigits = 20;  // the digits of any 64-bit number
constexpr std::size_t kChallengeDigits = kChallengeTimeDigits + 2 * kChallengeWordDigits;
// Largest file of known login addresses read (far above kMaxKnownAddresses lines), and the
// permission bits it is written with: the addresses an administrator comes from are nobody
// else's business.
constexpr std::size_t kMaxKnownFileBytes = 256u << 10;
constexpr unsigned kKnownFileMode = 0600;

// Bytes of the secret of the challenges' MACs.
constexpr std::size_t kChallengeSecretBytes = 32;

void AppendBigEndian(std::string& bytes, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xff);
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

void AdminLoginState::NoteOwnRefusal(const std::string& values, const std::string& why) {
  kel::MutexLock lock(loginMutex_);
  ownRefusedValues_ = values;
  ownRefusedAt_ = kel::ClockNow(clock_);
  ownRefusedWhy_ = why;
}

bool AdminLoginState::RecentOwnRefusal(const std::string& values, std::string& why) const {
  kel::MutexLock lock(loginMutex_);
  if (ownRefusedValues_.empty() || ownRefusedValues_ != values ||
      kel::ClockNow(clock_) - ownRefusedAt_ >= ownRecheckSeconds_)
    return false;
  why = ownRefusedWhy_;
  return true;
}

void AdminLoginState::ForgetOwnRefusal() {
  kel::MutexLock lock(loginMutex_);
  ownRefusedValues_.clear();
}

void AdminLoginState::SetOwnAccountRecheck(std::int64_t seconds) {
  kel::MutexLock lock(loginMutex_);
  ownRecheckSeconds_ = std::max<std::int64_t>(seconds, 0);
}

bool AdminLoginState::IsTrustedAddress(const Settings& settings, const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const std::uint32_t host = ntohl(parsed.s_addr);
  const std::string text = settings.Read<PlainLoginOptions>().httptrustednetworks;
  std::vector<std::string> skipped;
  bool trusted = false;
  {
    kel::MutexLock lock(loginMutex_);
    if (text != trustedText_) {
      trustedText_ = text;
      trusted_ = ParseNetworks(text, skipped);
    }
    for (const auto& [network, mask] : trusted_) trusted = trusted || (host & mask) == network;
  }
  // Written once, when the text is read: a wrong entry trusts nobody.
  for (const std::string& entry : skipped)
    kel::logline("Httpd") << "httptrustednetworks: \"" << kel::PeerTextForLog(entry)
                          << "\" is no IPv4 network (address, or address/bits): left out";
  return trusted;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> AdminLoginState::ParseNetworks(
    const std::string& text, std::vector<std::string>& skipped) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> networks;
  std::size_t at = 0;
  while (at < text.size() && networks.size() < kMaxTrustedNetworks) {
    const std::size_t start = text.find_first_not_of(kNetworkSeparators, at);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(text.find_first_of(kNetworkSeparators, start), text.size());
    at = end;
    const std::string entry = text.substr(start, end - start);
    const std::size_t slash = entry.find('/');
    std::uint64_t bits = 32;
    in_addr parsed{};
    if (inet_pton(AF_INET, entry.substr(0, slash).c_str(), &parsed) != 1 ||
        (slash != std::string::npos &&
         (!ParseDecimal(entry.substr(slash + 1), 2, bits) || bits > 32))) {
      if (skipped.size() < kMaxTrustedNetworks) skipped.push_back(entry.substr(0, kMaxHostLength));
      continue;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    networks.emplace_back(ntohl(parsed.s_addr) & mask, mask);
  }
  return networks;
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

void AdminLoginState::SetFormsPerSecondLimit(std::uint32_t maxForms) {
  kel::MutexLock lock(loginMutex_);
  maxFormsPerSecond_ = std::max<std::uint32_t>(maxForms, 1);
}

void AdminLoginState::ForgetOldSlots(std::int64_t now) {
  while (!challengeSlots_.empty() && challengeSlots_.begin()->first + kChallengeSeconds < now)
    challengeSlots_.erase(challengeSlots_.begin());
}

std::string AdminLoginState::ChallengeText(std::int64_t issued, std::uint64_t number,
                                           const std::string& address) const {
  std::string message;
  AppendBigEndian(message, static_cast<std::uint64_t>(issued));
  AppendBigEndian(message, number);
  message += address;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (HMAC(EVP_sha256(), challengeSecret_.data(), static_cast<int>(challengeSecret_.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &macLength) == nullptr ||
      macLength < 8)
    throw kel::Exception("Unable to compute the MAC of a login challenge");
  std::uint64_t tag = 0;
  for (int i = 0; i < 8; ++i) tag = (tag << 8) | mac[i];
  char text[kChallengeDigits + 1];
  std::snprintf(text, sizeof text, "%0*llu%0*llu%0*llu", kChallengeTimeDigits,
                static_cast<unsigned long long>(issued), kChallengeWordDigits,
                static_cast<unsigned long long>(number), kChallengeWordDigits,
                static_cast<unsigned long long>(tag));
  return text;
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
  if (challengeSecret_.empty()) {
    std::string secret(kChallengeSecretBytes, '\0');
    SystemRandom(secret.data(), secret.size());
    challengeSecret_ = std::move(secret);
  }
  ForgetOldSlots(now);
  ChallengeSlot& slot = challengeSlots_[now];
  if (slot.issued < maxFormsPerSecond_) {
    const std::uint32_t number = slot.issued++;
    if (number / 64 >= slot.posted.size()) slot.posted.push_back(0);
    issued.challenge = ChallengeText(now, number, address);
  } else if (!slot.fullLogged) {
    slot.fullLogged = true;
    kel::logline("Httpd") << "More than " << maxFormsPerSecond_
                          << " login forms asked for in one second: the next ones of that second "
                             "offer only HTTPS";
  }
  issued.exponentHex = loginKey_.ExponentHex();
  issued.modulusHex = loginKey_.ModulusHex();
  issued.keyTime = keyTime_;
  return issued;
}

std::string AdminLoginState::Decipher(const std::string& keyTime, const std::string& auth,
                                      const std::string& address, std::string& password) {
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
  if (pieces.size() != 2) return "InvalidRequest";
  const std::string& posted = pieces[0];
  std::uint64_t issuedAt = 0, number = 0;
  if (posted.size() != kChallengeDigits ||
      !ParseDecimal(posted.substr(0, kChallengeTimeDigits), kChallengeTimeDigits, issuedAt) ||
      !ParseDecimal(posted.substr(kChallengeTimeDigits, kChallengeWordDigits), kChallengeWordDigits,
                    number))
    return "DataExpired";
  const auto issued = static_cast<std::int64_t>(issuedAt);
  kel::MutexLock lock(loginMutex_);
  if (challengeSecret_.empty()) return "DataExpired";
  // Compared in full whatever the first difference; a number past 64 bits reads back otherwise.
  const std::string expected = ChallengeText(issued, number, address);
  if (CRYPTO_memcmp(expected.data(), posted.data(), kChallengeDigits) != 0) return "DataExpired";
  // A challenge is good for one login, and only while it is young.
  const std::int64_t now = Now();
  ForgetOldSlots(now);
  if (issued + kChallengeSeconds < now || issued > now) return "DataExpired";
  const auto slot = challengeSlots_.find(issued);
  if (slot == challengeSlots_.end() || number >= slot->second.issued) return "DataExpired";
  std::uint64_t& word = slot->second.posted[number / 64];
  const std::uint64_t bit = std::uint64_t{1} << (number % 64);
  if ((word & bit) != 0) return "DataExpired";
  word |= bit;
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

bool AdminLoginState::MayLogRefusal(const std::string& address, std::uint64_t& untold) {
  kel::MutexLock lock(loginMutex_);
  untold = 0;
  const std::int64_t minute = kel::ClockNow(clock_) / 60;
  if (minute != refusalMinute_) {
    refusalMinute_ = minute;
    refusalLines_ = 0;
    refusalsLogged_.clear();
    untold = std::exchange(refusalsUntold_, 0);
  }
  // Only addresses that had a line are remembered: at most kMaxLoginLinesPerMinute of them.
  if (refusalLines_ < kMaxLoginLinesPerMinute) {
    int& lines = refusalsLogged_[address];
    if (lines < kMaxLoginLinesPerAddress) {
      ++lines;
      ++refusalLines_;
      return true;
    }
  }
  ++refusalsUntold_;
  return false;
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

void AdminLoginState::LoadKnownAddresses(const std::string& file) {
  std::unordered_map<std::string, KnownAddress> read;
  std::string text;
  if (kel::FileExists(file)) {
    std::ifstream in(file, std::ios::binary);
    text.resize(kMaxKnownFileBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad() || text.size() > kMaxKnownFileBytes) {
      kel::logline("Httpd") << "The known login addresses in " << file << " could not be read";
      text.clear();
    }
  }
  // Every line is read: a line's place in the file gives it no rank. A time still to come is
  // refused (it would never expire), one past kKnownAddressSeconds dropped; an address named
  // twice keeps its latest line, and past kMaxKnownAddresses the lowest level's least recent go
  // first, as they would have at the logins.
  const std::int64_t now = Now();
  std::size_t skipped = 0;
  for (const std::string& line : kel::Split(text, "\n")) {
    // "address level time", one address a line; no file, or an empty one, is no bad line.
    if (line.empty()) continue;
    const std::vector<std::string> fields = kel::Split(line, " ");
    std::uint64_t level = 0, last = 0;
    in_addr parsed{};
    if (fields.size() != 3 || inet_pton(AF_INET, fields[0].c_str(), &parsed) != 1 ||
        !ParseDecimal(fields[1], 1, level) || level > kLevelServer ||
        !ParseDecimal(fields[2], 18, last) || static_cast<std::int64_t>(last) > now) {
      ++skipped;
      continue;
    }
    const KnownAddress entry{static_cast<int>(level), static_cast<std::int64_t>(last)};
    if (entry.last + kKnownAddressSeconds < now) continue;
    auto [at, added] = read.emplace(fields[0], entry);
    if (!added && at->second.last < entry.last) at->second = entry;
  }
  if (read.size() > kMaxKnownAddresses) {
    std::vector<std::pair<std::string, KnownAddress>> ranked(read.begin(), read.end());
    std::nth_element(ranked.begin(), ranked.begin() + kMaxKnownAddresses, ranked.end(),
                     [](const auto& a, const auto& b) {
                       return std::tie(b.second.level, b.second.last) <
                              std::tie(a.second.level, a.second.last);
                     });
    ranked.resize(kMaxKnownAddresses);
    read = std::unordered_map<std::string, KnownAddress>(ranked.begin(), ranked.end());
  }
  if (skipped > 0)
    kel::logline("Httpd") << skipped << " bad lines skipped in the known login addresses of "
                          << file;
  kel::MutexLock fileLock(knownFileMutex_);
  kel::MutexLock lock(loginMutex_);
  known_ = std::move(read);
  knownFile_ = file;
}

void AdminLoginState::NoteSuccess(const std::string& address, int level) {
  kel::MutexLock fileLock(knownFileMutex_);
  std::string text, file;
  {
    kel::MutexLock lock(loginMutex_);
    const std::int64_t now = kel::ClockNow(clock_);
    std::erase_if(known_, [now](const auto& entry) {
      return entry.second.last + kKnownAddressSeconds < now;
    });
    if (known_.count(address) == 0 && known_.size() >= kMaxKnownAddresses) {
      known_.erase(std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.level, a.second.last) < std::tie(b.second.level, b.second.last);
      }));
    }
    KnownAddress& entry = known_[address];
    entry.level = std::max(entry.level, level);
    entry.last = now;
    for (const auto& [known, record] : known_)
      text += known + " " + std::to_string(record.level) + " " + std::to_string(record.last) + "\n";
    file = knownFile_;
  }
  if (!file.empty() && !kel::SafeWriteFile(file, text, kKnownFileMode))
    kel::logline("Httpd") << "The known login addresses could not be written to " << file;
}

int AdminLoginState::KnownLevel(const std::string& address) const {
  kel::MutexLock lock(loginMutex_);
  const auto found = known_.find(address);
  return found != known_.end() && found->second.last + kKnownAddressSeconds >= kel::ClockNow(clock_)
             ? found->second.level
             : -1;
}
