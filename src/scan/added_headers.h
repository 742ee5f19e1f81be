// The headers the filter adds to the messages it scans: their names, values, order and the
// conditions of each, the adding itself (Scanner::AddHeader, which never adds a header the
// message already carries with the same value), the attachment rule that announces a message's
// attachment types (Scanner::AddAttachmentHeaders), and two small helpers of the scanner: the
// first value of a header and the domain-or-account match.
//
// Nothing here throws of its own; in client mode the recipients' resolution and the regex usage
// report let a controller's failure (ControllerException) pass.
#pragma once
#include <set>
#include <string>
#include <string_view>

#include "cgp/address.h"
#include "cgp/extfilter.h"

class MessageRegexData;
class Scanner;
namespace Parser {
class Mailbox;
}

// Names of the added headers (the prefix is kHeaderPrefix of core/program.h).
inline constexpr char kDiagnosticHeader[] = "X-Tarnquill-Diagnostic";
inline constexpr char kOrigReturnPathHeader[] = "X-Orig-Return-Path";
inline constexpr char kRegexMatchHeader[] = "X-Tarnquill-Regex-Match";
inline constexpr char kOrigRecipientsHeader[] = "X-Orig-Recipients";
inline constexpr char kAttachExtHeader[] = "X-AttachExt";
inline constexpr char kScoreHeader[] = "X-Tarnquill-Score";
inline constexpr char kScannedWithHeader[] = "X-Tarnquill";
// The value the attachment rule adds for a message with PGP content.
inline constexpr char kPgpAttachmentType[] = ".security";

// The first value of the header name (looked up in lower case) in the reader's current message,
// without the CR a CR LF file leaves at its end; empty when the header is absent.
std::string HeaderValue(const Parser::Mailbox& message, const std::string& name);
// HeaderValue as a view of the reader's table, valid until the reader reads another header block.
std::string_view FirstHeaderValue(const Parser::Mailbox& message, std::string_view name);

// The address's domain is one of domains, or the address one of accounts.
bool MatchesDomainOrAccount(const cgp::Address& address, const std::set<std::string>& domains,
                            const std::set<cgp::Address>& accounts);

// A header value made safe to add: CR, LF and every other control byte removed, so that text
// taken from a message (an attachment name, an address) can never end the header or start one
// of its own.
std::string SafeHeaderValue(const std::string& value);

// Whether a value the message carries (existing, as the reader keeps it, a CR LF file's CRs
// left in it) is the value the filter would add, folded as the filter writes it: compared without
// case, each CR of existing left out and each line end of value, with the blanks after it, read
// as one blank.
bool SameHeaderValue(std::string_view existing, std::string_view value);

// The score bar of the diagnostic header: one "#" per full tenth of the score's hundredths.
std::string ScoreBar(int hundredths);

// What the scan hands over for the headers of a scored message.
struct ScoredHeaderInputs {
  double score = 0;
  // "", " (direct reply)", " (whitelisted by ...)", " (blacklisted by ...)",
  // " (whitelisted token '...')" or " (OCR)".
  std::string diagnostic;
  // The message's regex data while regex rules were in use; null otherwise.
  const MessageRegexData* regex = nullptr;
  // The tokeniser found PGP content.
  bool pgp_found = false;
  // The envelope recipients as this process's envelope analysis resolved them to their real
  // accounts (MessageInfo::recipients); null when they are to be resolved here (a cluster
  // client, whose analysis ran on the controller).
  const std::set<cgp::Address>* resolved_recipients = nullptr;
};

// Makes on the calling thread what the added headers keep there from one message to the next
// (the scan's thread calls it at the start, so that its first message does not).
void PrepareAddedHeaders();

// The headers of a scored (not outbound) message, added to result in their fixed order: the
// diagnostic bar, the original return path, one line per matched regex rule (reported to the
// regex usage statistics), the encrypted recipients, the attachment types, the score and the
// line naming the filter; the last two unless the special flags drop them. fully_read is the
// scan's flag (the attachment rule reads the message once when it is false).
void AddScoredHeaders(Scanner& scanner, int seq, Parser::Mailbox& message,
                      const ScoredHeaderInputs& inputs, bool& fully_read,
                      cgp::ExtFilter::Result& result);
