// What the login of the administration decides alone and remembers between requests: whether a
// plain-HTTP login may stay on plain HTTP, the login key of this run (login_key.h) with its age,
// the one-time challenges that its forms carry, and the failed logins of each client address.
// One object, owned by the administration server; the login page, its post and the login gate
// read and change it.
//
// Failures: Issue throws kel::Exception when no key can be made; the rest never throws and
// answers a refusal's message key instead.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpd/httpd.h"
#include "httpd/login_gate.h"
#include "httpd/login_key.h"
#include "kel/clock.h"
#include "kel/mutex.h"

class Settings;

// The limits of a login, which the administration server shows as its own.
struct AdminLoginLimits {
  // The login key lives this long; a form of an older key answers "DataExpired".
  static constexpr std::int64_t kLoginKeySeconds = 86400;
  // A challenge is good for one login within this time.
  static constexpr std::int64_t kChallengeSeconds = 300;
  // A challenge needs no table while it is open: it carries its time, its number among the
  // forms of that second and a MAC of both and of the client address it was given to, under a
  // secret made for this run, so a flood of forms fetched from any number of addresses pushes no
  // form out. A posted one is remembered by one bit, in the slot of the second it was issued,
  // until that slot is kChallengeSeconds old, so that none logs in twice and no post, however
  // many others come, makes another form expire early: the memory is one bit per form issued in
  // the last kChallengeSeconds, and at most kMaxFormsPerSecond forms a second carry a challenge
  // (the next ones offer only HTTPS until the second is over).
  static constexpr std::uint32_t kMaxFormsPerSecond = 65536;
  // Longest posted "auth" text deciphered, and longest block in it. The browser sends one block
  // of the modulus's hexadecimal digits and a blank per kLoginTextBytes bytes of "challenge
  // password" (six blocks for the longest name and password); each block costs a private-key
  // operation, so nothing longer is read.
  static constexpr std::size_t kMaxAuthLength = 4096;
  static constexpr std::size_t kMaxAuthBlockLength = 2 * kLoginKeyBytes;
  // An address's failures are forgotten kLoginFailureMemorySeconds after its last one; at most
  // kMaxLoginFailureAddresses addresses are remembered (the least recent go first).
  static constexpr std::int64_t kLoginFailureMemorySeconds = 600;
  static constexpr std::size_t kMaxLoginFailureAddresses =
      AdminLoginGate::kMaxLoginFailureAddresses;

  // Addresses that logged in are known for kKnownAddressSeconds after their latest login (their
  // login posts go first, login_gate.h), kept in the file kKnownAddressesFile of the data folder
  // across restarts; at most kMaxKnownAddresses (the lowest level's least recent goes first, so
  // an administrator's address is pushed out only by other administrators' logins).
  static constexpr std::int64_t kKnownAddressSeconds = 14 * 86400;
  static constexpr std::size_t kMaxKnownAddresses = 1024;
  static constexpr char kKnownAddressesFile[] = "tarnquill.logins";

  // While the mail server refuses the filter's own CLI account, a login post takes that finding
  // for kOwnAccountRecheckSeconds (with the same configured values) instead of logging the
  // account in again: a flood of posts then costs the mail server one login of the account in
  // that time, not one a post. The command line's "login-recheck-seconds" sets it for tests.
  static constexpr std::int64_t kOwnAccountRecheckSeconds = 5;

  // Longest account name and password a login takes.
  static constexpr std::size_t kMaxLoginNameLength = 256;
  static constexpr std::size_t kMaxPasswordLength = 1024;
  // Login checks handed to the workers at once (login_gate.h).
  static constexpr int kMaxLoginChecksAtOnce = AdminLoginGate::kMaxLoginChecksAtOnce;
};

class AdminLoginState : public AdminLoginLimits {
 public:
  using Pause = AdminLoginGate::Pause;

  // Whether a plain-HTTP login (its page or its post) may stay on plain HTTP: from a browser on
  // the filter's own host (a loopback address) unless "httpautoredirect" is YES, from every host
  // when it is NEVER, and whenever the server offers no HTTPS to send it to. Otherwise location
  // is the login on the same host and port over HTTPS ("https://" + the request's Host +
  // "/login"), or empty when the request names no host that may stand in a URL.
  struct PlainLogin {
    bool allowed = false;
    std::string location;
  };
  static PlainLogin JudgePlainLogin(const Settings& settings, bool servesHttps,
                                    const kel::HTTPd::Variables& variables);
  // An IPv4 address of 127.0.0.0/8.
  static bool IsLoopbackAddress(const std::string& text);

  // Tests give their own clock and pause; by default the system's clock and a sleep.
  void SetClock(kel::Clock clock);
  void SetPause(Pause pause);
  std::int64_t Now() const;

  // What a login form carries: the public half of the key, the key's time and a new challenge
  // (decimal digits: see kChallengeSeconds).
  struct Challenge {
    std::string exponentHex, modulusHex;
    std::int64_t keyTime = 0;
    std::string challenge;
  };
  // Makes a new key when there is none or it is older than kLoginKeySeconds, and issues a
  // challenge to the client address; past kMaxFormsPerSecond in this second, challenge is empty
  // (the first such form of the second is logged).
  Challenge Issue(const std::string& address);
  // Tests set a smaller bound than kMaxFormsPerSecond (at least 1).
  void SetFormsPerSecondLimit(std::uint32_t maxForms);
  // The password of a plain-HTTP login from address: "auth" deciphered with the key that the
  // form's "pk_time" names, checked against the challenge it answers (issued to that address,
  // young, never posted before; it is used up). "" with password set, or the refusal's message
  // key.
  std::string Decipher(const std::string& keyTime, const std::string& auth,
                       const std::string& address, std::string& password);

