// The IMAP connection of the Drop options, which the Drop sessions open and the Drop page checks:
// every mailbox path carries the owner's prefix, the backups included, and the sessions read the
// helper's mailboxes when it is on.
#include "core/service_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

DropOptions Options(const std::string& owner, bool helper, bool move_spam, bool move_good) {
  DropOptions options;
  options.drop_ip = "192.0.2.1";
  options.drop_imapport = 143;
  options.drop_imapportText = "0143";
  options.cgaccount = "filter@example.test";
  options.cgpassword = "secret";
  options.drop_imapaccount = owner;
  options.drop_helper_enabled = helper;
  options.drop_spambox = "Drop/Spam";
  options.drop_goodbox = "Drop/Good";
  options.drop_scanspambox = "Helper/Spam";
  options.drop_scangoodbox = "Helper/Good";
  options.drop_movespam = move_spam;
  options.drop_movespambox = "Learned/Spam";
  options.drop_movegood = move_good;
  options.drop_movegoodbox = "Learned/Good";
  return options;
}

struct Case {
  const char* name;
  DropOptions options;
  const char* spam;
  const char* good;
  std::optional<std::string> spam_backup;
  std::optional<std::string> good_backup;
  std::vector<std::string> mailboxes;
};

TEST(DropConnection, EveryMailboxIsTheOwnersAndTheSessionsReadWhatThePageChecks) {
  const Case cases[] = {
      {"plain",
       Options("", false, false, false),
       "Drop/Spam",
       "Drop/Good",
       std::nullopt,
       std::nullopt,
       {"Drop/Spam", "Drop/Good"}},
      {"owner, spam backup",
       Options("owner", false, true, false),
       "~owner/Drop/Spam",
       "~owner/Drop/Good",
       "~owner/Learned/Spam",
       std::nullopt,
       {"~owner/Drop/Spam", "~owner/Drop/Good", "~owner/Learned/Spam"}},
      {"owner, helper, both backups",
       Options("owner", true, true, true),
       "~owner/Helper/Spam",
       "~owner/Helper/Good",
       "~owner/Learned/Spam",
       "~owner/Learned/Good",
       {"~owner/Drop/Spam", "~owner/Drop/Good", "~owner/Learned/Spam", "~owner/Learned/Good",
        "~owner/Helper/Spam", "~owner/Helper/Good"}},
  };
  for (const Case& c : cases) {
    const DropConnection connection = DropConnectionOf(c.options);
    EXPECT_EQ(connection.address, "192.0.2.1") << c.name;
    EXPECT_EQ(connection.port, 143) << c.name;
    EXPECT_EQ(connection.portText, "0143") << c.name;
    EXPECT_EQ(connection.account, "filter@example.test") << c.name;
    EXPECT_EQ(connection.password, "secret") << c.name;
    EXPECT_EQ(connection.spamMailbox, c.spam) << c.name;
    EXPECT_EQ(connection.goodMailbox, c.good) << c.name;
    EXPECT_EQ(connection.spamBackup, c.spam_backup) << c.name;
    EXPECT_EQ(connection.goodBackup, c.good_backup) << c.name;
    EXPECT_EQ(connection.mailboxes, c.mailboxes) << c.name;
  }
}

}  // namespace
