// Subject tagging in place and by resubmission.
#include "scan/subject_tagging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "parser/mailbox.h"
#include "scan/file_text.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "tokens/scan_app.h"

namespace {

using scan_test::App;
using scan_test::ReadAll;
using scan_test::WriteAll;

// A Received header long enough to give up the characters a Subject prefix adds; its text ends in
// "with ESMTP id 42".
const std::string kLongReceived =
    "Received: from relay.example ([192.0.2.1]) by mail.example.test with ESMTP id 42\n";

struct TagCase {
  const char* what;
  std::string before;
  bool answer;
  std::string after;  // the file afterwards ("" for unchanged)
};

// Worked size: "Subject: Hello" gains "[SPAM] ", 7 characters, and the chosen Received line loses
// its last 7, "P id 42", ending "with ESMT". An empty subject gains 8 (" [SPAM] "), so "TP id 42"
// goes and "ESM" remains. A short final continuation like "  ; x" is passed over for the line
// before it.
const TagCase kTagCases[] = {
    {"one-word subject, a long Received line gives up 7 characters",
     "P I 1 <a@b.example>\nR W 1 <bob@mail.example.test>\n\n" + kLongReceived +
         "Subject: Hello\nFrom: a@b.example\n\nbody\n",
     true,
     "P I 1 <a@b.example>\nR W 1 <bob@mail.example.test>\n\n"
     "Received: from relay.example ([192.0.2.1]) by mail.example.test with ESMT\n"
     "Subject: [SPAM] Hello\nFrom: a@b.example\n\nbody\n"},
    {"prefix already there in other letter case",
     "Subject: [spam] Hello\n" + kLongReceived + "From: a\n\nbody\n", true, ""},
    {"no Received header", "Subject: Hello\nFrom: a\n\nbody\n", false, ""},
    {"the only Received header is the last one", "Subject: Hello\n" + kLongReceived + "\nbody\n",
     false, ""},
    {"three Received headers: the second candidate",
     "Received: from one.example by two.example with SMTP id 1\n"
     "Received: from two.example by three.example with SMTP id 2\n"
     "Received: from three.example by four.example with SMTP id 3\n"
     "Subject: Hi\nFrom: a\n\nbody\n",
     true,
     "Received: from one.example by two.example with SMTP id 1\n"
     "Received: from two.example by three.example with SM\n"
     "Received: from three.example by four.example with SMTP id 3\n"
     "Subject: [SPAM] Hi\nFrom: a\n\nbody\n"},
    {"two Received headers: the second",
     "Subject: Hi\nReceived: from one.example by two.example with SMTP id 1\n"
     "Received: from two.example by three.example with SMTP id 2\nFrom: a\n\nbody\n",
     true,
     "Subject: [SPAM] Hi\nReceived: from one.example by two.example with SMTP id 1\n"
     "Received: from two.example by three.example with SM\nFrom: a\n\nbody\n"},
    {"a short last continuation gives up the line before it",
     "Received: from one.example by two.example\n  with SMTP id 1\n  ; x\nSubject: Hi\n"
     "From: a\n\nbody\n",
     true,
     "Received: from one.example by two.example\n  with SM\n  ; x\nSubject: [SPAM] Hi\n"
     "From: a\n\nbody\n"},
    {"empty subject gets a blank, the prefix and a blank",
     "Subject:\n" + kLongReceived + "From: a\n\nbody\n", true,
     "Subject: [SPAM] \nReceived: from relay.example ([192.0.2.1]) by mail.example.test with "
     "ESM\nFrom: a\n\nbody\n"},
    {"CR LF line ends stay",
     "Subject: Hi\r\n" + std::string("Received: from a by b with SMTP id 9\r\n") +
         "From: a\r\n\r\nbody\r\n",
     true, "Subject: [SPAM] Hi\r\nReceived: from a by b with SM\r\nFrom: a\r\n\r\nbody\r\n"},
};

// One file is rewritten per case. Whether tagged or not, the file must keep the exact byte size it
// had before.
TEST(SubjectTagging, InPlaceKeepsTheFileSize) {
  testsupport::TempFolder folder;
  const std::string path = folder.Path() + "/q.msg";
  for (const TagCase& c : kTagCases) {
    WriteAll(path, c.before);
    // 3 is the identifier the scanner puts in its log lines, as the "[3]" in the warning below
    // shows.
    EXPECT_EQ(App().GetScanner().ModifySubject(3, path), c.answer) << c.what;
    const std::string after = ReadAll(path);
    EXPECT_EQ(after, c.after.empty() ? c.before : c.after) << c.what;
    EXPECT_EQ(after.size(), c.before.size()) << c.what;
  }
  testsupport::LogCapture log;
  // A file that cannot be opened gives false and a warning, not an exception.
  EXPECT_FALSE(App().GetScanner().ModifySubject(3, folder.Path() + "/missing.msg"));
  EXPECT_NE(log.Text().find("* [3] WARNING: Unexpected error (Tarnquill::ModifySubject.open_read), "
                            "please contact Dorvalune\n"),
            std::string::npos);
}

// The settings refuse a prefix that would end the Subject line; the writers keep it within its
// header whatever they are given: a NUL is left out and a line break becomes a fold, with the
// line end of the Subject line it goes into.
TEST(SubjectTagging, APrefixStaysWithinTheSubjectHeader) {
  const struct {
    std::string prefix;
    const char* line_end;
    std::string written;
  } kPrefixes[] = {
      {"[SPAM]", "\n", "[SPAM]"},
      {"[S]\nBcc: x@evil", "\n", "[S]\n Bcc: x@evil"},
      {"[S]\r\nBcc: x@evil", "\r\n", "[S]\r\n Bcc: x@evil"},
      {"[S]\rBcc: x", "\n", "[S]\n Bcc: x"},
      {"[S]\n\tx", "\r\n", "[S]\r\n\tx"},
      {"[S]\r\n x", "\n", "[S]\n x"},
      {std::string("[S]\0\nBcc", 8), "\n", "[S]\n Bcc"},
      {"[S]\n", "\n", "[S]\n "},
  };
  // A line break in the prefix becomes the Subject line's own end plus a fold, e.g. "[S]\nBcc:
  // x@evil" under "\n" gives "[S]\n Bcc: x@evil". A lone "\r" counts as a break. Whitespace
  // already after a break is the fold itself. A NUL is dropped.
  for (const auto& c : kPrefixes)
    EXPECT_EQ(SubjectPrefixForHeader(c.prefix, c.line_end), c.written)
        << testing::PrintToString(c.prefix);

  // In place: the Subject line takes the folded prefix, the file keeps its size.
  std::stringstream file;
  const std::string before = "Subject: Hello\r\n" + kLongReceived + "From: a\r\n\r\nbody\r\n";
  file.str(before);
  // The prefix ends in a NUL within its 16 bytes. The folded result must still leave the file size
  // unchanged, with the Received line shortened to pay for it.
  EXPECT_EQ(TagSubjectInPlace(file, std::string("[S]\nBcc: x@evil\0", 16)), SubjectTag::kTagged);
  const std::string after = file.str();
  EXPECT_EQ(after.size(), before.size());
  // rfind with position 0 only tests the start, so the folded prefix and a blank must directly
  // precede "Hello".
  EXPECT_EQ(after.rfind("Subject: [S]\r\n Bcc: x@evil Hello\r\nReceived: ", 0), 0u) << after;
  // No header line may begin with "Bcc" after the fold.
  EXPECT_EQ(after.find("\nBcc"), std::string::npos) << after;
}

// The tagged copy in "Submitted": envelope, the added headers as raw lines, the subject with the
// prefix right before its text, a new Message-ID when there was none, the body unchanged; its
// identifier becomes one of the filter's own.
TEST(SubjectTagging, ResubmittedCopy) {
  testsupport::TempFolder folder;
  // The working directory is moved into the temp folder, so the relative "Submitted" and "q.msg"
  // paths land there.
  testsupport::WorkingDir cwd(folder.Path());
  std::filesystem::create_directory("Submitted");
  WriteAll("q.msg",
           "P I 1 <a@b.example>\nR W 1 <bob@mail.example.test>\nS SMTP [192.0.2.1]\n\n"
           "From: a@b.example\nSubject:   Cheap pills\nTo: bob@mail.example.test\n\nbody line\n" +
               std::string(9000, 'x') + "\n");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open("q.msg"));
  // The added headers are written as given, including the continuation "\n BBBB" inside one entry.
  cgp::ExtFilter::Result result(cgp::ExtFilter::kAddHeaders);
  result.lines = {"X-Tarnquill-Diagnostic: ##########", "X-Orig-Recipients: AAAA\n BBBB",
                  "X-Tarnquill-Score: 1.00"};
  // An empty Message-ID argument makes the copy get a newly made one.
  ASSERT_TRUE(App().GetScanner().ResubmitTagged(2, reader, "q.msg", result, ""));

