#include <gtest/gtest.h>

#include "kel/exception.h"
#include "parser/mailbox.h"
#include "support/temp_folder.h"

namespace {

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
  ASSERT_TRUE(reader.Open(files.Write("a.msg", "S <Me@Example.com> HTTP\r\n\r\nSubject: s\r\n")));
  EXPECT_EQ(reader.GetReturnPathHeader(), "me@example.com");
  EXPECT_EQ(reader.GetEnvelopeProtocol(), "HTTP");
}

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

TEST(Envelope, EnvelopeWithoutEndLeavesNothingToRead) {
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(files.Write("cut.msg", "P I <a@b.example>\nR W <c@d.example>")));
  EXPECT_TRUE(reader.GetHeaders().empty());
  EXPECT_EQ(reader.GetRecipients(), std::set<std::string>{"c@d.example"});
  std::string line;
  EXPECT_FALSE(reader.GetLine(line));
}

TEST(Envelope, MailboxModeByPath) {
  testsupport::TempFolder files("tq-parser");
  struct {
    const char* name;
    bool mailbox;
  } cases[] = {{"box.mbox", true}, {"x.mslc/data", true}, {"BOX.MBOX", false}, {"box.eml", false}};
  std::filesystem::create_directory(files / "x.mslc");
  for (const auto& c : cases) {
    Parser::Mailbox reader;
    ASSERT_TRUE(reader.Open(files.Write(c.name, "Subject: s\n\nb\n"))) << c.name;
    EXPECT_EQ(reader.IsMailboxFile(), c.mailbox) << c.name;
    EXPECT_EQ(reader.GetMessageCount(), c.mailbox ? 0 : 1) << c.name;
  }
}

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
  while (reader.GetLine(line)) {
  }
  EXPECT_FALSE(reader.GetAttachments().empty());
  ASSERT_TRUE(reader.Open(files.Write("b.eml", "Subject: b\n\nbody\n")));
  EXPECT_TRUE(reader.GetAttachments().empty());
  EXPECT_TRUE(reader.GetRecipients().empty());
  ASSERT_TRUE(reader.GetLine(line));
  EXPECT_EQ(line, "b");
}

}  // namespace
