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

// Puts prefix + " " before the subject text of the message in file (an open read-write stream
// at any position; the server's envelope block is skipped) and takes as many characters from the
// end of a Received line, rewriting only the lines from the one to the other, so the file keeps
// its size.
SubjectTag TagSubjectInPlace(std::iostream& file, const std::string& prefix);
