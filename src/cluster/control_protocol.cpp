// Wire texts, challenge, login proof and the per-line decisions of the control protocol.
#include "cluster/control_protocol.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <optional>

#include "bigint/builtin_keys.h"
#include "bigint/md5.h"
#include "bigint/rsa.h"
#include "kel/codecs.h"
#include "kel/safe_text.h"
#include "kel/strings.h"

namespace control {
namespace {

constexpr char kBlank = ' ';

// Equality ignoring letter case whose time depends on the lengths only, not on where the texts
// differ: the expected line is derived from the secret.
bool EqualsNoCaseConstantTime(const std::string& a, const std::string& b) {
  // Starts at 1 when the lengths differ, so a line that is only a prefix of the other never
  // passes; the loop then runs over the shorter length with no early exit, so the time depends on
  // the lengths alone.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // Each position ORs in the XOR of both lower-cased bytes, so one differing byte anywhere leaves
  // differ nonzero; "tclient AB" and "TCLIENT ab" give 0.
  for (std::size_t i = 0; i < n; ++i)
    differ |= static_cast<unsigned char>(kel::ToLowerChar(a[i]) ^ kel::ToLowerChar(b[i]));
  return differ == 0;
}

// The placeholder that the scan replaces by a request's log prefix.
constexpr char kRequestPlaceholder[] = "%i";

// The lines of a peer's text, split at CR and LF, each made fit for one log line; at most
// kMaxPeerLogLines, the last one marked when more were dropped.
std::vector<std::string> SafeLines(const std::string& text) {
  // Splits at each CR or LF separately, so "a\r\nb" gives "a", "" and "b", and a text ending in a
  // line end gives a last empty line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n", start);
    lines.push_back(
        OneLineSafeText(text.substr(start, end == std::string::npos ? end : end - start)));
    if (end == std::string::npos) return lines;
    // The cut mark is added only when the limit is reached and more text follows; a text of
    // exactly kMaxPeerLogLines lines without a final line end returns above, unmarked.
    if (lines.size() == kMaxPeerLogLines) {
      lines.back() += kCutMark;
      return lines;
    }
    start = end + 1;
  }
}

// The derived link keys by secret; a few at most.
struct KeptLinkKeys {
  std::mutex mutex;
  std::map<std::string, std::string> keys;
};
KeptLinkKeys& LinkKeys() {
  // Allocated once and never destroyed, so lookups made during static destruction still find the
  // object.
  static auto* kept = new KeptLinkKeys();
  return *kept;
}

void KeepKey(KeptLinkKeys& kept, const std::string& secret, const std::string& key) {
  constexpr std::size_t kKept = 8;
  std::lock_guard<std::mutex> lock(kept.mutex);
  // A full cache is emptied as a whole rather than losing one entry, so it never holds more than
  // eight secrets.
  if (kept.keys.size() >= kKept) kept.keys.clear();
  kept.keys[secret] = key;
}

}  // namespace

// Stores a key obtained elsewhere so that LinkKey returns it for this secret without running the
// derivation.
void KeepLinkKey(const std::string& secret, const std::string& key) {
  KeepKey(LinkKeys(), secret, key);
}

// The cache is searched under the lock, but the slow derivation runs outside it, so two threads
// asking for a new secret at once may both derive it and store the same key.
kel::sock::PresharedKey LinkKey(const std::string& secret) {
  KeptLinkKeys& kept = LinkKeys();
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    const auto found = kept.keys.find(secret);
    if (found != kept.keys.end()) return {kLinkKeyIdentity, found->second};
  }
  std::string key(kLinkKeyBytes, '\0');
  const std::string salt = kLinkKeySalt;
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kLinkKeyIterations, EVP_sha256(),
                        static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    // A failed derivation is not cached, so the next call for the same secret tries again.
    return {kLinkKeyIdentity, std::string()};  // an empty key never completes a handshake
  }
  KeepKey(kept, secret, key);
  return {kLinkKeyIdentity, key};
}

std::string MakeChallenge(std::uint32_t connection, std::int64_t time, const std::string& domain) {
  return "<" + std::to_string(connection) + "." + std::to_string(time) + "@" + domain + ">";
}

std::string GreetingLine(const std::string& challenge) { return kGreetingPrefix + challenge; }

