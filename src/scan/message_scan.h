// The small helpers of the message scan (Scanner::FilterMessage, scan/scanner.h), which
// also calls the text recognition of images (Scanner::ScoreImageText, scan/ocr.h) for
// low-scoring messages with pictures. Nothing here throws.
#pragma once
#include <string>

#include "cgp/extfilter.h"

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
