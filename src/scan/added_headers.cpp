// The added headers and the attachment rule (scan/added_headers.h).
#include "scan/added_headers.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bigint/descipher.h"
#include "cgp/core_values.h"
#include "cgp/escape.h"
#include "core/applied_settings.h"
#include "core/controller_requests.h"
#include "core/data_stores.h"
#include "core/program.h"
#include "core/score.h"
#include "core/settings_snapshot.h"
#include "kel/log.h"
#include "kel/safe_text.h"
#include "kel/strings.h"
#include "parser/html_text_reader.h"
#include "parser/mailbox.h"
#include "parser/orig_recipients.h"
#include "scan/rules.h"
#include "scan/scanner.h"
#include "stats/statistics.h"

namespace {

void ReportRegexMatches(SStatistics& statistics, const std::set<std::string>& names) {
  if (ClientMode) {
    ControllerStatisticsRegexFound(names);
  } else {
    statistics.RecordRegexMatches(names);
  }
}

// What the added headers keep on their thread from one message to the next, made together once
// a thread: the memos below and the buffer of AddHeader's lower-case names.
struct HeaderRooms {
  // LocalAccountsText's.
  struct AccountsMemo {
    bool made = false;
    std::vector<cgp::Address> local;
    std::string text;
  } accounts;
  // MemoOrigRecipientsValue's.
  struct ValueMemo {
    std::uint64_t cipher = 0;
    std::string plain;
    std::string value;
    // What OrigRecipientsValueInto writes its steps in.
    std::string scratch;
  } recipients;
  std::string key;
};

HeaderRooms& KeptHeaderRooms() {
  thread_local HeaderRooms rooms;
  return rooms;
}

// FormatOrigRecipients of the local ones of recipients already resolved to their real accounts
// (LocalRecipients' pairs), remembering the last text made on this thread: most messages go to
// the same few recipients. The text depends only on which accounts are local, in their order.
const std::string& LocalAccountsText(const std::set<cgp::Address>& accounts) {
  HeaderRooms::AccountsMemo& memo = KeptHeaderRooms().accounts;
  std::size_t same = 0;  // leading local accounts that match the memo's
  bool differs = !memo.made;
  for (const cgp::Address& account : accounts) {
    if (!account.IsLocal()) continue;
    if (same < memo.local.size() && memo.local[same] == account) {
      ++same;
    } else {
      differs = true;
      break;
    }
  }
  if (!differs && same == memo.local.size()) return memo.text;
  std::set<std::pair<std::string, std::string>> pairs;
  memo.local.clear();
  for (const cgp::Address& account : accounts) {
    if (!account.IsLocal()) continue;
    pairs.emplace(account.domain, account.user);
    memo.local.push_back(account);
  }
  memo.text = FormatOrigRecipients(pairs);
  memo.made = true;
  return memo.text;
}

// A folded value as the message reader keeps it once read back: each line end and the blanks
// after it become one blank.
std::string Unfolded(const std::string& value) {
  std::string text;
  text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\n') {
      text += value[i];
      continue;
    }
    text += ' ';
    while (i + 1 < value.size() && (value[i + 1] == ' ' || value[i + 1] == '\t')) ++i;
  }
  return text;
}

// OrigRecipientsValue, remembering the last value made on this thread: most messages go to the
// same few recipients, and a cipher (made once per key, never changed) enciphers the same text
// the same way.
const std::string& MemoOrigRecipientsValue(const DESCipher& cipher, const std::string& plain) {
  HeaderRooms::ValueMemo& memo = KeptHeaderRooms().recipients;
  if (memo.cipher != cipher.Serial() || memo.plain != plain) {
    OrigRecipientsValueInto(cipher, plain, memo.value, memo.scratch);
    memo.plain = plain;
    memo.cipher = cipher.Serial();
  }
  return memo.value;
}

// A header the filter adds to every scanned message: its name, and the name lower-cased as the
// reader keys the message's headers, both made once.
struct HeaderName {
  explicit HeaderName(const char* text) : name(text), key(kel::ToLowerCopy(name)) {}
  const std::string name;
  const std::string key;
};

// The headers every scanned message is given, made together once, when the program is loaded:
// no message makes them or checks that they are made.
struct AddedHeaderNames {
  HeaderName diagnostic{kDiagnosticHeader};
  HeaderName orig_return_path{kOrigReturnPathHeader};
  HeaderName orig_recipients{kOrigRecipientsHeader};
  HeaderName score{kScoreHeader};
  HeaderName scanned_with{kScannedWithHeader};
  std::string scanned_with_text =
      "Scanned with Dorvalune Tarnquill " + std::string(kProgramVersion);
};