  std::vector<std::string> submitted;
  for (const auto& entry : std::filesystem::directory_iterator("Submitted"))
    submitted.push_back(entry.path().string());
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_TRUE(submitted[0].ends_with(".sub")) << submitted[0];
  const std::string copy = ReadAll(submitted[0]);
  const std::size_t id_at = copy.find("Message-ID: <");
  ASSERT_NE(id_at, std::string::npos) << copy;
  // 12 is the length of "Message-ID: ", so id starts at its "<" and runs to the line end.
  const std::string id = copy.substr(id_at + 12, copy.find('\n', id_at) - id_at - 12);
  // Return-Path comes from the P line and Envelope-To from the R line; the S line is not carried.
  // The blanks after "Subject:" are replaced by the prefix set directly before "Cheap pills". The
  // new Message-ID follows the last header, and the 9000-character body line comes through whole.
  EXPECT_EQ(copy,
            "Return-Path: a@b.example\nEnvelope-To: bob@mail.example.test\n"
            "X-Tarnquill-Diagnostic: ##########\nX-Orig-Recipients: AAAA\n BBBB\n"
            "X-Tarnquill-Score: 1.00\nFrom: a@b.example\nSubject: [SPAM]Cheap pills\n"
            "To: bob@mail.example.test\nMessage-ID: " +
                id + "\n\nbody line\n" + std::string(9000, 'x') + "\n");
  // The new identifier was registered as the filter's own, and taking it succeeds once.
  EXPECT_TRUE(App().State().TakeOwnMessageId(id));

