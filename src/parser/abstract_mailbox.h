// The reader interface that decoders, the HTML-to-text pass and the scanner talk to: one message
// (or mailbox file) handed out as decoded, tagged lines. Implementations never throw on bad mail;
// problems become notes.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "kel/mutex.h"

namespace Parser {

class AbstractMailbox : private kel::noncopyable {
 public:
  virtual ~AbstractMailbox() = default;

  // Next line of the message; false at the end of the message (or of the mailbox file).
  virtual bool GetLine(std::string& line) = 0;
  virtual void AddNote(const std::string& text) = 0;
  virtual const std::set<std::string>& GetAttachments() const = 0;
  // Marks the previous line as blank, so that a following "From " line starts a message.
  virtual void AllowNewMessage() = 0;
  // Changes only where a new message begins (as ClearNewMessage tells) or the mailbox is opened.
  virtual int GetMessageCount() const = 0;
  virtual int GetLineCount() const = 0;
  // Test and clear: whether a new message of a mailbox file has begun since the last call.
  virtual bool ClearNewMessage() = 0;
  virtual bool IsMailboxFile() const = 0;
  virtual const std::set<std::string>& GetNotes() const = 0;
  virtual const std::set<std::string>& GetRecipients() const = 0;
  virtual std::string GetReturnPath() const = 0;
  // The same string for the mailbox's life, holding the tag of the line last read.
  virtual const std::string& GetLineTag() const = 0;
  virtual const std::string& GetContentType() const = 0;

  // Moves wherever the content type may change or a new message may begin (ClearNewMessage may
  // then answer true). A reader of many lines asks about both again only when it moved: the
  // answers belong to a part, and a part has many lines.
  std::uint64_t PartChanges() const { return partChanges_; }

 protected:
  // Called by an implementation before its content type or new-message flag changes.
  void NotePartChange() { ++partChanges_; }

 private:
  std::uint64_t partChanges_ = 0;
};

}  // namespace Parser