// Its parts are constants of the program and lower-case through a table made while the program
// is compiled: nothing it reads is made at load time.
const AddedHeaderNames kAddedHeaderNames;

// Adds a line whose value is already safe (the filter's own folded value, or a value that went
// through SafeHeaderValue), unless the message carries the header with that value. key is the
// name lower-cased.
void AddSafeHeader(const AppliedSettings& settings, int seq, const Parser::Mailbox& message,
                   cgp::ExtFilter::Result& result, const std::string& name, const std::string& key,
                   const std::string& value) {
  if (const std::vector<std::string>* found = message.FindHeader(key)) {
    for (const std::string& existing : *found) {
      if (!SameHeaderValue(existing, value)) continue;
      if (settings.Logs()->log_miscellaneous) {
        kel::logline(static_cast<unsigned int>(seq))
            << "Header already present, skipping: " << name << ": " << Unfolded(value);
      }
      return;
    }
  }
  std::string line = cgp::ExtFilter::LineRoom();
  line.reserve(name.size() + 2 + value.size());
  line += name;
  // Two bytes put in place, without a copy's call.
  line.push_back(':');
  line.push_back(' ');
  line += value;
  result.lines.push_back(std::move(line));
  result.action = cgp::ExtFilter::kAddHeaders;
}

}  // namespace

std::string_view FirstHeaderValue(const Parser::Mailbox& message, std::string_view name) {
  // The names the scan asks for are lower case already, as every name in the table is: a name
  // found as it is needs no look at its case. Only one not found is lowered, when that changes
  // it, and looked for again.
  const std::vector<std::string>* found = message.FindHeader(name);
  if (found == nullptr &&
      std::any_of(name.begin(), name.end(), [](char c) { return kel::ToLowerChar(c) != c; }))
    found = message.FindHeader(kel::ToLowerCopy(name));
  if (found == nullptr || found->empty()) return {};
  std::string_view value = found->front();
  // The line end of a CR LF file is not part of the value.
  if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  return value;
}

std::string HeaderValue(const Parser::Mailbox& message, const std::string& name) {
  return std::string(FirstHeaderValue(message, name));
}

bool MatchesDomainOrAccount(const cgp::Address& address, const std::set<std::string>& domains,
                            const std::set<cgp::Address>& accounts) {
  return domains.count(address.domain) != 0 || accounts.count(address) != 0;
}

namespace {

kel::SafeTextForm HeaderValueForm() {
  kel::SafeTextForm form;
  form.controls = kel::ControlBytes::kDrop;
  return form;
}

// AddSafeHeader of the value made safe; a value that is safe already is not copied.
void AddCheckedHeader(const AppliedSettings& settings, int seq, const Parser::Mailbox& message,
                      cgp::ExtFilter::Result& result, const std::string& name,
                      const std::string& key, const std::string& value) {
  if (kel::IsSafeAsIs(value, HeaderValueForm())) {
    AddSafeHeader(settings, seq, message, result, name, key, value);
  } else {
    AddSafeHeader(settings, seq, message, result, name, key, SafeHeaderValue(value));
  }
}

}  // namespace

bool SameHeaderValue(std::string_view existing, std::string_view value) {
  std::size_t e = 0;
  std::size_t v = 0;
  while (true) {
    while (e < existing.size() && existing[e] == '\r') ++e;
    if (v == value.size() || e == existing.size()) return v == value.size() && e == existing.size();
    char ours = value[v++];
    if (ours == '\n') {
      ours = ' ';
      while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
    }
    if (kel::ToLowerChar(existing[e++]) != kel::ToLowerChar(ours)) return false;
  }
}

std::string SafeHeaderValue(const std::string& value) {
  return kel::SafeText(value, HeaderValueForm());
}

std::string ScoreBar(int hundredths) {
  return std::string(static_cast<std::size_t>(std::max(hundredths, 0) / 10), '#');
}

void Scanner::AddHeader(int seq, const Parser::Mailbox& message, Result& result,
                        const std::string& name, const std::string& value) {
  // The lower-case name is made in a buffer kept for the next header: a few per message.
  std::string& key = KeptHeaderRooms().key;
  key.assign(name);
  kel::ToLower(key);
  AddCheckedHeader(settings_, seq, message, result, name, key, value);
}

namespace {

// Scanner::AddHeader of a header the filter adds to every message.
void AddNamedHeader(Scanner& scanner, int seq, const Parser::Mailbox& message,
                    cgp::ExtFilter::Result& result, const HeaderName& header,
                    const std::string& value) {
  AddCheckedHeader(scanner.GetSettings(), seq, message, result, header.name, header.key, value);
}

// The size of the lines' text in an answer: each line escaped, two bytes between two lines.
std::size_t JoinedSize(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) size += (i ? 2 : 0) + cgp::EscapedSize(lines[i]);
  return size;
}