  // Without a Subject line the copy gets one holding the prefix; without a Submitted folder
  // nothing is written and the warning says so.
  WriteAll("r.msg", "From: a@b.example\nMessage-ID: <kept@b.example>\n\nbody\n");
  Parser::Mailbox other;
  ASSERT_TRUE(other.Open("r.msg"));
  // With Submitted gone the write fails, and the given identifier must not be registered.
  std::filesystem::remove_all("Submitted");
  testsupport::LogCapture log;
  EXPECT_FALSE(App().GetScanner().ResubmitTagged(2, other, "r.msg", result, "<kept@b.example>"));
  EXPECT_NE(log.Text().find("* [2] WARNING: Unable to resubmit message (unable to write "),
            std::string::npos);
  EXPECT_FALSE(App().State().TakeOwnMessageId("<kept@b.example>"));
  std::filesystem::create_directory("Submitted");
  ASSERT_TRUE(App().GetScanner().ResubmitTagged(2, other, "r.msg", result, "<kept@b.example>"));
  for (const auto& entry : std::filesystem::directory_iterator("Submitted")) {
    const std::string text = ReadAll(entry.path().string());
    EXPECT_NE(text.find("\nMessage-ID: <kept@b.example>\nSubject: [SPAM]\n\nbody\n"),
              std::string::npos)
        << text;
  }
  EXPECT_TRUE(App().State().TakeOwnMessageId("<kept@b.example>"));
}

}  // namespace
