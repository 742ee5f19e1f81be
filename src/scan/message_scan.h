// The message scan (Tarnquill::FilterMessage, core/tarnquill.h) and the two calls it makes into
// parts built beside it: the text recognition of images (OCR) and the learning of training mail
// forwarded to the learn addresses. Each is reached through a function installed at start; while
// none is installed, OCR recognises nothing (score 0) and training mail is refused with a clear
// reason, never answered as if it had been learned.
//
// Nothing here throws of its own; the installed functions may throw as the scan itself does.
#pragma once
#include <string>

#include "cgp/extfilter.h"

struct MessageInfo;
class Tarnquill;
namespace Parser {
class Mailbox;
}

// The OCR pass over the inline images of a message file: the highest score of their recognised
// texts, 0 when nothing was recognised. seq is the request's sequence number for log lines.
// The scan holds the result within 0 ... 1 before it uses it.
using ImageTextScorer = double (*)(Tarnquill& application, int seq, const std::string& path);
// Installs the OCR pass (null: none). Call before the first message is scanned.
void SetImageTextScorer(ImageTextScorer scorer);

// Learns a training message from the scanning reader: learn_spam chooses the set, report tells a
// report of a wrong verdict (the first attached message is the one learned) from a plain
// forward. Answers the scan's result (discard, or reject with a reason).
using ForwardedMessageLearner = cgp::ExtFilter::Result (*)(Tarnquill& application, int seq,
                                                           Parser::Mailbox& message,
                                                           MessageInfo& info, bool learn_spam,
                                                           bool report);
// Installs the learner of training mail (null: none). Call before the first message is scanned.
void SetForwardedMessageLearner(ForwardedMessageLearner learner);

// Image types the OCR pass is tried on, the first one found.
bool IsOcrImageType(const std::string& type);

// A parser note as one log entry: backslashes doubled, TAB as "\t", LF as "\n", CR removed.
std::string EscapedNote(const std::string& note);

// The learn error text with its placeholders filled: "%sender%", "%learnaddress%",
// "%learngoodaddress%" and "%learnspamaddress%".
std::string FillLearnErrorMessage(const std::string& text, const std::string& sender,
                                  const std::string& prefix, const std::string& domain);

// Spam is a score at or above the spam level, both compared in hundredths as they are shown:
// tagging and the verdict read back from a training report use this one comparison.
bool IsSpamScore(double score, double spam_level);