// The recipients of a plain list as whole addresses, in order: an entry without a domain has the
// domain of the entry before it.
std::vector<std::string> ListedAddresses(const std::vector<std::string>& entries) {
  std::vector<std::string> addresses;
  std::string domain;
  for (const std::string& entry : entries) {
    const std::size_t at = entry.find('@');
    if (at != std::string::npos) domain = entry.substr(at + 1);
    addresses.push_back(at != std::string::npos ? entry : entry + "@" + domain);
  }
  return addresses;
}

// Keeps the answer of a message with many recipients within the mail server's line limit: the
// recipients' header (line index of result) keeps as many whole entries of its plain list, from
// the first, as fit beside the other headers, and the log names the recipients left out. Entries
// are kept from the first, so that the kept list reads back as the same recipients (an entry
// without a domain takes the domain of the one before it). Without room for one entry the
// header goes. total is the JoinedSize of the lines, more than room.
void FitOrigRecipients(int seq, const DESCipher& cipher, const std::string& plain,
                       std::size_t index, std::size_t total, std::size_t room,
                       cgp::ExtFilter::Result& result) {
  const auto sequence = static_cast<unsigned int>(seq);
  const std::size_t others = total - cgp::EscapedSize(result.lines[index]);
  std::vector<std::string> entries;
  kel::SplitInto(plain, " ", entries, 0);
  const std::string name = std::string(kOrigRecipientsHeader) + ": ";
  const auto line_of = [&](std::size_t count) {
    std::string kept;
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) kept += ' ';
      kept += entries[i];
    }
    return name + OrigRecipientsValue(cipher, kept);
  };
  // The enciphered text grows with the plain one: the most entries that fit are found by halving.
  std::size_t low = 0;
  std::size_t high = entries.size();
  while (low < high) {
    const std::size_t middle = (low + high + 1) / 2;
    if (others + cgp::EscapedSize(line_of(middle)) <= room)
      low = middle;
    else
      high = middle - 1;
  }
  if (low > 0) {
    result.lines[index] = line_of(low);
  } else {
    result.lines.erase(result.lines.begin() + static_cast<std::ptrdiff_t>(index));
  }
  const std::vector<std::string> addresses = ListedAddresses(entries);
  std::string left_out;
  for (std::size_t i = low; i < addresses.size(); ++i) {
    if (!left_out.empty()) left_out += ", ";
    left_out += addresses[i];
  }
  kel::logline(sequence) << kOrigRecipientsHeader << " holds " << low << " of " << entries.size()
                         << " recipients, within the mail server's line limit of "
                         << kel::kMaxServerLine << " bytes; left out: " << left_out;
}

// When the headers still pass the line limit (a message with very many attachment types or
// matched rules), the attachment and rule headers go from the last, so that the score and the
// headers the server's rules read stay. The log names what went. size is the JoinedSize of the
// lines, more than room.
void FitOptionalHeaders(int seq, std::size_t size, std::size_t room,
                        cgp::ExtFilter::Result& result) {
  const auto sequence = static_cast<unsigned int>(seq);
  const std::string attach = std::string(kAttachExtHeader) + ": ";
  const std::string regex = std::string(kRegexMatchHeader) + ": ";
  std::size_t dropped = 0;
  for (std::size_t i = result.lines.size(); i-- > 0 && size > room;) {
    const std::string& line = result.lines[i];
    if (!line.starts_with(attach) && !line.starts_with(regex)) continue;
    size -= cgp::EscapedSize(line) + 2;
    result.lines.erase(result.lines.begin() + static_cast<std::ptrdiff_t>(i));
    ++dropped;
  }
  kel::logline(sequence) << "Left out " << dropped << " " << kAttachExtHeader << " and "
                         << kRegexMatchHeader << " headers, within the mail server's line limit of "
                         << kel::kMaxServerLine << " bytes";
}

}  // namespace

void Scanner::AddAttachmentHeaders(int seq, Parser::Mailbox& message, bool& fully_read,
                                   Result& result, bool pgp_found) {
  if (!settings_.Snapshot()->switches.findattach) return;
  if (!fully_read) {
    // The reader collects the attachment types while the message is read to its end.
    HtmlTextReader words(message);
    std::string word;
    while (words.GetLine(word)) {
    }
    fully_read = true;
  }
  for (const std::string& type : message.GetAttachments())
    AddHeader(seq, message, result, kAttachExtHeader, type);
  if (pgp_found) AddHeader(seq, message, result, kAttachExtHeader, kPgpAttachmentType);
}

