// A message reader over lines held in memory (the text recognised in images goes through the
// same line-consuming code as a real message), and the per-line hook data of the scanner.
// Nothing here throws.
#pragma once
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "parser/mailbox.h"

// Hands out the caller's lines exactly as stored: no trimming, unfolding, decoding or hook.
// The caller keeps the vector alive and unchanged while the reader is used.
class StringMessage : public Parser::Mailbox {
 public:
  explicit StringMessage(const std::vector<std::string>& lines);

  bool GetLine(std::string& line) override;
  void AddNote(const std::string&) override {}
  const std::set<std::string>& GetAttachments() const override { return emptySet_; }
  void AllowNewMessage() override {}
  int GetMessageCount() const override { return 1; }
  int GetLineCount() const override { return static_cast<int>(lines_.size()); }
  bool ClearNewMessage() override { return false; }
  bool IsMailboxFile() const override { return false; }
  const std::set<std::string>& GetNotes() const override { return emptySet_; }
  const std::set<std::string>& GetRecipients() const override { return emptySet_; }
  std::string GetReturnPath() const override { return emptyText_; }
  const std::string& GetLineTag() const override { return emptyText_; }
  const std::string& GetContentType() const override { return emptyText_; }

 private:
  const std::vector<std::string>& lines_;
  std::vector<std::string>::const_iterator position_;
  std::set<std::string> emptySet_;
  std::string emptyText_;
};

// What the scanner's per-line rules found in one message: the names of the rules that matched
// at least once and the sum of their scores.
class LinesRegexData : public Parser::UserData {
 public:
  LinesRegexData() : matchedRules(8) { matchedRules.max_load_factor(1.0f); }

  std::unordered_set<std::string> matchedRules;
  double score = 0.0;
};
