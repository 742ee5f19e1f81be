// Subject tagging of spam: the in-place edit of a queued message file (Scanner::ModifySubject
// and Scanner::ResubmitTagged are declared with the scanner, scan/scanner.h).
// Nothing here throws of its own.
#pragma once
#include <iostream>
#include <string>

enum class SubjectTag {
  kTagged,         // the prefix was put in and the file kept its size
  kAlreadyTagged,  // the subject begins with the prefix already (any letter case)
  kImpossible,     // no Subject line, no Received line that can give up the room: unchanged
  kWriteFailed,    // writing the changed lines back failed
};

// The prefix as it is written into a Subject line that ends in line_end ("\n" or "\r\n"): a NUL
// is left out, and each line break (CR LF, CR or LF) is written as line_end with a blank after it
// unless a blank or a tab follows already. The prefix may then fold the Subject header but never
// end it, so no text of it is read as a header of its own.
std::string SubjectPrefixForHeader(const std::string& prefix, const std::string& line_end);

// Puts prefix + " " before the subject text of the message in file (an open read-write stream
// at any position; the server's envelope block is skipped) and takes as many characters from the
// end of a Received line, rewriting only the lines from the one to the other, so the file keeps
// its size. The prefix is written as SubjectPrefixForHeader makes it for the Subject line.
SubjectTag TagSubjectInPlace(std::iostream& file, const std::string& prefix);