void AddScoredHeaders(Scanner& scanner, int seq, Parser::Mailbox& message,
                      const ScoredHeaderInputs& inputs, bool& fully_read,
                      cgp::ExtFilter::Result& result) {
  const AppliedSettings& settings = scanner.GetSettings();
  // The switches read here come from one snapshot rather than one each.
  const std::shared_ptr<const SettingsSnapshot> snapshot = settings.Snapshot();
  const FormattedScore score = FormatScore(inputs.score);

  const AddedHeaderNames& kNames = kAddedHeaderNames;
  const HeaderName& kDiagnostic = kNames.diagnostic;
  const HeaderName& kOrigReturnPath = kNames.orig_return_path;
  const HeaderName& kOrigRecipients = kNames.orig_recipients;
  const HeaderName& kScore = kNames.score;
  const HeaderName& kScannedWith = kNames.scanned_with;
  AddNamedHeader(scanner, seq, message, result, kDiagnostic,
                 ScoreBar(score.hundredths) + inputs.diagnostic);
  AddNamedHeader(scanner, seq, message, result, kOrigReturnPath, message.ReturnPath());

  if (snapshot->scanner.m_logregex && inputs.regex != nullptr) {
    const std::set<std::string>& names = inputs.regex->matches.matched;
    const bool log = snapshot->logs.log_scoringvalues;
    for (const std::string& name : names) {
      if (log) {
        kel::logline(static_cast<unsigned int>(seq))
            << "Message matched regexp named '" << name << "'";
      }
      scanner.AddHeader(seq, message, result, kRegexMatchHeader, name);
    }
    if (!names.empty()) ReportRegexMatches(scanner.Statistics(), names);
  }

  const DESCipher* cipher = scanner.Stores().GetRecipientCipher();
  std::size_t recipients_line = std::string::npos;
  // The plain text of the recipients' line, which stays in place until the answer is fitted.
  const std::string* recipients_plain = nullptr;
  std::string resolved_here;
  if (cipher != nullptr && snapshot->switches.allowusersettings) {
    if (inputs.resolved_recipients == nullptr)
      resolved_here = FormatOrigRecipients(LocalRecipients(message.GetRecipients()));
    const std::string& plain = inputs.resolved_recipients != nullptr
                                   ? LocalAccountsText(*inputs.resolved_recipients)
                                   : resolved_here;
    // Base64 pieces joined by the fold: safe as it is, and the fold must stay.
    const std::size_t before = result.lines.size();
    AddSafeHeader(settings, seq, message, result, kOrigRecipients.name, kOrigRecipients.key,
                  MemoOrigRecipientsValue(*cipher, plain));
    if (result.lines.size() > before) {
      recipients_line = before;
      recipients_plain = &plain;
    }
  }

  scanner.AddAttachmentHeaders(seq, message, fully_read, result, inputs.pgp_found);

  const SpecialFlags& special = snapshot->special;
  if (!special.no_score_header) AddNamedHeader(scanner, seq, message, result, kScore, score.text);
  if (!special.no_scanned_with_header) {
    AddNamedHeader(scanner, seq, message, result, kScannedWith, kNames.scanned_with_text);
  }

  // Only a message with very many recipients (or attachment types) comes near the limit: the
  // size of the answer's text is counted once, and again only after a step that changed it.
  const std::size_t room =
      cgp::ExtFilter::AnswerTextRoom(static_cast<unsigned int>(seq), cgp::ExtFilter::kAddHeaders);
  // Lines that would fit with every byte escaped are not counted: nearly every answer is so.
  std::size_t unescaped = 0;
  for (const std::string& line : result.lines) unescaped += line.size() + 1;
  if (unescaped * cgp::kMaxEscapeGrowth <= room) return;
  std::size_t size = JoinedSize(result.lines);
  if (size > room && recipients_line != std::string::npos) {
    FitOrigRecipients(seq, *cipher, *recipients_plain, recipients_line, size, room, result);
    size = JoinedSize(result.lines);
  }
  if (size > room) FitOptionalHeaders(seq, size, room, result);
}

void PrepareAddedHeaders() {
  // Room for the local recipients of most messages.
  constexpr std::size_t kPreparedLocalAccounts = 4;
  // Room for the recipients' header of a few local recipients, and its steps.
  constexpr std::size_t kPreparedRecipientsValue = 256;
  HeaderRooms& rooms = KeptHeaderRooms();
  rooms.accounts.local.reserve(kPreparedLocalAccounts);
  rooms.recipients.plain.reserve(kPreparedRecipientsValue);
  rooms.recipients.value.reserve(kPreparedRecipientsValue);
  rooms.recipients.scratch.reserve(kPreparedRecipientsValue);
}
