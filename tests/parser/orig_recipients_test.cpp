// The recipient list header: the plain list and its folding, the plain-address check, and the
// enciphered list read back as the training paths read it.
#include "parser/orig_recipients.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bigint/builtin_keys.h"
#include "bigint/descipher.h"
#include "parser/mailbox.h"
#include "support/temp_folder.h"

namespace {

TEST(OrigRecipients, PlainListAndFold) {
  EXPECT_EQ(FormatOrigRecipients({{"a.example", "user2"},
                                  {"a.example", "user1"},
                                  {"b.example", "user3"},
                                  {"a.example", "user1"}}),
            "user1@a.example user2 user3@b.example");
  EXPECT_EQ(FormatOrigRecipients({}), "");
  const std::string text(200, 'Q');
  EXPECT_EQ(FoldHeaderValue(text),
            std::string(98, 'Q') + "\n " + std::string(98, 'Q') + "\n " + std::string(4, 'Q'));
  EXPECT_EQ(FoldHeaderValue(std::string(98, 'Q')), std::string(98, 'Q'));
}

TEST(OrigRecipients, PlainAddressCheck) {
  struct Case {
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {"user@a.example", true},
      {"first.last+tag@a-b.example", true},
      {"", false},
      {"user", false},
      {"@a.example", false},
      {"user@", false},
      {"a@b@c", false},
      {"us er@a.example", false},
      {"user@a.example\n", false},
      {"<user@a.example>", false},
      {"user,x@a.example", false},
      {"\"x\"@a.example", false},
      {"\xc3\xa9@a.example", false},
      {std::string(320, 'u') + "@a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainAddress(c.text), c.plain) << c.text;
}

// A thread writes value after value into the same rooms: what a longer value left in them
// (a folded one) never shows in a shorter one.
TEST(OrigRecipients, ValueIntoUsedRoomsIsTheFreshValue) {
  const auto cipher = MakeRecipientCipher(builtin_keys::kRecipientCipherKey, "mail.example.org");
  ASSERT_TRUE(cipher);
  std::string value(500, 'v');
  std::string scratch(700, 's');
  for (const std::string& plain :
       {std::string(300, 'x') + "@long.example", std::string("u1@a.example u2"), std::string()}) {
    OrigRecipientsValueInto(*cipher, plain, value, scratch);
    EXPECT_EQ(value, OrigRecipientsValue(*cipher, plain)) << plain;
  }
}

// The header value written by the scan decodes to the list again; made with another key (or
// forged) it is not used at all.
TEST(OrigRecipients, ReadBackWithTheSameKeyOnly) {
  const auto cipher = MakeRecipientCipher(builtin_keys::kRecipientCipherKey, "mail.example.org");
  const auto other = MakeRecipientCipher(builtin_keys::kRecipientCipherKey, "other.example");
  ASSERT_TRUE(cipher && other);
  EXPECT_EQ(MakeRecipientCipher("not a key", "mail.example.org"), nullptr);
  const std::string plain =
      "u1@a.example u2 u3@b.example " + std::string(120, 'x') + "@long.example";
  testsupport::TempFolder folder;
  const std::string path = folder.Path() + "/m.msg";
  {
    std::ofstream file(path);
    file << "From: a@b.example\nX-Orig-Recipients: " << OrigRecipientsValue(*cipher, plain)
         << "\nSubject: s\n\nbody\n";
  }
  // The reader completes bare names with the server's main domain, which the process reads once
  // from the base directory: read here from the mail-server fixture every scan test shares.
  testsupport::WorkingDir cwd(TQ_SOURCE_DIR "/tests/fixtures/cgp");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(path));
  const std::vector<cgp::Address> read = CheckedOrigRecipients(reader, *cipher, true);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[1].user, "u2");
  EXPECT_EQ(read[1].domain, "a.example");
  EXPECT_EQ(read[3].domain, "long.example");

  Parser::Mailbox forged;
  ASSERT_TRUE(forged.Open(path));
  EXPECT_TRUE(CheckedOrigRecipients(forged, *other, true).empty());
}

}  // namespace
