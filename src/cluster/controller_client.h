// The client side of a cluster: the one link of a client filter to its controller, and the
// requests that travel over it. A request sends one line and reads one reply line, a value of
// the data syntax. Every failure reaches the caller as ControllerException (kel/exception.h):
// an unreachable or refusing controller, a reply that is not the expected value (after one
// logged retry), a controller that stays silent, a connection that keeps breaking.
//
// Adding a request: a static member that calls Exchange with its command word, a builder of
// its parameter array (or none for a bare word) and a handler that reads the parsed reply;
// the handler throws UnexpectedReply for a value it cannot use. Both run outside the client
// lock and may run again when the exchange reconnects and resends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cgp/address.h"
#include "cgp/dataset.h"
#include "kel/exception.h"

class ListDatabase;
class Settings;
class TokenMap;
struct EnvelopeInputs;
struct MessageInfo;
struct ScoringInput;

// A connect attempt, and then each line read (greeting, login reply, request reply), fails
// after this long: a silent controller fails the request instead of stalling the mail.
inline constexpr int kControllerConnectTimeoutMs = 10000;
inline constexpr int kControllerReplyTimeoutMs = 30000;
// Connects follow each other by at least this long, so a controller that keeps dropping the
// link is never hammered and the client never spins.
inline constexpr int kControllerReconnectPauseMs = 1000;
// Connection losses one request survives (each followed by a reconnect and a resend) before it
// fails: a controller that logs in and then drops every request must not hold a message for ever.
inline constexpr int kControllerMaxResends = 5;
// Longest line accepted from the controller; a settings reply carries the whole settings.
inline constexpr std::size_t kControllerMaxLine = std::size_t{16} << 20;
// Most values (nodes of the data syntax) one reply may hold, by what the request expects: a
// value costs some hundred bytes once parsed, so the reply line's bound alone would let a
// controller's "(),(),..." take gigabytes. The settings (with thousands of downloaded rules) and
// the domain alias table of a large server fit; every other reply is a few dozen values.
inline constexpr std::size_t kSettingsReplyNodes = std::size_t{1} << 18;
inline constexpr std::size_t kDomainsReplyNodes = std::size_t{1} << 17;
inline constexpr std::size_t kSmallReplyNodes = 256;

struct ControllerLimits {
  int connect_timeout_ms = kControllerConnectTimeoutMs;
  int reply_timeout_ms = kControllerReplyTimeoutMs;
  int reconnect_pause_ms = kControllerReconnectPauseMs;
  int max_resends = kControllerMaxResends;
  std::size_t max_line = kControllerMaxLine;
};

class ControllerClient {
 public:
  // Opens a new connection to the controller of the command line (address, port, secret) and
  // logs in. Throws ControllerException "Unable to connect to Tarnquill controller: " + cause.
  static void Connect();

  // Parameters of a request: the value printed after the command word and one blank. An empty
  // builder sends the bare command word.
  using Parameters = std::function<cgp::DataSet()>;
  // Takes the parsed reply (never the empty value).
  using ReplyHandler = std::function<void(const cgp::DataSet& reply)>;
  // The one request exchange: builds the line, sends it and reads the reply under the client
  // lock, hands the value to the handler. A lost connection reconnects and resends; a reply
  // that is no value, or that the handler refuses with ControllerException, is logged and tried
  // once more after a reconnect. Throws ControllerException; other exceptions of the builder or
  // the handler pass unchanged (the link is closed first).
  // A reply of more than max_nodes values counts as one the client cannot use.
  static void Exchange(const std::string& command, const Parameters& parameters,
                       const ReplyHandler& handle, std::size_t max_nodes = kSmallReplyNodes);
  // The error for a reply that parsed but is not what the request expects.
  static ControllerException UnexpectedReply(const std::string& command, const cgp::DataSet& reply);

  // ---- The requests (client_requests.cpp); each throws ControllerException --------------------

