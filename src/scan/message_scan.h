// The message scan (Tarnquill::FilterMessage, core/tarnquill.h), its small helpers, and the call
// it makes into the text recognition of images (OCR), built beside it: the OCR pass is reached
// through a function installed at start; while none is installed, OCR recognises nothing
// (score 0).
//
// Nothing here throws of its own; the installed function may throw as the scan itself does.
#pragma once
#include <string>

#include "cgp/extfilter.h"

class Tarnquill;

// The OCR pass over the inline images of a message file: the highest score of their recognised
// texts, 0 when nothing was recognised. seq is the request's sequence number for log lines.
// The scan holds the result within 0 ... 1 before it uses it.
using ImageTextScorer = double (*)(Tarnquill& application, int seq, const std::string& path);
// Installs the OCR pass (null: none). Call before the first message is scanned.
void SetImageTextScorer(ImageTextScorer scorer);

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