  // Counts a failed login of the address.
  void NoteFailure(const std::string& address);
  // Whether a line about a refused login of the address may be written: at most
  // kMaxLoginLinesPerAddress for an address in a minute of the login clock and
  // kMaxLoginLinesPerMinute in all, so that a flood of posts from any number of addresses writes
  // a few lines rather than one each. untold is set to the refusals left unlogged since the last
  // such line when the minute changes, 0 otherwise.
  static constexpr int kMaxLoginLinesPerAddress = 10;
  static constexpr int kMaxLoginLinesPerMinute = 100;
  bool MayLogRefusal(const std::string& address, std::uint64_t& untold);
  // Reads the known addresses from file (a missing or bad file reads as none, the bad one
  // logged), which NoteSuccess writes from then on (a temporary file renamed over it).
  void LoadKnownAddresses(const std::string& file);
  // Remembers that the address logged in at that level, and writes the file.
  void NoteSuccess(const std::string& address, int level);
  // Whether the address logged in within kKnownAddressSeconds, and the highest level it logged
  // in with since (-1 when it is not known).
  bool IsKnownAddress(const std::string& address) const { return KnownLevel(address) >= 0; }
  int KnownLevel(const std::string& address) const;
  // The failed logins of the address still remembered, and the pause that tests give.
  int Failures(const std::string& address, Pause& pause) const;

  // The filter's own account as found refused (`why` says how) with the configured values that
  // values names; whether that finding is younger than the recheck time, with its `why`.
  // Another values text, or an older finding, is no finding.
  void NoteOwnRefusal(const std::string& values, const std::string& why);
  bool RecentOwnRefusal(const std::string& values, std::string& why) const;
  void ForgetOwnRefusal();
  // Tests set another recheck time than kOwnAccountRecheckSeconds (0: every post checks).
  void SetOwnAccountRecheck(std::int64_t seconds);

  // Whether the address is in one of the networks of "httptrustednetworks" (from where the
  // administration is used: their addresses go ahead of every other in the login gate,
  // login_gate.h), read again when the text changes; an entry that is no network is logged then
  // and trusts nobody.
  bool IsTrustedAddress(const Settings& settings, const std::string& address);
  // The networks of such a text (entries separated by blanks, commas or semicolons, each an IPv4
  // address or address/bits), as (network, mask) in host order; the entries that are none in
  // skipped. At most kMaxTrustedNetworks are read.
  static constexpr std::size_t kMaxTrustedNetworks = 256;
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> ParseNetworks(
      const std::string& text, std::vector<std::string>& skipped);

  // A decimal number of at most maxDigits digits and nothing else.
  static bool ParseDecimal(const std::string& text, std::size_t maxDigits, std::uint64_t& value);

 private:
  // Lock order: knownFileMutex_ (below), then loginMutex_. loginMutex_ comes after the login
  // gate's lock (the gate asks Failures and IsKnownAddress under its own) and is a leaf
  // otherwise. It guards every member below but knownFileMutex_; a key is made, a text is
  // deciphered and the file is read and written outside it.
  mutable kel::MutexInterface loginMutex_;
  std::int64_t keyTime_ = 0;  // when the login key was made; 0: not yet
  LoginKey loginKey_;         // made on first use, never stored
  // The secret of the challenges' MACs; made with the first key, never stored.
  std::string challengeSecret_;
  // The challenges issued in each second still young (the oldest first): how many, and a bit
  // for each that was posted.
  struct ChallengeSlot {
    std::uint32_t issued = 0;
    bool fullLogged = false;  // the form past kMaxFormsPerSecond was logged
    std::vector<std::uint64_t> posted;
  };
  std::map<std::int64_t, ChallengeSlot> challengeSlots_;
  std::uint32_t maxFormsPerSecond_ = kMaxFormsPerSecond;
  // Forgets the slots older than kChallengeSeconds; the lock is held.
  void ForgetOldSlots(std::int64_t now);
  // The lines about refused logins written in the current minute of the login clock, in all and
  // by the address they named, and the refusals not logged since the last line.
  std::int64_t refusalMinute_ = 0;
  int refusalLines_ = 0;
  std::unordered_map<std::string, int> refusalsLogged_;
  std::uint64_t refusalsUntold_ = 0;
  // The digits of a challenge issued at that time with that number to address; the lock is held.
  std::string ChallengeText(std::int64_t issued, std::uint64_t number,
                            const std::string& address) const;
  struct LoginFailures {
    int count = 0;
    std::int64_t last = 0;  // time of the latest failure
  };
  std::unordered_map<std::string, LoginFailures> loginFailures_;  // by client address
  struct KnownAddress {
    int level = 0;
    std::int64_t last = 0;  // time of the latest login
  };
  std::unordered_map<std::string, KnownAddress> known_;  // by client address
  std::string knownFile_;                                // "": not kept
  // Taken before loginMutex_ by whoever writes the file, so that the last text made is the last
  // one written.
  kel::MutexInterface knownFileMutex_;
  // The latest refusal of the filter's own account: the values it was found with, when, and
  // why (empty values: none).
  std::string ownRefusedValues_;
  std::int64_t ownRefusedAt_ = 0;
  std::string ownRefusedWhy_;
  std::int64_t ownRecheckSeconds_ = kOwnAccountRecheckSeconds;
  // The trusted networks as last read, and their text.
  std::string trustedText_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> trusted_;  // (network, mask), host order
  kel::Clock clock_;
  Pause pause_;
};
