#include "cgp/accounts.h"

#include <gtest/gtest.h>

#include "kel/files.h"
#include "server_base.h"

namespace {

using servertest::ServerBase;

TEST(Accounts, TellsListsGroupsAndForwardersApart) {
  ServerBase base;
  base.Load();
  const cgp::Address sales{"sales", "mail.example.com"};
  for (const char* user : {"sales", "sales-subscribe", "sales-anything"}) {
    EXPECT_TRUE(cgp::IsList({user, "mail.example.com"})) << user;
  }
  EXPECT_FALSE(cgp::IsList({"my-list", "mail.example.com"}));  // cut at its own "-"
  EXPECT_FALSE(cgp::IsList({"sales", "example.org"}));
  EXPECT_TRUE(cgp::IsList({"news", "example.org"}));
  EXPECT_FALSE(cgp::IsGroup(sales));
  EXPECT_FALSE(cgp::IsForwarder(sales));

  EXPECT_TRUE(cgp::IsGroup({"staff", "mail.example.com"}));
  EXPECT_FALSE(cgp::IsGroup({"empty", "mail.example.com"}));  // no settings: removed
  EXPECT_TRUE(cgp::IsGroup({"team", "shop.test"}));
  EXPECT_TRUE(cgp::IsForwarder({"fwd", "mail.example.com"}));
  EXPECT_FALSE(cgp::IsForwarder({"gone", "mail.example.com"}));
  EXPECT_FALSE(cgp::IsForwarder({"fwd", "unknown.example"}));
}

TEST(Accounts, FindsAccountFoldersAlsoInSubFolders) {
  ServerBase base;
  std::string path;
  EXPECT_TRUE(cgp::FindAccountPath("Accounts", "john", path));
  EXPECT_EQ(path, "Accounts/john.macnt");
  EXPECT_TRUE(cgp::FindAccountPath("Accounts", "carol", path));
  EXPECT_EQ(path, "Accounts/big.sub/Inner.sub/carol.macnt");
  EXPECT_TRUE(kel::IsDirectory(path));
  EXPECT_TRUE(cgp::FindAccountPath("Accounts", "alice", path));
  EXPECT_EQ(path, "Accounts/alice.mdir");

  // A single-file mailbox is no account folder; names that would leave the folder are refused.
  for (const char* user : {"bob", "nobody", "../Domains/example.org/dave",
                           "big.sub/Inner.sub/carol", "..\\Accounts\\john", ".hidden", ""}) {
    EXPECT_FALSE(cgp::FindAccountPath("Accounts", user, path)) << user;
    EXPECT_EQ(path, "") << user;
  }
  EXPECT_FALSE(cgp::FindAccountPath("NoSuchFolder", "john", path));
}

struct MailboxCase {
  const char* user;
  const char* domain;
  const char* mailbox;
  const char* path;
};

TEST(Accounts, FindsMailboxFiles) {
  ServerBase base;
  base.Load();
  const MailboxCase cases[] = {
      {"john", "mail.example.com", "", "Accounts/john.macnt"},
      {"john", "mail.example.com", "INBOX", "Accounts/john.macnt/INBOX.mbox"},
      {"john", "mail.example.com", "inbox",
       "Accounts/john.macnt/inbox.mbox"},  // not the inbox name
      {"john", "mail.example.com", "Archive/2010", "Accounts/john.macnt/Archive.folder/2010.mdir"},
      {"john", "mail.example.com", "Archive//2010", "Accounts/john.macnt/Archive.folder/2010.mdir"},
      {"john", "mail.example.com", "Entw\xC3\xBCrfe", "Accounts/john.macnt/Entw&APw-rfe.mbox"},
      {"john", "mail.example.com", "Missing/2010", ""},
      {"john", "mail.example.com", "Archive/2011", ""},
      {"alice", "mail.example.com", "", "Accounts/alice.mdir"},
      {"alice", "mail.example.com", "INBOX", "Accounts/alice.mdir"},
      {"alice", "mail.example.com", "Sent", ""},  // a single-mailbox account has no others
      {"bob", "mail.example.com", "", ""},
      {"carol", "mail.example.com", "", "Accounts/big.sub/Inner.sub/carol.macnt"},
      {"carol", "mail.example.com", "INBOX", "Accounts/big.sub/Inner.sub/carol.macnt/INBOX.mbox"},
      {"fred", "mail.example.com", "INBOX", "Accounts/fred.aacnt/INBOX.mbox"},
      {"dave", "example.org", "", "Domains/example.org/dave.macnt"},
      {"mike", "shop.test", "", "Domains/shop.test/mike.mslc"},
      {"erin", "shared.example", "INBOX", "SharedDomains/shared.example/erin.macnt/INBOX.mbox"},
      {"john", "unknown.example", "", ""},
      // Names from outside never leave the domain's folder.
      {"../Domains/example.org/dave", "mail.example.com", "", ""},
      {"john", "mail.example.com", "../../../Domains/example.org/Dave.macnt/INBOX", ""},
      {"john", "mail.example.com", "Archive/../../postmaster.macnt/INBOX", ""},
      {"john", "mail.example.com", "x\\..\\..\\postmaster.macnt\\INBOX", ""},
  };
  // A NUL byte would end the path where the operating system reads it: "Archive/..".
  EXPECT_EQ(
      cgp::GetMailboxPath({"john", "mail.example.com"}, std::string("Archive/..\0x/INBOX", 18)),
      "");
  for (const auto& c : cases) {
    const std::string path = cgp::GetMailboxPath({c.user, c.domain}, c.mailbox);
    EXPECT_EQ(path, c.path) << c.user << "@" << c.domain << " " << c.mailbox;
    if (!path.empty()) {
      EXPECT_TRUE(kel::IsDirectory(path) || kel::FileExists(path)) << path;
    }
  }
}

TEST(Accounts, CountsAccountsOfAllDomains) {
  ServerBase base;
  base.Load();
  // mail.example.com: 6 stored accounts, 2 lists, 4 forwarders, 1 group; example.org: 1 account
  // and 1 list; shop.test: 1 account, 2 forwarders, 1 group; shared.example: 1 account.
  EXPECT_EQ(cgp::CountAccounts(false), 20);
}

}  // namespace