std::string FindChallenge(const std::string& greeting) {
  const std::size_t open = greeting.find('<');
  if (open == std::string::npos) return std::string();
  // The search for ">" starts at "<", so a ">" before it is ignored: "x> <a> <b>" gives "<a>".
  const std::size_t close = greeting.find('>', open);
  if (close == std::string::npos) return std::string();
  return greeting.substr(open, close - open + 1);
}

// Only the most recent secret is kept; asking for a second secret replaces it, and each call
// returns its own copy of the cipher.
DESCipher ControllerLoginCipher(const std::string& secret) {
  static std::mutex mutex;
  static std::optional<std::pair<std::string, DESCipher>> last;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (last && last->first == secret) return last->second;
  }
  std::string phrase;
  const RSAKey key(builtin_keys::kClusterLoginKey, builtin_keys::kClusterLoginBlockExponent);
  // The RSA result is a sequence of number texts; their concatenation is the passphrase of the DES
  // cipher.
  for (const std::string& number : key.Encrypt(secret)) phrase += number;
  DESCipher cipher(phrase);
  std::lock_guard<std::mutex> lock(mutex);
  last.emplace(secret, cipher);
  return cipher;
}

std::string LoginResponse(const std::string& challenge, const std::string& secret) {
  MD5 digest;
  // Challenge first, then secret: the digest differs per connection because the challenge carries
  // the connection number and time.
  digest.UpdateString(challenge);
  digest.UpdateString(secret);
  const std::string hex = MD5ToHex(digest.Finalize());
  return kel::Base64Encode(ControllerLoginCipher(secret).Encrypt(hex), false);
}

std::string LoginLine(const std::string& challenge, const std::string& secret) {
  return kLoginPrefix + LoginResponse(challenge, secret);
}

LoginAnswer AnswerLoginLine(const std::string& line, const std::string& expected_line) {
  // QUIT is checked before anything else and by prefix, so "QUITX" closes too; a line with the
  // login prefix that does not match is refused rather than called invalid, which makes the
  // session pause.
  if (kel::StartsWithNoCase(line, "QUIT")) return {LoginAnswer::kClose, kConnectionClosed};
  if (kel::StartsWithNoCase(line, kLoginPrefix)) {
    // The whole line is compared, prefix included, so the prefix's case does not matter either.
    if (EqualsNoCaseConstantTime(line, expected_line))
      return {LoginAnswer::kProceed, kLoginAccepted};
    return {LoginAnswer::kRefused, kLoginRefused};
  }
  // ZLIB must match as a whole word, while HELP only has to begin the line.
  if (kel::EqualsNoCase(line, "ZLIB")) return {LoginAnswer::kStay, kLoginNoCompression};
  if (kel::StartsWithNoCase(line, "HELP")) return {LoginAnswer::kStay, kLoginHelp};
  return {LoginAnswer::kStay, kLoginInvalid};
}

CommandRequest SplitCommandLine(const std::string& line) {
  const std::size_t blank = line.find(kBlank);
  if (blank == std::string::npos) return {line, std::string()};
  // Skips the whole run of blanks (only spaces, not tabs): "GetScore   x" gives word "GetScore"
  // and parameters "x"; "NOOP  " finds no further text, so rest is the line's end and the
  // parameters are empty.
  std::size_t rest = line.find_first_not_of(kBlank, blank);
  if (rest == std::string::npos) rest = line.size();
  return {line.substr(0, blank), line.substr(rest)};
}

SessionCommand FindSessionCommand(const std::string& word) {
  if (kel::EqualsNoCase(word, "QUIT")) return SessionCommand::kQuit;
  if (kel::EqualsNoCase(word, "HELP")) return SessionCommand::kHelp;
  if (kel::EqualsNoCase(word, "NOOP")) return SessionCommand::kNoop;
  if (kel::EqualsNoCase(word, "ZLIB")) return SessionCommand::kZlib;
  return SessionCommand::kNone;
}

std::string CommandHelpReply(const std::set<std::string>& lower_case_names) {
  std::string reply = kCommandHelpPrefix;
  // The set is ordered, so the upper-cased names follow in ascending order of their lower-case
  // form, each after ", ".
  for (const std::string& name : lower_case_names) reply += ", " + kel::ToUpperCopy(name);
  return reply;
}

std::string WrongCountReply(const std::set<std::uint8_t>& counts) {
  return "500 Syntax Error: Wrong number of parameters (" + kel::Join(" or ", counts) +
         " required)";
}