  // Replaces the address by the controller's routing of it to its real account.
  static void RouteAccount(cgp::Address& address);
  // The controller's main domain name.
  static std::string ServerName();

  // Sends the settings and lists times last received. New token white lists replace the copies
  // that lists holds (with no lists they are dropped); when the controller's or the local domain
  // tables changed (never with skip_domain_check) the domain aliases are exchanged; new settings
  // values replace the settings' own values (Settings::TakeControllerValues, which takes the
  // settings' writer lock) and the answer is true. Runs without the writer lock, under the
  // settings' lock of the controller's requests (Settings::Load).
  static bool GetSettings(Settings& settings, ListDatabase* lists, bool skip_domain_check);
  // Sends the local domain alias table and merges the controller's, then rebuilds the filtered
  // lists of the settings. Only GetSettings calls it.
  static void ExchangeDomains(Settings& settings);
  // The controller's envelope analysis: the record's travelling flags, learn domain and
  // recipients, and the log block. The other fields keep the caller's values.
  static void GetMessageInfo(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log);
  // The controller's token score and the log block of its scoring.
  static double GetScore(const ScoringInput& input, std::string& log);
  // The automatic white (good) or black (spam) list update of a learned message.
  static void AddToWhiteBlackList(bool spam, bool scanned, const std::vector<std::string>& owners,
                                  const cgp::Address& sender, const cgp::Address& from,
                                  const cgp::Address& header_sender, const cgp::Address& list_id);
  // A learned message's token counts for the controller's Spam (spam) or Good set.
  static void CorpusUpdateValues(bool spam, const TokenMap& tokens);
  // The statistics of one finished message: score in hundredths (negative: not scanned),
  // recipients, size in bytes, clock milliseconds, source IP (empty: not counted per source).
  static void StatisticsMessageComplete(int score, const std::set<cgp::Address>& recipients,
                                        std::uint32_t size, std::uint32_t milliseconds,
                                        const std::string& source_ip);
  static void StatisticsOCRComplete(int score, std::uint32_t milliseconds);
  static void StatisticsRegexFound(const std::set<std::string>& names);
  // type: SStatistics::ReportCount (0 false positive ... 4 direct reply).
  static void StatisticsReportMail(int type);
  static void StatisticsReportOutbound(const std::string& account, int recipients, double score);

  // The controller's times as last received, sent back with the next GetSettings: the settings
  // ("st"), the token lists ("tt"), the domain tables ("dt" of ExchangeDomains) and the local
  // domain tables' time at the last exchange. 0 at start; guarded by the settings' lock of the
  // controller's requests, which Settings::Load holds while it asks.
  static std::int64_t SettingsTime;
  static std::int64_t ListsTime;
  static std::int64_t DomainsTime;
  static std::int64_t SentDomainsTime;

  // Makes the lower layers ask this client in client mode: the mail-server integration
  // (cgp/controller_link.h), the application core (core/controller_requests.h) and the
  // statistics (stats/statistics_link.h). New token white lists go to the list database that
  // lists answers, asked at each answer (null: none yet).
  static void Install(std::function<ListDatabase*()> lists);

  // The bounds in force; tests shorten them.
  static void SetLimits(const ControllerLimits& limits);
  static ControllerLimits GetLimits();
};

// Parses one reply line; the empty value (an empty line, an error line, anything that does not
// parse) throws ControllerException: command + ": " + the line trimmed of blanks, tabs, CR and
// LF (its control bytes escaped, cut to a log line's length), or "(empty string)". A line of
// more than max_nodes values throws command + ": answer larger than " + max_nodes + " values".
cgp::DataSet ParseControllerReply(const std::string& command, const std::string& line,
                                  std::size_t max_nodes = kSmallReplyNodes);

// A controller's text made fit for one log line: backslash, double quote and tab escaped, CR
// dropped, each run of line ends shown as one "\e".
std::string EscapeControllerMessage(const std::string& message);
