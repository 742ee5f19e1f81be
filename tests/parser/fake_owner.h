// A reader stand-in for decoder tests: collects notes and answers the mailbox flag.
#pragma once
#include <set>
#include <string>

#include "parser/abstract_mailbox.h"

class FakeOwner : public Parser::AbstractMailbox {
 public:
  // mailbox_ defaults to false, so IsMailboxFile reports a plain file unless a test passes true.
  explicit FakeOwner(bool mailbox = false) : mailbox_(mailbox) {}
  // Always returns false, so code reading lines from this owner sees none.
  bool GetLine(std::string&) override { return false; }
  void AddNote(const std::string& text) override { notes.insert(text); }
  const std::set<std::string>& GetAttachments() const override { return empty_; }
  // Each call adds one to allowed, so a test can count how many calls were made.
  void AllowNewMessage() override { ++allowed; }
  int GetMessageCount() const override { return 1; }
  int GetLineCount() const override { return 0; }
  bool ClearNewMessage() override { return false; }
  bool IsMailboxFile() const override { return mailbox_; }
  const std::set<std::string>& GetNotes() const override { return notes; }
  const std::set<std::string>& GetRecipients() const override { return empty_; }
  std::string GetReturnPath() const override { return {}; }
  const std::string& GetLineTag() const override { return text_; }
  const std::string& GetContentType() const override { return text_; }

  // A set, so a note added twice is kept once.
  std::set<std::string> notes;
  int allowed = 0;

 private:
  bool mailbox_;
  // Never filled, so the attachment and recipient sets are always empty.
  std::set<std::string> empty_;
  // Never written, so the line tag and the content type are both the same empty string.
  std::string text_;
};
