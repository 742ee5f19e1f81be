// Why a message scored as it did: the message is scored as the filter would score it in this base
// directory (Scanner::ExplainMessage, the scan itself with its recording switched on), and the
// explanation lists every amount that changed the score, in the order applied, the tokens that
// weighed most and a list's decision. Used by the explain mode of the program and by the page
// "Test a message".
//
// An explanation changes nothing: no learning, statistics, reply history, list change, saved or
// tagged file, and no lock of the running filter's; the scan's log lines are not written. A
// message without the mail server's envelope gets one: its sender is its Return-Path, else its
// From address, its recipient the main domain's postmaster, unless the request names them.
//
// Failures: ExplainMessageFile throws kel::Exception for a file it cannot read; both entries
// throw kel::Exception in client mode (a controller would record what it is asked) and let what
// the scan throws pass. The formatting never throws but std::bad_alloc.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "scan/sender_lists.h"
#include "tokens/score_explanation.h"

// The largest message an explanation copies to give it an envelope (a queued file explained as it
// is has no limit).
inline constexpr std::size_t kMaxExplainedMessageBytes = 64u << 20;

// The envelope of a message explained, where the message does not say.
struct ExplainRequest {
  std::string sender;     // empty: the message's Return-Path, else its From address
  std::string recipient;  // empty: the main domain's postmaster
};

// Said of a message in which no header line was found; of one that began with the mail server's
// envelope, whose lines are no part of the body, the second.
inline constexpr char kNoHeadersNote[] =
    "no header lines were found: the whole text was scored as the body of a message without "
    "headers";
inline constexpr char kNoHeadersAfterEnvelopeNote[] =
    "no header lines were found after the envelope: the text after it was scored as the body of "
    "a message without headers";

struct ScanExplanation {
  std::string sender;  // the envelope as scanned
  std::vector<std::string> recipients;
  bool scored = false;  // false: the filter answers without a score, for the reason in note
  std::string note;
  bool outbound = false;  // scored as outbound mail, answered without the score headers
  double score = 0;       // the score the answer carries
  double spam_level = 0;
  // The settings file's text of the spam level when the settings refused it (the level is then
  // the default); empty otherwise.
  std::string spam_level_refused;
  bool spam = false;          // at or above the spam level, as tagging compares them
  bool token_scored = false;  // the tokens were scored (no list or reply decided first)
  double token_score = 0;
  TokenScoreExplanation tokens;
  // What the checks after the token score added, in the order applied (OCR last).
  std::vector<ScoreAddition> additions;
  bool clamped = false;  // the sum lay outside 0 ... 1 and was held there
  double unclamped = 0;
  // What decided the score on its own: "whitelisted" / "blacklisted" and the list's owner
  // ("server" or "user"), "direct reply", "whitelisted token" and the token, or "recurrent spam
  // pattern in whitelisted message". Empty when nothing did.
  std::vector<std::string> decided_by;
  // The list entry behind a "whitelisted" / "blacklisted" decision (empty entry otherwise).
  ListMatch list_match;
  std::vector<std::string> regex_rules;  // the matched regex rules' names
  // No header line was found: the whole text (after its envelope, when own_envelope) was read as
  // the body of a message without headers.
  bool no_headers = false;
  // The text began with the mail server's envelope, which was taken as it.
  bool own_envelope = false;
  // The messages of a mailbox file; only its first is explained.
  int messages_in_file = 1;
};

// The note of an explanation whose text held no header line: kNoHeadersNote or
// kNoHeadersAfterEnvelopeNote.
const char* NoHeadersNote(const ScanExplanation& explanation);

// Every figure of an explanation is shown as the score it makes up is shown: two decimals, the
// hundredths cut as FormatScore cuts them (value * 100 + 0.01, truncated toward zero), the sign
// before the magnitude. A part rounded where the score is cut would read a hundredth above it
// ("token score 0.38" under "Score 0.37"). Not held at 1.00: a sum or a regex amount may pass it.
int ShownHundredths(double value);
std::string ShownFigure(double value);   // "0.37", "-0.10", "999.00"
std::string ShownAmount(double amount);  // "+0.30", "-0.15"

// Whether a value held within 0 ... 1 reads otherwise than the sum it was held from, at the two
// decimals an explanation shows: "held within 0 ... 1: 0.00 -> 0.00" would say nothing.
bool HeldValueShows(double unclamped, double held);

// Figures cut one by one add up to the figure of their sum whenever the amounts are whole
// hundredths, as the built-in ones are; an amount that is not (a setting of 0.305, a regex rule
// of 0.125) can leave them a hundredth apart. Then these say so ("each figure is cut to two
// decimals, as the score is: cut one by one they add up to 0.36, their sum cuts to 0.37"), else
// they are empty: the first for the token score's own parts (the tokens combined and its
// additions), the second for the checks after it (the token score or the deciding score, and
// each check), each against the sum as shown before it was held within 0 ... 1.
std::string TokenPartsNote(const ScanExplanation& explanation);
std::string PartsNote(const ScanExplanation& explanation);

// The list entry of a decision as a person reads it: "example.net (the server's black list),
// matched by the envelope sender spam@mail.example.net"; empty without one.
std::string ListMatchText(const ListMatch& match);

// The human form: the score and verdict, the token score with the tokens that weighed most, each
// addition with its amount, the clamping where HeldValueShows, the notes of parts that do not add
// up; lines end with "\n".
std::string ExplanationText(const std::string& name, const ScanExplanation& explanation);
// One JSON object on one line (with its "\n"): file, score, spam, spam_level,
// spam_level_refused (the settings file's text when the settings refused it, else null),
// token_score, additions [{check, amount}], tokens [{token, probability, good, spam}], decided_by
// (a list or null), list_match ({entry, list, owner, any_owner, matched, address} or null),
// headers_found, messages_in_file, and more. Text that is not UTF-8 is kept byte for byte as \u00XX
// escapes.
std::string ExplanationJson(const std::string& file, const ScanExplanation& explanation);
// {"file": file, "error": message} on one line.
std::string ExplanationErrorJson(const std::string& file, const std::string& message);

// A JSON string of the text, with its quotes.
std::string JsonString(const std::string& text);
