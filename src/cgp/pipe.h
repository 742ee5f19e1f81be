// Message submission: new messages are handed to the mail server by writing them into its
// "Submitted" folder under a ".tmp" name and renaming the finished file to ".sub".
// Failures are reported through results (false or an empty name) and a log line; nothing here
// throws for a file-system failure. Addresses and header values that hold CR, LF or NUL are
// refused, so that message data can never add a header or a recipient.
#pragma once
#include <ostream>
#include <set>
#include <string>

#include "kel/log.h"
#include "kel/mutex.h"

namespace cgp {

// Guards the submission counter and the choice of new file names.
kel::MutexInterface& PipeMutex();

namespace Pipe {

// The name of a new, empty file in "Submitted"; "" when it cannot be created.
std::string NewMessageFile();
// A new Message-ID value with its angle brackets.
std::string NewMessageID();
// Hands the file to the server by renaming it to name + ".sub"; false when the rename fails
// (an existing target is never replaced). Deletes nothing.
bool Commit(const std::string& name);
// Writes "Return-Path: ", the sorted "Envelope-To: " lines and the text into a new file and
// commits it. False, with nothing left behind, when an address is refused or the file cannot
// be created, written or committed.
bool Submit(const std::string& from, const std::set<std::string>& recipients,
            const std::string& text);

// Writes the envelope lines. An address holding CR, LF or NUL writes nothing and sets the
// stream's failbit.
class Envelope : public kel::ostream_func {
 public:
  Envelope(const std::string* from, const std::set<std::string>* recipients)
      : from_(from), recipients_(recipients) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  const std::string* from_;
  const std::set<std::string>* recipients_;
};

// Writes the Message-ID, From, To, Subject and Date header lines and two empty lines. A value
// holding CR, LF or NUL writes nothing and sets the stream's failbit.
class Headers : public kel::ostream_func {
 public:
  Headers(const std::string* id, const std::string* from, const std::string* to,
          const std::string* subject)
      : id_(id), from_(from), to_(to), subject_(subject) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  const std::string* id_;
  const std::string* from_;
  const std::string* to_;
  const std::string* subject_;
};

// The Date header value for the current local time with its true zone offset, such as
// "Sat, 12 Dec 2026 14:05:09 +0100".
std::string DateValue();

}  // namespace Pipe
}  // namespace cgp
