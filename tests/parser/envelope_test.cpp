/*
 * Tests Parser::Mailbox reading queued message files. Such a file may start with an envelope of
 * one-letter lines ended by a blank line, which yields the return path, recipients, protocol,
 * source address and trust flags; the headers and body after it are then read line by line through
 * GetLine with a tag per line. Each test writes its files into a TempFolder, calls Open or
 * OpenHeld, and only then queries the reader. Several tests reuse one reader across opens to show
 * that each Open starts from a clean state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kel/exception.h"
#include "parser/mailbox.h"
#include "support/temp_folder.h"

namespace {

// The account in angle brackets on the S line wins over the P line's sender as the return path,
// lower-cased, while the protocol is upper-cased. The two R lines become a lower-cased set. "O L"
// leaves the source untrusted while the account makes it authenticated. A .msg file counts as one
// message, and the first GetLine yields the Subject value tagged SUBJ, so no envelope line is read
// as text.
TEST(Envelope, FullEnvelopeBlock) {
  testsupport::TempFolder files("tq-parser");
  const std::string path = files.Write("queued.msg",
                                       "P I 12 <Sender@Example.COM>\n"
                                       "R W 1 <Ann@Example.com>\n"
                                       "R W 2 <BOB@example.com>\n"
                                       "S <Auth.User@Example.com> smtp [192.0.2.7]\n"
                                       "O L\n"
                                       "\n"
                                       "Subject: hello\n"
                                       "\n"
                                       "body\n");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_EQ(reader.GetReturnPathHeader(), "auth.user@example.com");
  EXPECT_EQ(reader.GetRecipients(), (std::set<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_EQ(reader.GetEnvelopeProtocol(), "SMTP");
  EXPECT_EQ(reader.GetEnvelopeSourceAddress(), "192.0.2.7");
  EXPECT_TRUE(reader.IsAuthenticatedSource());
  EXPECT_FALSE(reader.IsTrustedSource());
  EXPECT_FALSE(reader.IsMailboxFile());
  EXPECT_EQ(reader.GetMessageCount(), 1);
  EXPECT_EQ(reader.GetHeaders().at("subject"), std::vector<std::string>{"hello"});
  std::string line;
  ASSERT_TRUE(reader.GetLine(line));
  EXPECT_EQ(line, "hello");
  EXPECT_EQ(reader.GetLineTag(), "SUBJ");
}

TEST(Envelope, CrLfFileReadsLikeLf) {
  const std::string lines[] = {"P I <Sender@Example.com>",
                               "R W <Ann@Example.com>",
                               "S SMTP [192.0.2.9]",
                               "O T",
                               "",
                               "Subject: s",
                               "",
                               "body"};
  // Each line ending gets its own folder and reader, so the LF and CRLF runs share nothing.
  // Streaming eol.size() on the address check tells which ending failed, since a kept CR would
  // show there first.
  for (const std::string eol : {"\n", "\r\n"}) {
    std::string text;
    for (const std::string& line : lines) text += line + eol;
    testsupport::TempFolder files("tq-parser");
    Parser::Mailbox reader;
    ASSERT_TRUE(reader.Open(files.Write("q.msg", text)));
    EXPECT_EQ(reader.GetReturnPathHeader(), "sender@example.com");
    EXPECT_EQ(reader.GetRecipients(), std::set<std::string>{"ann@example.com"});
    EXPECT_EQ(reader.GetEnvelopeProtocol(), "SMTP");
    EXPECT_EQ(reader.GetEnvelopeSourceAddress(), "192.0.2.9") << eol.size();
    EXPECT_TRUE(reader.IsTrustedSource());
  }
  // An S line with an account and nothing after the protocol.
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reader;
  // An S line with an account and a protocol but no bracketed address, in CRLF form; the account
  // still sets the return path.
  ASSERT_TRUE(reader.Open(files.Write("a.msg", "S <Me@Example.com> HTTP\r\n\r\nSubject: s\r\n")));
  EXPECT_EQ(reader.GetReturnPathHeader(), "me@example.com");
  EXPECT_EQ(reader.GetEnvelopeProtocol(), "HTTP");
}

// The O line may come before the R line. An R address with no closing bracket adds no recipient,
// and "O T" without an account gives trusted but not authenticated.
TEST(Envelope, SubmissionWithoutAccountAndTrustedSource) {
  testsupport::TempFolder files("tq-parser");
  const std::string path = files.Write("q.msg",
                                       "P I <From@Example.com>\n"
                                       "S SMTP [10.0.0.1]\n"
                                       "O T\n"
                                       "R W <only-angle\n"
                                       "\n"
                                       "Subject: x\n");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_EQ(reader.GetReturnPathHeader(), "from@example.com");
  EXPECT_EQ(reader.GetEnvelopeProtocol(), "SMTP");
  EXPECT_EQ(reader.GetEnvelopeSourceAddress(), "10.0.0.1");
  EXPECT_TRUE(reader.IsTrustedSource());
  EXPECT_FALSE(reader.IsAuthenticatedSource());
  EXPECT_TRUE(reader.GetRecipients().empty());
}

// "Fr" has no blank as its second byte, so the file has no envelope. The return path stays empty
// and the From header is the first line, tagged FROM.
TEST(Envelope, NoEnvelopeWhenSecondByteIsNotBlank) {
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(files.Write("plain.eml", "From: a@b.example\nSubject: s\n\nbody\n")));
  EXPECT_EQ(reader.GetReturnPathHeader(), "");
  std::string line;
  ASSERT_TRUE(reader.GetLine(line));
  EXPECT_EQ(line, "a@b.example");
  EXPECT_EQ(reader.GetLineTag(), "FROM");
}

// With no blank line closing the envelope, no headers are read and GetLine fails at once, yet the
// recipients already taken from the R line are kept.
TEST(Envelope, EnvelopeWithoutEndLeavesNothingToRead) {
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(files.Write("cut.msg", "P I <a@b.example>\nR W <c@d.example>")));
  EXPECT_TRUE(reader.GetHeaders().empty());
  EXPECT_EQ(reader.GetRecipients(), std::set<std::string>{"c@d.example"});
  std::string line;
  EXPECT_FALSE(reader.GetLine(line));
}

// Mailbox mode follows the path alone: a lower-case ".mbox" suffix or a parent folder named with
// ".mslc". Mailbox files report a count of 0 and single messages report 1.
TEST(Envelope, MailboxModeByPath) {
  testsupport::TempFolder files("tq-parser");
  struct {
    const char* name;
    bool mailbox;
  } cases[] = {{"box.mbox", true}, {"x.mslc/data", true}, {"BOX.MBOX", false}, {"box.eml", false}};
  // x.mslc is made a directory here, so that its case tests a file whose parent folder carries the
  // suffix.
  std::filesystem::create_directory(files / "x.mslc");
  for (const auto& c : cases) {
    Parser::Mailbox reader;
    ASSERT_TRUE(reader.Open(files.Write(c.name, "Subject: s\n\nb\n"))) << c.name;
    EXPECT_EQ(reader.IsMailboxFile(), c.mailbox) << c.name;
    EXPECT_EQ(reader.GetMessageCount(), c.mailbox ? 0 : 1) << c.name;
  }
}

// A failed Open leaves one note naming the path and makes GetLine fail. MailboxFileGuard on such a
// path throws FileNotFoundException with code 0.
TEST(Envelope, MissingFileAndGuard) {
  testsupport::TempFolder files("tq-parser");
  const std::string missing = files / "missing.eml";
  Parser::Mailbox reader;
  EXPECT_FALSE(reader.Open(missing));
  EXPECT_EQ(reader.GetNotes(), std::set<std::string>{"Can't find/open the file: " + missing});
  std::string line;
  EXPECT_FALSE(reader.GetLine(line));
  try {
    MailboxFileGuard guard(reader, missing);
    FAIL() << "no exception";
  } catch (const kel::FileNotFoundException& e) {
    // The exception text is fixed and names no path.
    EXPECT_STREQ(e.what(), "Unexpected error (Tarnquill::FilterMessage), please contact Dorvalune");
    EXPECT_EQ(e.Code(), 0);
  }
  // A directory is not a message file either.
  EXPECT_FALSE(reader.Open(files.Path()));
  EXPECT_EQ(reader.GetNotes(), std::set<std::string>{"Can't find/open the file: " + files.Path()});
  EXPECT_THROW(MailboxFileGuard(reader, files.Path()), kel::FileNotFoundException);
  const std::string present = files.Write("p.eml", "Subject: s\n\nb\n");
  // A path spelled in other letter case finds the file, as the mail server's paths may.
  EXPECT_TRUE(reader.Open(files / "P.EML"));
  {
    // The guard opens the file for the scope and closes the reader on leaving it, which is why the
    // count afterwards is 0 and not 1.
    MailboxFileGuard guard(reader, present);
    ASSERT_TRUE(reader.GetLine(line));
  }
  EXPECT_EQ(reader.GetMessageCount(), 0);  // closed by the guard
}

TEST(Envelope, ReopeningResetsMessageState) {
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(
      files.Write("a.msg", "R W <x@y.example>\n\nContent-Type: application/pdf; name=a.pdf\n\n")));
  std::string line;
  // The lines are drained so that the attachment scan has run before the second Open is checked
  // for leftovers.
  while (reader.GetLine(line)) {
  }
  EXPECT_FALSE(reader.GetAttachments().empty());
  ASSERT_TRUE(reader.Open(files.Write("b.eml", "Subject: b\n\nbody\n")));
  EXPECT_TRUE(reader.GetAttachments().empty());
  EXPECT_TRUE(reader.GetRecipients().empty());
  ASSERT_TRUE(reader.GetLine(line));
  EXPECT_EQ(line, "b");
}

// The words of a source line, whatever blanks and tabs stand between them and wherever they end:
// lines up to the length read as one mask of blanks and beyond it, words that end at its last
// byte or just after it, an account written or left empty, bytes above 0x7F. One reader reads
// them in turn, so that nothing of a line before is left in the next one's answer.
TEST(Envelope, SourceLineWordsAtEveryLength) {
  testsupport::TempFolder files("tq-parser");
  struct SourceCase {
    std::string line;
    std::string sender;
    std::string protocol;
    std::string address;
  };
  const std::string long_user(50, 'u');
  // "S SMTP [" is eight bytes, so 54, 55 or 56 digits plus "]" give lines of 63, 64 and 65 bytes.
  // An empty or "<>" account keeps the P sender. Words after the address are ignored. "S  " yields
  // an empty protocol and address. In the high-byte case the protocol's 0xC3 becomes 0xE3 while
  // the address keeps its bytes.
  const SourceCase cases[] = {
      {"S SMTP [198.51.100.23]", "p@example.com", "SMTP", "198.51.100.23"},
      {"S <Acc@Example.com> smtp [192.0.2.1]", "acc@example.com", "SMTP", "192.0.2.1"},
      {"S\tHttp \t [10.0.0.1]  more words", "p@example.com", "HTTP", "10.0.0.1"},
      {"S   LOCAL", "p@example.com", "LOCAL", ""},
      {"S <> SMTP [192.0.2.2]", "p@example.com", "SMTP", "192.0.2.2"},
      {"S <" + long_user + "@A.example> SMTP [192.0.2.3]", long_user + "@a.example", "SMTP",
       "192.0.2.3"},
      // A last word ending at byte 63, 64 and 65 of the line.
      {"S SMTP [" + std::string(54, '1') + "]", "p@example.com", "SMTP", std::string(54, '1')},
      {"S SMTP [" + std::string(55, '2') + "]", "p@example.com", "SMTP", std::string(55, '2')},
      {"S SMTP [" + std::string(56, '3') + "]", "p@example.com", "SMTP", std::string(56, '3')},
      {"S " + std::string(62, 'x'), "p@example.com", std::string(62, 'X'), ""},
      {"S <a@b.example> " + std::string(70, 'y') + " z", "a@b.example", std::string(70, 'Y'), "z"},
      // The protocol goes through the case table as it is, high bytes too.
      {"S e\xC3\xA9 [\xC3\xA9]\t", "p@example.com", "E\xE3\xA9", "\xC3\xA9"},
      {"S  ", "p@example.com", "", ""},
  };
  // One reader for every case: a field left over from the case before, such as an address after "S
  // LOCAL", would break the next expectation.
  Parser::Mailbox reader;
  for (const auto& c : cases) {
    ASSERT_TRUE(
        reader.Open(files.Write("s.msg", "P I <P@Example.com>\n" + c.line + "\n\nSubject: s\n\n")));
    EXPECT_EQ(reader.GetReturnPathHeader(), c.sender) << c.line;
    EXPECT_EQ(reader.GetEnvelopeProtocol(), c.protocol) << c.line;
    EXPECT_EQ(reader.GetEnvelopeSourceAddress(), c.address) << c.line;
  }
}

// A reader's entries for recipients serve message after message: each message's set is its own,
// lower-cased and without repeats, whether it names more, fewer or other addresses than the one
// before (more than the reader keeps among them, too).
TEST(Envelope, RecipientsOfEachMessageAreItsOwn) {
  testsupport::TempFolder files("tq-parser");
  std::string many_lines;
  std::set<std::string> many;
  // Seventy distinct long addresses, enough to give one message a far larger set than its
  // neighbours.
  for (int i = 0; i < 70; ++i) {
    const std::string address = "recipient.number" + std::to_string(i) + "@many.example.org";
    many_lines += "R W <" + address + ">\n";
    many.insert(address);
  }
  struct RecipientsCase {
    std::string envelope;
    std::set<std::string> expected;
  };
  // Addresses repeated in other letter case count once. A P-only envelope gives an empty set. The
  // last case repeats one of the seventy in mixed case and still expects exactly seventy.
  const RecipientsCase cases[] = {
      {"R W <Bob@Mail.Example.test>\nR W <alice.long.name@second.example.org>\n"
       "R W <BOB@mail.example.TEST>\n",
       {"alice.long.name@second.example.org", "bob@mail.example.test"}},
      {"R W <carol.somebody@third.example.net>\n", {"carol.somebody@third.example.net"}},
      {"P I <x@y.example>\n", {}},
      {many_lines, many},
      {"R W <Z@a.example>\nR W <a@Z.example>\n", {"a@z.example", "z@a.example"}},
      {many_lines + "R W <Recipient.Number3@Many.Example.org>\n", many},
  };
  Parser::Mailbox reader;
  for (const auto& c : cases) {
    ASSERT_TRUE(reader.Open(files.Write("m.msg", c.envelope + "\nSubject: s\n\nbody\n")));
    EXPECT_EQ(reader.GetRecipients(), c.expected) << c.envelope;
  }
}

// Everything a scan reads of a message: envelope, header table, Received addresses, the lines
// with their tags, notes and attachment types.
std::string ReadAll(Parser::Mailbox& reader) {
  // Envelope fields and the three flags are joined with "|" separators, so two readers compare as
  // one string.
  std::string out =
      reader.GetReturnPathHeader() + "|" + reader.GetEnvelopeProtocol() + "|" +
      reader.GetEnvelopeSourceAddress() + "|" + std::to_string(reader.IsTrustedSource()) +
      std::to_string(reader.IsAuthenticatedSource()) + std::to_string(reader.IsMailboxFile()) + "|";
  for (const std::string& r : reader.GetRecipients()) out += r + ",";
  // The headers are copied into a std::map so that names come out sorted, whatever order the
  // reader's table yields them in.
  std::map<std::string, std::vector<std::string>> headers(reader.GetHeaders().begin(),
                                                          reader.GetHeaders().end());
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) out += "\n" + name + "=" + value;
  }
  for (const std::string& address : reader.GetReceivedAddresses()) out += "\nip " + address;
  std::string line;
  while (reader.GetLine(line)) out += "\n" + reader.GetLineTag() + ":" + line;
  for (const std::string& note : reader.GetNotes()) out += "\nnote " + note;
  for (const std::string& type : reader.GetAttachments()) out += "\ntype " + type;
  return out + "\ncount " + std::to_string(reader.GetMessageCount());
}

// Reading through the descriptor a caller holds gives what opening the path gives, whatever the
// message's shape; a mailbox file, a large message and no descriptor are opened by their path.
TEST(Envelope, HeldFileReadsAsItsPath) {
  // This body alone is kMaxHeldReadBytes long, so with its header and newline the file is larger
  // than that limit.
  const std::string big(Parser::kMaxHeldReadBytes, 'x');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"q.msg",
       "P I <Sender@Example.com>\nR W <Ann@Example.com>\nS SMTP [192.0.2.9]\nO T\n\n"
       "Received: from a ([198.51.100.7]) by b\nReceived: from c (account x@y.example [1.2.3.4])"
       "\nSubject: =?utf-8?q?caf=C3=A9?=\nTo: ann@example.com,\n bob@example.com\n"
       "Content-Type: multipart/mixed; boundary=\"b1\"\n\npre\n--b1\n"
       "Content-Type: text/plain\n\nhello\n--b1\nContent-Type: application/pdf; name=a.pdf\n\n"
       "JVBERi0=\n--b1--\n"},
      {"crlf.msg", "R W <a@b.example>\r\n\r\nSubject: s\r\nX-A:  \r\n\r\nbody\r\n"},
      {"noenv.eml", "From: a@b.example\nSubject: no envelope\n\nbody"},
      {"nolf.eml", "Subject: no line end"},
      {"envonly.msg", "P I <a@b.example>\nR W <c@d.example>\n"},
      {"empty.eml", ""},
      {"blanks.eml", "\n\n\nSubject: late\n\nbody\n"},
      {"folded.eml", " leading fold\nA: 1\n\tcont\n  more\nbad line\nB : 2\n:x\n\nb\n"},
      {"box.mbox",
       "From a@b Mon Jan  1 00:00:00 2024\nSubject: one\n\nx\n\n"
       "From c@d Mon Jan  1 00:00:00 2024\nSubject: two\n\ny\n"},
      {"big.eml", "Subject: big\n\n" + big + "\n"},
  };
  // Each case gets a fresh folder, so its file name never collides with a case before.
  for (const auto& c : cases) {
    testsupport::TempFolder files("tq-parser");
    const std::string path = files.Write(c.name, c.text);
    Parser::Mailbox byPath, held;
    ASSERT_TRUE(byPath.Open(path)) << c.name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is passed with the file's exact size, and the held reader must give the same
    // string as the one that opened the path.
    ASSERT_TRUE(held.OpenHeld(path, fd, c.text.size())) << c.name;
    EXPECT_EQ(ReadAll(held), ReadAll(byPath)) << c.name;
    // No descriptor: opened by its path.
    ASSERT_TRUE(held.OpenHeld(path, -1, 0)) << c.name;
    ASSERT_TRUE(byPath.Open(path)) << c.name;
    EXPECT_EQ(ReadAll(held), ReadAll(byPath)) << c.name;
    ::close(fd);
  }
}

}  // namespace
