/*
 * Checks how the mail server's domain tables are loaded from a private copy of its base directory.
 * Each test builds a ServerBase, which copies the fixture and makes the copy the current
 * directory, may rewrite files in it, then calls Load or LoadDomains. It then reads the
 * process-wide cgp::Tables() while holding AccountsMutex. The reload tests rely on ServerBase
 * giving every Write or Touch a new file time. The last test runs in a child process so that it
 * starts with no main domain name read yet.
 */
#include "cgp/serverfiles.h"

#include <gtest/gtest.h>

#include "server_base.h"

namespace {

using cgp::NameSet;
using servertest::ServerBase;

TEST(ServerFiles, FindsMainLocalAndSharedDomains) {
  ServerBase base;
  base.Load();
  EXPECT_EQ(cgp::ReadMainDomainName(), "mail.example.com");

  // Tables() hands out a reference to shared state, so the lock stays held for every read of t
  // below.
  kel::MutexLock lock(cgp::AccountsMutex());
  const cgp::DomainTables& t = cgp::Tables();
  // "Example.com" has an upper-case letter and "settings" is the servers' own folder.
  EXPECT_EQ(t.local_domains, (NameSet{"example.org", "mail.example.com", "shop.test"}));
  EXPECT_EQ(t.shared_domains, NameSet{"shared.example"});
  // Shared domains count as local just as folder domains do.
  for (const char* d : {"example.org", "mail.example.com", "shop.test", "shared.example"}) {
    EXPECT_TRUE(cgp::IsLocalDomain(d)) << d;
  }
  // The look-up is case-sensitive: the mixed-case spellings of local names are not local.
  for (const char* d : {"example.com", "Example.com", "settings", "Mail.Example.com"}) {
    EXPECT_FALSE(cgp::IsLocalDomain(d)) << d;
  }
  // The main domain keeps its accounts in "Accounts", other domains under "Domains/<name>" and
  // shared ones under "SharedDomains/<name>".
  EXPECT_EQ(t.directories.at("mail.example.com"), "Accounts");
  EXPECT_EQ(t.directories.at("example.org"), "Domains/example.org");
  EXPECT_EQ(t.directories.at("shared.example"), "SharedDomains/shared.example");
  EXPECT_EQ(t.directories.count("settings"), 0u);
}

TEST(ServerFiles, ReadsAliasesForwardersGroupsListsAndAddresses) {
  ServerBase base;
  base.Load();
  kel::MutexLock lock(cgp::AccountsMutex());
  const cgp::DomainTables& t = cgp::Tables();

  EXPECT_EQ(t.domain_aliases.at("mail.example.com"), (NameSet{"example.com", "mail2.example.com"}));
  EXPECT_EQ(t.domain_aliases.at("example.org"), NameSet{"www.example.org"});  // a single name
  EXPECT_TRUE(t.domain_aliases.at("shop.test").empty());
  // real_domains is the reverse of domain_aliases, and a real domain also maps to itself, as
  // shop.test does.
  EXPECT_EQ(t.real_domains.at("example.com"), "mail.example.com");
  EXPECT_EQ(t.real_domains.at("www.example.org"), "example.org");
  EXPECT_EQ(t.real_domains.at("shop.test"), "shop.test");

  const auto& aliases = t.account_aliases.at("mail.example.com");
  EXPECT_EQ(aliases.at("jo"), "john");
  EXPECT_EQ(aliases.at("johnny"), "john");
  // An empty alias name is never stored.
  EXPECT_EQ(aliases.count(""), 0u);
  EXPECT_EQ(aliases.at("root"), "postmaster");
  EXPECT_EQ(aliases.at("sales-subscribe"), "salesdesk");  // aliases.data wins over the list
  EXPECT_EQ(aliases.at("sales-unsubscribe"), "sales");
  EXPECT_EQ(aliases.at("my-list-report"), "my-list");
  EXPECT_EQ(t.account_aliases.at("example.org").at("news-on"), "news");

  const auto& forwarders = t.forwarders.at("mail.example.com");
  EXPECT_EQ(forwarders.at("fwd"), (cgp::Address{"john", "mail.example.com"}));
  EXPECT_EQ(forwarders.at("away"), (cgp::Address{"dave", "mail.example.com"}));
  // A forwarder the tables do not hold ("gone") simply has no entry.
  EXPECT_EQ(forwarders.count("gone"), 0u);
  EXPECT_EQ(t.groups.at("mail.example.com"), NameSet{"staff"});
  EXPECT_EQ(t.lists.at("mail.example.com"), (NameSet{"my-list", "sales"}));

  // An address listed twice stays with the domain visited first; "all available" in lower case
  // and the folder that is no domain do not make a fallback.
  EXPECT_EQ(t.ip_domains.at("[192.0.2.10]"), "example.org");
  EXPECT_EQ(t.ip_domains.at("[192.0.2.11]"), "mail.example.com");
  EXPECT_EQ(t.ip_domains.at("[198.51.100.7]"), "shop.test");
  EXPECT_EQ(t.ip_fallback_domain, "example.org");
}

TEST(ServerFiles, LastAllAvailableDomainIsTheIPFallback) {
  ServerBase base;
  // Domains are visited in name order: shared.example comes after example.org.
  base.Write("SharedDomains/shared.example/Settings/domain.settings",
             "{IPMode = \"All Available\";}");
  base.Load();
  kel::MutexLock lock(cgp::AccountsMutex());
  // With both example.org and shared.example set to all available, the one visited later replaces
  // the earlier as the fallback.
  EXPECT_EQ(cgp::Tables().ip_fallback_domain, "shared.example");
}

TEST(ServerFiles, RereadsAliasFilesOnlyWhenTheirTimeChanges) {
  ServerBase base;
  base.Load();
  const std::string file = "Accounts/Settings/aliases.data";
  const auto time = std::filesystem::last_write_time(file);
  { std::ofstream(file, std::ios::trunc) << "{ alice = (ally); }"; }
  // The old time is put back, so the time-keyed reload sees no change and keeps the earlier
  // aliases.
  std::filesystem::last_write_time(file, time);
  cgp::LoadDomains();
  auto alias = [](const std::string& name) {
    kel::MutexLock lock(cgp::AccountsMutex());
    const auto& table = cgp::Tables().account_aliases.at("mail.example.com");
    auto it = table.find(name);
    return it == table.end() ? std::string() : it->second;
  };
  EXPECT_EQ(alias("jo"), "john");
  EXPECT_EQ(alias("ally"), "");

  // Touch gives the file a new time, so this reload reads the new content, and the new content
  // replaces the whole alias table.
  base.Touch(file);
  cgp::LoadDomains();
  EXPECT_EQ(alias("jo"), "");
  EXPECT_EQ(alias("ally"), "alice");

  // Without the file the aliases go; list service names come back in the same pass.
  std::filesystem::remove(file);
  // Removing the file drops its aliases on the next load, while the names made from the lists are
  // rebuilt.
  cgp::LoadDomains();
  EXPECT_EQ(alias("ally"), "");
  EXPECT_EQ(alias("sales-subscribe"), "sales");
}

TEST(ServerFiles, DomainsTimeFollowsTheNewestAliasFile) {
  ServerBase base;
  base.Load();
  const std::int64_t before = cgp::GetDomainsTime();
  base.Touch("Domains/example.org/Settings/domainAliases.data");
  cgp::LoadDomains();
  EXPECT_GT(cgp::GetDomainsTime(), before);
  // The value returned is the one published in the atomic DomainTablesTime.
  EXPECT_EQ(cgp::GetDomainsTime(), cgp::DomainTablesTime.load());
}

TEST(ServerFiles, MergesPeerDomainAliases) {
  ServerBase base;
  base.Load();
  // The return value says whether the merge changed anything, so an empty table and the current
  // table both give false.
  EXPECT_FALSE(cgp::MergeDomainAliases({}));

  cgp::DomainAliasTable current;
  cgp::GetDomainAliases(current);
  EXPECT_FALSE(cgp::MergeDomainAliases(current));

  EXPECT_FALSE(cgp::IsLocalDomain("peer.example"));
  EXPECT_TRUE(cgp::MergeDomainAliases({{"peer.example", {"alias.peer.example"}}}));
  EXPECT_TRUE(cgp::IsLocalDomain("peer.example"));
  std::string domain = "alias.peer.example";
  // GetRealDomainName rewrites its argument in place, mapping the alias to its real domain.
  cgp::GetRealDomainName(domain);
  EXPECT_EQ(domain, "peer.example");
  // The same table again changes nothing; a different set replaces the old one.
  EXPECT_FALSE(cgp::MergeDomainAliases({{"peer.example", {"alias.peer.example"}}}));
  EXPECT_TRUE(cgp::MergeDomainAliases({{"peer.example", {"other.peer.example"}}}));
  cgp::GetDomainAliases(current);
  EXPECT_EQ(current.at("peer.example"), NameSet{"other.peer.example"});
}

}  // namespace

namespace {

// The main domain name is read once per process, so this runs in a fresh one. Exits with 0
// when, without "DomainName", only the folder domains exist.
void LoadWithoutDomainNameThenExit() {
  // ok is set inside the block so that ServerBase is destroyed before std::exit. std::exit does
  // not run destructors of local objects.
  bool ok = false;
  {
    ServerBase base;
    base.Write("Settings/Main.settings", "{ServerName = \"Example Mail\";}");
    base.Load();
    NameSet all;
    cgp::GetLocalDomains(all);
    // mail.example.com is missing because it only comes from DomainName. shared.example is present
    // as a shared domain.
    const NameSet expected = {"example.org", "shared.example", "shop.test"};
    ok = cgp::ReadMainDomainName().empty() && all == expected;
  }
  std::exit(ok ? 0 : 1);
}

TEST(ServerFilesDeathTest, WithoutDomainNameOnlyFolderDomainsExist) {
  // The threadsafe style re-runs the test binary for the child, so the child starts with fresh
  // process-wide state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadWithoutDomainNameThenExit(), testing::ExitedWithCode(0), "");
}

}  // namespace