std::string CheckParameters(const CommandRequest& request, const std::set<std::uint8_t>& counts,
                            std::vector<cgp::DataSet>& parameters, std::size_t max_nodes) {
  parameters.clear();
  // The set is ascending, so its first element is the smallest allowed count; a missing parameter
  // text passes only when 0 is allowed.
  const std::uint8_t smallest = counts.empty() ? 0 : *counts.begin();
  if (request.parameters.empty()) return smallest > 0 ? kParameterRequired : "";
  bool too_large = false;
  const cgp::DataSet value =
      cgp::DataSet::FromStringBounded(request.parameters, max_nodes, too_large);
  // The size bound is reported before any syntax error, since the parse stops early once max_nodes
  // is exceeded.
  if (too_large) return kParameterTooLarge;
  if (value.Get() == nullptr || value->type == cgp::DataSet::EMPTY) return kSyntaxError;
  const bool array = value->type == cgp::DataSet::ARRAY;
  // A value that is not an array counts as zero parameters: it is accepted only when 0 is allowed,
  // and parameters stay empty.
  const std::size_t count = array ? value->array.size() : 0;
  // The 0xFF test comes before the narrowing cast, so an array of 256 values cannot wrap to a
  // count of 0.
  if (count > 0xFF || counts.count(static_cast<std::uint8_t>(count)) == 0)
    return WrongCountReply(counts);
  if (array) parameters = value->array;
  return std::string();
}

std::string LogSafeText(const std::string& text) { return kel::Join("\n", SafeLines(text)); }

std::string OneLineSafeText(const std::string& text) {
  kel::SafeTextForm form;
  form.keepTab = true;
  form.maxWritten = kMaxPeerLogLine;
  return kel::SafeText(text, form);
}

std::string PeerLogBlock(const std::string& block) {
  std::string out;
  // An empty block yields no line at all rather than one lone placeholder.
  if (block.empty()) return out;
  for (std::string& line : SafeLines(block)) {
    if (!out.empty()) out += '\n';
    // A line that already starts with the placeholder is kept as it is; every other line gets "%i
    // " in front.
    if (!line.starts_with(kRequestPlaceholder)) out += std::string(kRequestPlaceholder) + " ";
    out += line;
  }
  return out;
}

std::vector<std::pair<std::string, std::int32_t>> ParseTokenCounts(const std::string& text) {
  std::vector<std::pair<std::string, std::int32_t>> counts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t token_end = text.find(';', start);
    // "a;1;b;-2;c" gives (a,1) and (b,-2); the trailing "c" is dropped. The last count needs no
    // closing ";": "a;5" gives (a,5).
    if (token_end == std::string::npos) break;  // a token without its count
    std::size_t count_end = text.find(';', token_end + 1);
    if (count_end == std::string::npos) count_end = text.size();
    counts.emplace_back(
        text.substr(start, token_end - start),
        kel::FromString<std::int32_t>(text.substr(token_end + 1, count_end - token_end - 1)));
    start = count_end + 1;
  }
  return counts;
}

std::set<std::uint64_t> ParseReferencedIds(const std::string& text) {
  constexpr std::size_t kIdBytes = 6;
  std::set<std::uint64_t> ids;
  for (const std::string& piece : kel::Split(text, ",")) {
    const std::string bytes = kel::Base64Decode(piece);
    if (bytes.size() != kIdBytes) continue;
    std::uint64_t id = 0;
    // Bytes are taken most significant first: 00 00 00 00 01 02 gives 258. Equal identifiers
    // collapse into one set entry.
    for (unsigned char byte : bytes) id = (id << 8) | byte;
    ids.insert(id);
  }
  return ids;
}

cgp::DataSet MessageInfoReply(const MessageInfo& info) {
  cgp::DataSet flags(cgp::DataSet::ARRAY);
  for (bool MessageInfo::*flag : kMessageInfoReplyFlags) flags->array.emplace_back(info.*flag);
  // The learn domain follows the flags, so the array holds kMessageInfoWireFlags + 1 elements.
  flags->array.emplace_back(info.learnDomain);
  return flags;
}

std::string EncodeReferencedId(std::uint64_t hash) {
  std::string bytes(6, '\0');
  // Fills the bytes from the last index backward, taking the low byte each time; bits above 48 are
  // dropped, so hashes that differ only there encode alike, and ParseReferencedIds reads back
  // exactly the low 48 bits.
  for (int i = 5; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(hash & 0xff);
    hash >>= 8;
  }
  return kel::Base64Encode(bytes);
}

}  // namespace control
