// The control protocol that joins client filters to their cluster controller: its wire texts,
// the challenge and the login proof, and the pure decisions of both sides on one received line
// (the controller's login and command phases, the client's greeting). Sockets, threads and the
// command registry belong to the client link and the command server that drive these.
// Pure functions; none throws for bad input (only std::bad_alloc).
#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bigint/descipher.h"
#include "cgp/dataset.h"
#include "kel/sock/socket.h"
#include "scan/message_info.h"

namespace control {

// Wire texts, byte for byte; peers of other builds compare some of them.
inline constexpr char kGreetingPrefix[] = "200 Tarnquill Control Server ready ";
inline constexpr char kLoginPrefix[] = "TCLIENT ";
inline constexpr char kLoginAccepted[] = "200 login OK, proceed";
inline constexpr char kLoginRefused[] = "515 shared secret error";
inline constexpr char kConnectionClosed[] = "200 Tarnquill Control connection closed";
inline constexpr char kLoginHelp[] = "200 Valid commands: USER, APOP, QUIT, HELP";
inline constexpr char kLoginNoCompression[] = "500 compression is no longer available";
inline constexpr char kLoginInvalid[] = "500 Invalid command";
inline constexpr char kCommandHelpPrefix[] = "200 Valid commands: QUIT, NOOP, HELP";
inline constexpr char kNoopDone[] = "200 OK";
inline constexpr char kNoCompression[] = "500 compression not available anymore";
inline constexpr char kUnknownCommand[] = "500 Unknown Command";
inline constexpr char kParameterRequired[] = "500 Syntax Error: Parameter Required";
inline constexpr char kSyntaxError[] = "500 Syntax Error In Parameter";
inline constexpr char kParameterTooLarge[] = "500 Syntax Error: Parameter Too Large";
// Sent in the clear, before any TLS, to a connection refused for want of a free place: the
// client reads it where its handshake expected the controller's, and logs it as the reason.
inline constexpr char kNoPlace[] = "500 Too many connections, try again later";
inline constexpr char kErrorCode[] = "500";
// A login reply that begins with this code lets the client in; any other refuses it.
inline constexpr char kSuccessCode[] = "200";

// A refused login proof costs the peer this long before its reply, so secrets cannot be
// guessed at line speed.
inline constexpr int kRefusalPauseMs = 2000;
// A connection must finish its whole login phase (the TLS handshake, the greeting and the login
// lines) this long after it was accepted, or it is closed without a reply: a connection that
// never logs in must not hold a session place for long.
inline constexpr int kLoginDeadlineMs = 10000;

// The link is TLS 1.3 keyed by the shared secret, so that each end proves the secret to the
// other before a line passes, and nothing travels in the clear. Both ends derive the key from
// the secret with a deliberately slow function: whoever records a handshake, or poses as a
// controller, can test guesses at the secret against it offline, and each guess must cost. The
// identity, salt and count are fixed for good: filters that differ in any of them cannot link.
inline constexpr char kLinkKeyIdentity[] = "tarnquill cluster link";
inline constexpr char kLinkKeySalt[] = "tarnquill cluster link key, version 1";
inline constexpr int kLinkKeyIterations = 600000;
inline constexpr std::size_t kLinkKeyBytes = 32;
// PBKDF2-HMAC-SHA256 of the secret; kept for the last few secrets asked, so a process derives
// it once.
kel::sock::PresharedKey LinkKey(const std::string& secret);

// "<" connection number "." seconds since 1970 "@" domain ">".
std::string MakeChallenge(std::uint32_t connection, std::int64_t time, const std::string& domain);
// The controller's first line (without its line end).
std::string GreetingLine(const std::string& challenge);
// From the first "<" of a greeting up to and including the first ">" after it; empty when
// either is missing.
std::string FindChallenge(const std::string& greeting);

// The login cipher of a shared secret: triple DES (or DES for very short texts) keyed by the
// concatenated number texts of the secret enciphered with the built-in cluster-login RSA key.
// Every filter of a cluster derives the same cipher from the same secret; kept for the last
// secret asked, so a process builds it once.
DESCipher ControllerLoginCipher(const std::string& secret);
// Base64 of the login cipher applied to the lower-case hex MD5 of challenge + secret.
std::string LoginResponse(const std::string& challenge, const std::string& secret);
// "TCLIENT " + LoginResponse: the client's login line (without its line end).
std::string LoginLine(const std::string& challenge, const std::string& secret);

// The controller's answer to one line of the login phase.
struct LoginAnswer {
  enum Outcome {
    kStay,     // reply, then read the next login line
    kRefused,  // pause kRefusalPauseMs, reply, then read the next login line
    kProceed,  // reply; the command phase begins
    kClose,    // reply, then close the connection
  };
  Outcome outcome;
  std::string reply;
};
// expected_line is LoginLine of the connection's challenge; the comparison ignores letter case
// and takes the same time wherever the lines differ.
LoginAnswer AnswerLoginLine(const std::string& line, const std::string& expected_line);

// One line of the command phase split at its first run of blanks.
struct CommandRequest {
  std::string word;
  std::string parameters;  // the rest of the line; empty when there is none
};
CommandRequest SplitCommandLine(const std::string& line);

// The connection-level commands of the command phase, matched on the whole word in any case.
enum class SessionCommand { kNone, kQuit, kHelp, kNoop, kZlib };
SessionCommand FindSessionCommand(const std::string& word);
// The HELP reply: the fixed commands, then each registered name in upper case, in ascending
// order of the lower-case names given.
std::string CommandHelpReply(const std::set<std::string>& lower_case_names);
// "500 Syntax Error: Wrong number of parameters (" + counts joined by " or " + " required)".
std::string WrongCountReply(const std::set<std::uint8_t>& counts);

// The parameter checks of a registered command with its allowed counts (never empty): the
// error reply, or the empty text with the parameters filled (none when the command allows 0
// and the line has no parameter text). A parameter text of more than max_nodes values is
// refused with kParameterTooLarge before it is built whole.
std::string CheckParameters(const CommandRequest& request, const std::set<std::uint8_t>& counts,
                            std::vector<cgp::DataSet>& parameters, std::size_t max_nodes);

// Bounds of a peer's text in the log: bytes of one line, and lines of one text. What is cut
// away is marked by kCutMark.
inline constexpr std::size_t kMaxPeerLogLine = 1024;
inline constexpr std::size_t kMaxPeerLogLines = 2000;
inline constexpr char kCutMark[] = "\xE2\x80\xA6";  // "…"

// A peer's text made fit for the log: each CR and LF becomes a line end, which the log prefixes
// as it does every inner line, so that no peer text can pass for an answer line on standard
// output; every other control byte shows as "\xNN"; each line is cut at kMaxPeerLogLine bytes
// and the text at kMaxPeerLogLines lines.
std::string LogSafeText(const std::string& text);
// The same for a text that goes into one line (an error message): line ends show as "\xNN"
// too, and the whole is cut at kMaxPeerLogLine bytes.
std::string OneLineSafeText(const std::string& text);
// A controller's log block (the "w" of its analysis and scoring) made fit for the client's log:
// as LogSafeText, and every line begins with the request placeholder "%i", so that each printed
// line carries the request's log prefix.
std::string PeerLogBlock(const std::string& block);

// ---- Parameter and reply forms that both sides share ----------------------------------------

// Token counts of CorpusUpdateValues and GetScore: token ";" count ";" token ";" count ... in
// order, counts signed decimal (0 when unreadable); a last token without its count is ignored.
std::vector<std::pair<std::string, std::int32_t>> ParseTokenCounts(const std::string& text);
// Referenced message identifiers of GetMessageInfo: pieces joined by ",", each the Base64 of a
// 48-bit value's 6 bytes, most significant first; a piece of any other length is skipped.
std::set<std::uint64_t> ParseReferencedIds(const std::string& text);
// The flags of a MessageInfo record that the "m" reply of GetMessageInfo carries, in its order
// (record flags 0 to 5, 7 to 19 and 21); the record's learn domain follows them.
inline constexpr bool MessageInfo::*kMessageInfoReplyFlags[] = {
    &MessageInfo::senderLocal,      &MessageInfo::senderScanned,
    &MessageInfo::senderRelayed,    &MessageInfo::reserved3,
    &MessageInfo::blacklisted,      &MessageInfo::whitelisted,
    &MessageInfo::recipientLocal,   &MessageInfo::recipientScanned,
    &MessageInfo::allLists,         &MessageInfo::allGroups,
    &MessageInfo::allForwarders,    &MessageInfo::recipientFilteredAccount,
    &MessageInfo::recipientRelayed, &MessageInfo::reserved14,
    &MessageInfo::claimsLocal,      &MessageInfo::learnMessage,
    &MessageInfo::learnGood,        &MessageInfo::learnSpam,
    &MessageInfo::learnAllowed,     &MessageInfo::noScan};
// The "m" array: each flag of kMessageInfoReplyFlags as "YES"/"NO", then the learn domain.
cgp::DataSet MessageInfoReply(const MessageInfo& info);

// ---- The request commands and their reply formats, shared by client and controller ----------

// Command words as the controller registers them and the client sends them.
inline constexpr char kAddToWhiteBlackList[] = "AddToWhiteBlackList";
inline constexpr char kCorpusUpdateValues[] = "CorpusUpdateValues";
inline constexpr char kExchangeDomains[] = "ExchangeDomains";
inline constexpr char kGetMessageInfo[] = "GetMessageInfo";
inline constexpr char kGetScore[] = "GetScore";
inline constexpr char kGetSettings[] = "GetSettings";
inline constexpr char kRouteAccount[] = "RouteAccount";
inline constexpr char kServerName[] = "ServerName";
inline constexpr char kStatisticsMessageComplete[] = "StatisticsMessageComplete";
inline constexpr char kStatisticsOcrComplete[] = "StatisticsOCRComplete";
inline constexpr char kStatisticsRegexFound[] = "StatisticsRegexFound";
inline constexpr char kStatisticsReportMail[] = "StatisticsReportMail";
inline constexpr char kStatisticsReportOutbound[] = "StatisticsReportOutbound";

// Keys of the dictionary replies.
inline constexpr char kReplySettings[] = "s";       // GetSettings: the settings values
inline constexpr char kReplySettingsTime[] = "st";  // GetSettings: their time
inline constexpr char kReplyTokenList[] = "t";      // GetSettings: token white list, case kept
inline constexpr char kReplyITokenList[] = "i";     // GetSettings: token white list, any case
inline constexpr char kReplyListsTime[] = "tt";     // GetSettings: the token lists' time
inline constexpr char kReplyDomains[] = "d";        // ExchangeDomains: domain -> aliases
inline constexpr char kReplyDomainsTime[] = "dt";   // GetSettings, ExchangeDomains
inline constexpr char kReplyMessageFlags[] = "m";   // GetMessageInfo: flags, then learn domain
inline constexpr char kReplyResult[] = "r";         // GetMessageInfo: recipients; GetScore: score
inline constexpr char kReplyLog[] = "w";            // GetMessageInfo, GetScore: the log block

// How many flags of kMessageInfoReplyFlags the "m" array carries before the learn domain. The
// invalid-local-headers and direct-reply flags do not travel.
inline constexpr std::size_t kMessageInfoWireFlags = std::size(kMessageInfoReplyFlags);

// Token counts as one text: token ";" count ";" token ";" count ..., counts in signed decimal.
template <class Counts>
std::string FormatTokenCounts(const Counts& counts) {
  std::string text;
  for (const auto& entry : counts) {
    text += entry.token;
    text += ';';
    text += std::to_string(entry.count);
    text += ';';
  }
  return text;
}

// A referenced-message hash as it travels: its low 48 bits as 6 bytes, most significant first,
// in standard Base64 (8 characters).
std::string EncodeReferencedId(std::uint64_t hash);

}  // namespace control
