// The lists database on a real database file with the fixture's local domains: owners, the
// checks of added entries, removal in batches, flags with their fall-back, the look-ups with and
// without subdomains and across owners, token white lists, database failures and the one-time
// conversion of the legacy list files.
#include "store/list_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "cgp/core_values.h"
#include "kel/strings.h"
#include "store/lists_fixture.h"
#include "store/messageid_history.h"

namespace {

using liststest::ListsTest;

const cgp::Address kJohn{"john", "mail.example.com"};
const cgp::Address kDave{"dave", "example.org"};
const cgp::Address kExampleOrg{"", "example.org"};

// A list row written as another program would, on its own connection.
void InsertRow(sqlite3x::sqlite3_connection& other, int owner, int type, const char* entry) {
  sqlite3x::sqlite3_command add(other, "INSERT INTO lists VALUES(?, ?, ?, '')");
  add.bind(1, owner);
  add.bind(2, type);
  add.bind(3, std::string(entry));
  add.run();
}

TEST_F(ListsTest, OwnersOutsideTheLocalDomainsGetNoId) {
  struct Case {
    cgp::Address owner;
    bool has_id;
  };
  const Case cases[] = {
      {kJohn, true},
      {{"someone", "outside.example"}, false},
      {{"someone", ""}, false},
      {kExampleOrg, true},
      {{"", "outside.example"}, true},  // a domain owner always qualifies
      {GlobalListAddress(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lists().GetEntityId(c.owner) != 0, c.has_id) << cgp::EMail(c.owner);
  }
  // Made once: the same owner keeps its id.
  EXPECT_EQ(Lists().GetEntityId(kJohn), Lists().GetEntityId(kJohn));
  EXPECT_NE(Lists().GetEntityId(kJohn), Lists().GetEntityId(kDave));

  EXPECT_TRUE(Lists().AddEntries({{"friend@outside.example", ""}}, ListDatabase::whitelist,
                                 {"someone", "outside.example"}));
  EXPECT_TRUE(Rows(ListDatabase::whitelist).empty());
}

TEST_F(ListsTest, AddedEntriesAreCheckedAndCasedByType) {
  const std::map<std::string, std::string> keys = {
      {"friend@outside.example", "a friend"},
      {"Partner@Outside.Example", ""},
      {"outside.net", "whole domain"},
      {"x", ""},                          // too short
      {"a b@outside.example", ""},        // blank
      {"(missing)@outside.example", ""},  // no address
      {"john@mail.example.com", ""},      // the server's own address
      {"dave@Example.org", ""},           // in a local domain, any case
      {"example.org", ""},                // a local domain
      {"Example.ORG", ""},                // the same in capitals
      {"caf\xe9@outside.example", ""},    // outside the allowed bytes
      {"\"q\"@outside.example", ""},
  };
  ASSERT_TRUE(Lists().AddEntries(keys, ListDatabase::whitelist, kJohn));
  EXPECT_EQ(Rows(ListDatabase::whitelist),
            (std::vector<std::string>{"friend@outside.example|a friend", "outside.net|whole domain",
                                      "partner@outside.example|"}));

  const std::map<std::string, std::string> tokens = {
      {"MixedCase", "t"}, {"with space", ""}, {"bad\"quote", ""}, {"Z", ""}};
  ASSERT_TRUE(Lists().AddEntries(tokens, ListDatabase::tokenwhitelist));
  ASSERT_TRUE(Lists().AddEntries(tokens, ListDatabase::itokenwhitelist));
  EXPECT_EQ(Rows(ListDatabase::tokenwhitelist), std::vector<std::string>{"MixedCase|t"});
  EXPECT_EQ(Rows(ListDatabase::itokenwhitelist), std::vector<std::string>{"mixedcase|t"});

  // A repeated entry keeps its first comment.
  ASSERT_TRUE(Lists().AddEntries({{"outside.net", "later"}}, ListDatabase::whitelist, kJohn));
  EXPECT_EQ(Rows(ListDatabase::whitelist)[1], "outside.net|whole domain");
}

int CountDeletes(unsigned, void* count, void* statement, void*) {
  if (std::strncmp(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)), "DELETE", 6) == 0) {
    ++*static_cast<int*>(count);
  }
  return 0;
}

TEST_F(ListsTest, EntriesAreRemovedInBatchesOfAHundred) {
  std::map<std::string, std::string> entries;
  for (int i = 0; i < 250; ++i) entries["sender" + std::to_string(i) + "@outside.example"] = "";
  ASSERT_TRUE(Lists().AddEntries(entries, ListDatabase::blacklist, kJohn));
  ASSERT_TRUE(Lists().AddEntries({{"keep@outside.example", ""}}, ListDatabase::blacklist, kDave));
  entries["unknown@outside.example"] = "";  // not in the list: no harm

  int deletes = 0;
  sqlite3_trace_v2(db_->handle(), SQLITE_TRACE_STMT, CountDeletes, &deletes);
  ASSERT_TRUE(Lists().RemoveEntries(entries, ListDatabase::blacklist, kJohn));
  sqlite3_trace_v2(db_->handle(), 0, nullptr, nullptr);
  EXPECT_EQ(deletes, 3);
  EXPECT_EQ(Rows(ListDatabase::blacklist), std::vector<std::string>{"keep@outside.example|"});

  // Nothing to do: no statement, and no owner is made for it.
  EXPECT_TRUE(Lists().RemoveEntries(std::set<std::string>{}, ListDatabase::blacklist,
                                    {"new", "example.org"}));
  EXPECT_EQ(db_->getint("SELECT COUNT(*) FROM entities WHERE user='new'"), 0);

  ASSERT_TRUE(Lists().ClearList(ListDatabase::blacklist, kDave));
  EXPECT_TRUE(Rows(ListDatabase::blacklist).empty());
}

TEST_F(ListsTest, FlagsFallBackFromUserToDomainToSettings) {
  constexpr int kDefaults = ListDatabase::whitelistdrop | ListDatabase::whitelistsent |
                            ListDatabase::blacklistdrop;  // the built-in user_* settings
  EXPECT_EQ(Lists().GetFlags(kDave), kDefaults);

  Lists().SetFlags(kExampleOrg, ListDatabase::ruledisabled);
  EXPECT_EQ(Lists().GetFlags(kDave), ListDatabase::ruledisabled);
  EXPECT_EQ(Lists().GetFlags(kJohn), kDefaults);

  Lists().SetFlags(kDave, ListDatabase::whitelistsent);
  EXPECT_EQ(Lists().GetFlags(kDave), ListDatabase::whitelistsent);
  EXPECT_EQ(Lists().GetFlags({"erin", "example.org"}), ListDatabase::ruledisabled);

  Set({{"user_blacklistdrop", "NO"}});
  EXPECT_EQ(Lists().GetFlags(kJohn), ListDatabase::whitelistdrop | ListDatabase::whitelistsent);
  // A user outside the local domains has no row of its own, and gets none.
  Lists().SetFlags({"x", "outside.example"}, 0);
  EXPECT_EQ(Lists().GetFlags({"x", "outside.example"}),
            ListDatabase::whitelistdrop | ListDatabase::whitelistsent);
}

TEST_F(ListsTest, ExpandsAddressesWithAndWithoutSubdomains) {
  using Texts = std::vector<std::string>;
  // With the setting as the list database reads it.
  const auto Expand = [this](const cgp::Address& address) {
    return ExpandAddressForLists(address, app_.GetSettings().Scanner()->m_implysubdomains);
  };
  const cgp::Address deep{"a", "mx.mail.spam.example"};
  EXPECT_EQ(Expand(deep), (Texts{"mx.mail.spam.example", "a@mx.mail.spam.example"}));
  EXPECT_EQ(Expand({"", "spam.example"}), Texts{"spam.example"});

  Set({{"m_implysubdomains", "YES"}});
  EXPECT_EQ(Expand(deep), (Texts{"mx.mail.spam.example", "mail.spam.example", "spam.example",
                                 "a@mx.mail.spam.example"}));
  // Never the top label alone; a domain without a dot gives no domain text.
  EXPECT_EQ(Expand({"a", "localhost"}), Texts{"a@localhost"});
}

TEST_F(ListsTest, LooksUpSendersByOwnerSubdomainAndAcrossOwners) {
  ASSERT_TRUE(Lists().AddEntries({{"spam.example", ""}}, ListDatabase::blacklist));
  ASSERT_TRUE(Lists().AddEntries({{"pal@friends.example", ""}}, ListDatabase::whitelist, kJohn));
  const cgp::Address sub{"x", "mx.spam.example"};
  const cgp::Address exact{"x", "spam.example"};
  const cgp::Address pal{"pal", "friends.example"};

  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    cgp::Address address;
    bool black;
    cgp::Address owner;
    bool listed;
  };
  const Case cases[] = {
      {{}, exact, true, GlobalListAddress(), true},
      {{}, sub, true, GlobalListAddress(), false},
      {{}, exact, false, GlobalListAddress(), false},                // black, not white
      {{}, {"", "spam.example"}, true, GlobalListAddress(), false},  // no user
      {{}, pal, false, kJohn, true},
      {{}, pal, false, kDave, false},  // another user's list
      {{}, pal, false, GlobalListAddress(), false},
      {{{"m_implysubdomains", "YES"}}, sub, true, GlobalListAddress(), true},
      {{{"m_implysubdomains", "NO"}, {"m_globalwhite", "YES"}}, pal, false, kDave, true},
      {{}, pal, false, GlobalListAddress(), true},
      {{{"m_globalwhite", "NO"}}, pal, false, kDave, false},
      // Lists of an owner whose domain is not scanned are not consulted.
      {{{"filter_scanalllocaldomains", "NO"}, {"filter_scan", "(example.org)"}},
       pal,
       false,
       kJohn,
       false},
      {{{"filter_scan", "(example.org, john@mail.example.com)"}}, pal, false, kJohn, true},
  };
  for (const Case& c : cases) {
    Set(c.settings);
    EXPECT_EQ(Lists().IsListed(c.address, c.black, c.owner), c.listed)
        << cgp::EMail(c.address) << (c.black ? " black" : " white") << " of "
        << cgp::EMail(c.owner);
  }

  // A scanned address of the server itself is never listed, whatever its lists hold.
  sqlite3x::sqlite3_command insert(*db_,
                                   "INSERT INTO lists VALUES(?, 256, 'dave@example.org', '')");
  insert.bind(1, Lists().GetEntityId(GlobalListAddress()));
  insert.run();
  EXPECT_FALSE(Lists().IsListed(kDave, false));
}

// An explanation asks which entry matched: the same entry whether the copy in memory answers
// (a journal file) or the table does (a write-ahead log), also across owners.
TEST_F(ListsTest, SaysWhichEntryMatchedFromTheCopyAndFromTheTable) {
  ASSERT_TRUE(
      Lists().AddEntries({{"spam.example", ""}, {"other.example", ""}}, ListDatabase::blacklist));
  ASSERT_TRUE(Lists().AddEntries({{"pal@friends.example", ""}}, ListDatabase::whitelist, kJohn));
  const cgp::Address sub{"x", "mx.spam.example"};
  const cgp::Address pal{"pal", "friends.example"};
  sqlite3x::sqlite3_connection other(base_ / "data/tarnquill.sqlite");
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    other.execute(std::string("PRAGMA journal_mode=") + mode);
    Set({{"m_implysubdomains", "YES"}, {"m_globalwhite", "NO"}});
    ListDatabase::ListedEntry found;
    ASSERT_TRUE(Lists().IsListed(sub, true, GlobalListAddress(), &found));
    EXPECT_EQ(found.entry, "spam.example");
    EXPECT_FALSE(found.anyOwner);
    ASSERT_TRUE(Lists().IsListed(pal, false, kJohn, &found));
    EXPECT_EQ(found.entry, "pal@friends.example");
    EXPECT_FALSE(Lists().IsListed(pal, false, kDave, &found));
    Set({{"m_globalwhite", "YES"}});
    found = {};
    ASSERT_TRUE(Lists().IsListed(pal, false, kDave, &found));
    EXPECT_EQ(found.entry, "pal@friends.example");
    EXPECT_TRUE(found.anyOwner);
    // Not listed: nothing is said.
    found = {};
    EXPECT_FALSE(Lists().IsListed(sub, false, GlobalListAddress(), &found));
    EXPECT_EQ(found.entry, "");
  }
}

// Empty lists are answered without a statement until the file changes; a write by another
// connection (as by another process) is seen at the next look-up, in either journal mode.
TEST_F(ListsTest, EmptyListsSeeWhatAnotherConnectionWrites) {
  const cgp::Address pal{"pal", "friends.example"};
  const int john = Lists().GetEntityId(kJohn);
  const int server = Lists().GetEntityId(GlobalListAddress());
  ASSERT_NE(john, 0);
  sqlite3x::sqlite3_connection other(base_ / "data/tarnquill.sqlite");
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    other.execute(std::string("PRAGMA journal_mode=") + mode);
    other.execute("DELETE FROM lists");
    other.execute("DELETE FROM entities_flags");
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(Lists().IsListed(pal, true));
      EXPECT_FALSE(Lists().IsListed(pal, false, kJohn));
      EXPECT_FALSE(Lists().IsWhitelistedToken("Token"));
      EXPECT_EQ(Lists().GetFlags(kJohn), Lists().GetFlags(kDave));
    }
    const auto insert = [&](int owner, int type, const char* entry) {
      InsertRow(other, owner, type, entry);
    };
    insert(server, ListDatabase::blacklist, "friends.example");
    EXPECT_TRUE(Lists().IsListed(pal, true));
    EXPECT_FALSE(Lists().IsListed(pal, false, kJohn));
    insert(john, ListDatabase::whitelist, "pal@friends.example");
    EXPECT_TRUE(Lists().IsListed(pal, false, kJohn));
    insert(server, ListDatabase::itokenwhitelist, "token");
    EXPECT_TRUE(Lists().IsWhitelistedToken("Token"));
    sqlite3x::sqlite3_command flags(other, "INSERT INTO entities_flags VALUES(?, 0x111)");
    flags.bind(1, john);
    flags.run();
    EXPECT_EQ(Lists().GetFlags(kJohn), 0x111);
    // Written through this object, and gone again.
    ASSERT_TRUE(Lists().ClearList(ListDatabase::blacklist, GlobalListAddress()));
    EXPECT_FALSE(Lists().IsListed(pal, true));
  }
}

// Within a counter scope (one scanned message) the empty lists stay as first seen: a write by
// another connection shows from the next scope on, a write through this object at once.
TEST_F(ListsTest, CounterScopeSeesOtherWritersFromTheNextScope) {
  const cgp::Address pal{"pal", "friends.example"};
  const int server = Lists().GetEntityId(GlobalListAddress());
  sqlite3x::sqlite3_connection other(base_ / "data/tarnquill.sqlite");
  other.execute("DELETE FROM lists");
  const auto black_list_pal = [&] {
    sqlite3x::sqlite3_command add(other, "INSERT INTO lists VALUES(?, ?, 'friends.example', '')");
    add.bind(1, server);
    add.bind(2, ListDatabase::blacklist);
    add.run();
  };
  {
    const ListDatabase::CounterScope scope(&Lists());
    EXPECT_FALSE(Lists().IsListed(pal, true));
    black_list_pal();
    EXPECT_FALSE(Lists().IsListed(pal, true));
    {
      const ListDatabase::CounterScope inner(&Lists());
      EXPECT_TRUE(Lists().IsListed(pal, true));
    }
    ASSERT_TRUE(Lists().AddEntries({{"pal@friends.example", ""}}, ListDatabase::whitelist,
                                   GlobalListAddress()));
    EXPECT_TRUE(Lists().IsListed(pal, false));
    ASSERT_TRUE(Lists().ClearList(ListDatabase::blacklist, GlobalListAddress()));
    EXPECT_FALSE(Lists().IsListed(pal, true));
  }
  // Without a scope every look-up reads the counter.
  black_list_pal();
  EXPECT_TRUE(Lists().IsListed(pal, true));
}

// The scan's look-ups answer from a copy of the lists, read again for every write that can change
// them and for no other: the reply history's records on the same connection (one a message)
// leave it, while any other row this connection changes, another connection's commit and a
// reopen of the file each bring a new read, whose answers show the change.
TEST_F(ListsTest, CopyOfTheListsIsReadAgainForEveryWriteOfTheListsAlone) {
  const cgp::Address pal{"pal", "friends.example"};
  const int server = Lists().GetEntityId(GlobalListAddress());
  ASSERT_TRUE(Lists().AddEntries({{"Token", ""}}, ListDatabase::tokenwhitelist));
  int reads = 0;
  const auto count_reads = [](unsigned, void* context, void* statement, void*) {
    if (std::strstr(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)), "typeof(entry)") != nullptr)
      ++*static_cast<int*>(context);
    return 0;
  };
  const auto trace = [&] {
    sqlite3_trace_v2(db_->handle(), SQLITE_TRACE_STMT, count_reads, &reads);
  };
  trace();
  MessageIdHistory history(db_.get());
  sqlite3x::sqlite3_connection other(base_ / "data/tarnquill.sqlite");
  const auto black_list_pal = [&](sqlite3x::sqlite3_connection& connection) {
    sqlite3x::sqlite3_command add(connection,
                                  "INSERT INTO lists VALUES(?, ?, 'friends.example', '')");
    add.bind(1, server);
    add.bind(2, ListDatabase::blacklist);
    add.run();
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    bool read_again;
    bool pal_listed;
  };
  int message = 0;
  const Step steps[] = {
      {"nothing", [] {}, false, false},
      {"the history records a message",
       [&] { history.Record("<" + std::to_string(++message) + "@example.org>"); }, false, false},
      {"and another", [&] { history.Record("<" + std::to_string(++message) + "@example.org>"); },
       false, false},
      {"another connection lists pal", [&] { black_list_pal(other); }, true, true},
      {"the history records a message",
       [&] { history.Record("<" + std::to_string(++message) + "@example.org>"); }, false, true},
      {"this connection clears the list, not through the lists",
       [&] { db_->execute("DELETE FROM lists WHERE type=257"); }, true, false},
      {"this connection lists pal, not through the lists", [&] { black_list_pal(*db_); }, true,
       true},
      {"another connection writes something else",
       [&] { other.execute("CREATE TABLE IF NOT EXISTS unrelated (a)"); }, true, true},
      {"the file is opened again",
       [&] {
         db_->reopen();
         trace();
       },
       true, true},
  };
  EXPECT_TRUE(Lists().IsWhitelistedToken("Token"));
  for (const Step& step : steps) {
    step.act();
    reads = 0;
    for (int message_scan = 0; message_scan < 2; ++message_scan) {
      const ListDatabase::CounterScope scope(&Lists());
      EXPECT_EQ(Lists().IsListed(pal, true), step.pal_listed) << step.what;
      EXPECT_TRUE(Lists().IsWhitelistedToken("Token")) << step.what;
      EXPECT_FALSE(Lists().IsWhitelistedToken("token")) << step.what;
    }
    EXPECT_EQ(reads, step.read_again ? 1 : 0) << step.what;
  }
}

// Changes through this object (additions, removals, cleared lists, and the owners and flags they
// make) are made in the copy instead of reading it again; other connections' writes read it again.
// After every step the copy answers every look-up as one read afresh from the table by another
// connection does.
TEST_F(ListsTest, CopyEditedForOwnChangesAnswersAsACopyReadAfresh) {
  const cgp::Address newbie{"Newbie", "Mail.Example.COM"};
  const int server = Lists().GetEntityId(GlobalListAddress());
  const int john = Lists().GetEntityId(kJohn);
  ASSERT_TRUE(Lists().AddEntries({{"first.example", ""}}, ListDatabase::whitelist));
  int reads = 0;
  sqlite3_trace_v2(
      db_->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        if (std::strstr(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)), "typeof(entry)"))
          ++*static_cast<int*>(context);
        return 0;
      },
      &reads);
  sqlite3x::sqlite3_connection other(base_ / "data/tarnquill.sqlite");
  const auto insert = [&](int owner, int type, const char* entry) {
    InsertRow(other, owner, type, entry);
  };
  using Entries = std::map<std::string, std::string>;
  struct Step {
    const char* what;
    std::function<void()> act;
    bool read_again;
  };
  const Step steps[] = {
      {"john white-lists pal",
       [&] {
         Lists().AddEntries({{"Pal@Friends.example", ""}}, ListDatabase::whitelist, kJohn);
       },
       false},
      {"the server black-lists a domain",
       [&] {
         Lists().AddEntries({{"friends.example", ""}}, ListDatabase::blacklist);
       },
       false},
      {"token entries with and without case",
       [&] {
         Lists().AddEntries({{"Token", ""}}, ListDatabase::tokenwhitelist);
         Lists().AddEntries({{"WORD", ""}}, ListDatabase::itokenwhitelist);
       },
       false},
      {"john's token entry, not the server's",
       [&] {
         Lists().AddEntries({{"johns", ""}}, ListDatabase::itokenwhitelist, kJohn);
       },
       false},
      {"a new owner with an entry",
       [&] {
         Lists().AddEntries({{"x@outside.example", ""}}, ListDatabase::blacklist, newbie);
       },
       false},
      {"flags of a new owner", [&] { Lists().SetFlags(kDave, 0x11); }, false},
      {"entries already there",
       [&] {
         Lists().AddEntries({{"pal@friends.example", ""}}, ListDatabase::whitelist, kJohn);
       },
       false},
      {"entries the checks refuse",
       [&] {
         Lists().AddEntries(Entries{{"x", ""}}, ListDatabase::whitelist, kJohn);
       },
       false},
      {"another connection adds", [&] { insert(john, ListDatabase::blacklist, "bad.example"); },
       true},
      {"an addition after it",
       [&] {
         Lists().AddEntries({{"y@bad.example", ""}}, ListDatabase::whitelist);
       },
       false},
      {"a removal",
       [&] {
         Lists().RemoveEntries(Entries{{"friends.example", ""}}, ListDatabase::blacklist);
       },
       false},
      {"a removal of entries in other cases and of missing ones",
       [&] {
         Lists().RemoveEntries(Entries{{"PAL@friends.example", ""}, {"nobody.example", ""}},
                               ListDatabase::whitelist, kJohn);
       },
       false},
      {"a token entry removed",
       [&] {
         Lists().RemoveEntries(Entries{{"WORD", ""}}, ListDatabase::itokenwhitelist);
       },
       false},
      {"another connection lists the entry that ends a removal's list",
       [&] { insert(john, ListDatabase::blacklist, "@"); }, true},
      {"a removal, which removes that entry too",
       [&] {
         Lists().RemoveEntries(Entries{{"bad.example", ""}}, ListDatabase::blacklist, kJohn);
       },
       false},
      {"a list cleared", [&] { Lists().ClearList(ListDatabase::whitelist, kJohn); }, false},
      {"the server's entry that john held too, cleared",
       [&] {
         Lists().AddEntries({{"y@bad.example", ""}}, ListDatabase::whitelist, kJohn);
         Lists().ClearList(ListDatabase::whitelist, GlobalListAddress());
       },
       false},
      {"another connection empties the lists", [&] { other.execute("DELETE FROM lists"); }, true},
      {"an addition to empty lists",
       [&] {
         Lists().AddEntries({{"pal@friends.example", ""}}, ListDatabase::whitelist, kDave);
       },
       false},
      {"flags changed", [&] { Lists().SetFlags(kDave, 0x2); }, false},
      {"the server's own token entry by another connection",
       [&] { insert(server, ListDatabase::tokenwhitelist, "Other"); }, true},
      {"and one of ours",
       [&] {
         Lists().AddEntries({{"Ours", ""}}, ListDatabase::tokenwhitelist);
       },
       false},
  };
  const cgp::Address addresses[] = {{"pal", "friends.example"},
                                    {"someone", "sub.friends.example"},
                                    {"x", "outside.example"},
                                    {"y", "bad.example"},
                                    {"z", "first.example"}};
  const cgp::Address owners[] = {GlobalListAddress(), kJohn, kDave, newbie, kExampleOrg};
  const char* const words[] = {"Token", "token", "WORD", "word", "johns", "Other", "Ours", "ours"};
  const int types[] = {ListDatabase::whitelist, ListDatabase::blacklist,
                       ListDatabase::tokenwhitelist, ListDatabase::itokenwhitelist};
  // What a list database answers, as one text.
  const auto answers = [&](ListDatabase& lists) {
    std::string text;
    for (const char* global : {"NO", "YES"}) {
      Set({{"m_globalwhite", global}, {"m_globalblack", global}});
      for (const cgp::Address& address : addresses) {
        for (const cgp::Address& owner : owners) {
          for (const bool black : {false, true}) {
            ListDatabase::ListedEntry found;
            text += lists.IsListed(address, black, owner, &found) ? "+" + found.entry : "-";
          }
        }
      }
    }
    for (const char* word : words) text += lists.IsWhitelistedToken(word) ? '+' : '-';
    for (const int type : types) text += lists.IsEmptyList(type) ? 'E' : 'F';
    for (const cgp::Address& owner : owners) text += std::to_string(lists.GetFlags(owner)) + ",";
    return text;
  };
  answers(Lists());
  for (const Step& step : steps) {
    step.act();
    reads = 0;
    const std::string kept = answers(Lists());
    EXPECT_EQ(reads, step.read_again ? 1 : 0) << step.what;
    sqlite3x::sqlite3_connection fresh(base_ / "data/tarnquill.sqlite");
    ListDatabase afresh(&fresh, app_.GetSettings());
    EXPECT_EQ(kept, answers(afresh)) << step.what;
  }
}

// Lists larger than the bound are read again on a thread of their own: the look-up that finds
// another connection's write answers from the copy as it was, those after the read from the new
// one; changes made through the object while the read runs stay made, and after the file was
// opened again the look-up reads the new file's lists itself when they are empty.
TEST_F(ListsTest, LargeListsAreReadAgainBesideTheLookUps) {
  Lists().SetBackgroundReadFrom(0);
  Lists().SetReadInterval(std::chrono::milliseconds(0));
  const int server = Lists().GetEntityId(GlobalListAddress());
  ASSERT_TRUE(Lists().AddEntries({{"old.example", ""}}, ListDatabase::blacklist));
  ASSERT_TRUE(Lists().AddEntries({{"Token", ""}}, ListDatabase::tokenwhitelist));
  const cgp::Address old_sender{"x", "old.example"};
  // The first copy is read beside the look-ups as well; they ask the table meanwhile.
  EXPECT_TRUE(Lists().IsListed(old_sender, true));
  Lists().WaitForCopy();
  sqlite3x::sqlite3_connection other(base_ / "data/tarnquill.sqlite");
  using Entries = std::map<std::string, std::string>;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string domain = "new" + std::to_string(round) + ".example";
    const cgp::Address new_sender{"x", domain};
    InsertRow(other, server, ListDatabase::blacklist, domain.c_str());
    EXPECT_FALSE(Lists().IsListed(new_sender, true));
    // While the read may run: a removal and an addition of this object's own.
    ASSERT_TRUE(Lists().RemoveEntries(Entries{{"old.example", ""}}, ListDatabase::blacklist));
    ASSERT_TRUE(
        Lists().AddEntries({{"Own" + std::to_string(round), ""}}, ListDatabase::tokenwhitelist));
    EXPECT_FALSE(Lists().IsListed(old_sender, true));
    Lists().WaitForCopy();
    EXPECT_TRUE(Lists().IsListed(new_sender, true));
    EXPECT_FALSE(Lists().IsListed(old_sender, true));
    EXPECT_TRUE(Lists().IsWhitelistedToken("Own" + std::to_string(round)));
    EXPECT_TRUE(Lists().IsWhitelistedToken("Token"));
    ASSERT_TRUE(Lists().AddEntries({{"old.example", ""}}, ListDatabase::blacklist));
    EXPECT_TRUE(Lists().IsListed(old_sender, true));
  }
  // Another file in the name's place: its lists answer at once.
  {
    sqlite3x::sqlite3_connection replaced(base_ / "data/replaced.sqlite");
    CreateSchema(replaced);
  }
  ASSERT_EQ(
      ::rename((base_ / "data/replaced.sqlite").c_str(), (base_ / "data/tarnquill.sqlite").c_str()),
      0);
  db_->reopen();
  EXPECT_FALSE(Lists().IsListed(old_sender, true));
  EXPECT_FALSE(Lists().IsWhitelistedToken("Token"));
  Lists().WaitForCopy();
  EXPECT_FALSE(Lists().IsListed(old_sender, true));
  EXPECT_TRUE(Lists().IsEmptyList(ListDatabase::blacklist));
}

// While the first copy is read (the reading thread held here at the connection's lock), the
// look-ups answer from the table, across owners as well, and right. A file made before the index
// by entry gets it at the start, and every statement the look-ups run there searches an index
// rather than reading the table: at 1,000,000 rows a read of the table costs a message about a
// third of a second.
TEST_F(ListsTest, LookUpsDuringTheStartReadSearchIndexesAcrossOwnersToo) {
  const auto index_made = [&] {
    return db_->getint("SELECT COUNT(*) FROM sqlite_master WHERE name='lists_by_entry'") == 1;
  };
  ASSERT_FALSE(index_made());
  using Entries = std::map<std::string, std::string>;
  ASSERT_TRUE(Lists().AddEntries(Entries{{"spam.example", ""}}, ListDatabase::blacklist, kJohn));
  ASSERT_TRUE(
      Lists().AddEntries(Entries{{"bad@evil.example", ""}}, ListDatabase::blacklist, kDave));
  ASSERT_TRUE(
      Lists().AddEntries(Entries{{"kin@family.example", ""}}, ListDatabase::whitelist, kJohn));
  ASSERT_TRUE(Lists().AddEntries(Entries{{"pal@friends.example", ""}}, ListDatabase::whitelist));
  ASSERT_TRUE(Lists().AddEntries(Entries{{"Word", ""}}, ListDatabase::tokenwhitelist));
  Set({{"m_globalblack", "YES"}, {"m_globalwhite", "NO"}, {"m_implysubdomains", "YES"}});
  Lists().SetBackgroundReadFrom(0);
  Lists().SetReadInterval(std::chrono::milliseconds(0));

  // The statements of the look-ups, made on this thread.
  struct Traced {
    std::thread::id thread = std::this_thread::get_id();
    std::set<std::string> texts;
  } traced;
  sqlite3_trace_v2(
      db_->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        auto* into = static_cast<Traced*>(context);
        if (std::this_thread::get_id() == into->thread)
          into->texts.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
      },
      &traced);

  struct Case {
    cgp::Address address;
    bool black;
    cgp::Address owner;
    const char* entry;  // the entry that matched; empty: not listed
  };
  const Case cases[] = {
      {{"x", "mx.spam.example"}, true, GlobalListAddress(), "spam.example"},  // john's
      {{"bad", "evil.example"}, true, kJohn, "bad@evil.example"},             // dave's
      {{"good", "evil.example"}, true, GlobalListAddress(), ""},
      {{"kin", "family.example"}, true, GlobalListAddress(), ""},  // white, not black
      {{"kin", "family.example"}, false, kJohn, "kin@family.example"},
      {{"kin", "family.example"}, false, kDave, ""},  // white lists stay each owner's
      {{"pal", "friends.example"}, false, GlobalListAddress(), "pal@friends.example"},
  };
  const auto check = [&] {
    for (const Case& c : cases) {
      ListDatabase::ListedEntry found;
      EXPECT_EQ(Lists().IsListed(c.address, c.black, c.owner, &found), *c.entry != 0)
          << cgp::EMail(c.address) << (c.black ? " black" : " white") << " of "
          << cgp::EMail(c.owner);
      EXPECT_EQ(found.entry, c.entry) << cgp::EMail(c.address);
    }
    EXPECT_TRUE(Lists().IsWhitelistedToken("Word"));
    EXPECT_FALSE(Lists().IsWhitelistedToken("word"));
  };
  {
    const kel::MutexLock hold(db_->mutex());
    Lists().StartCopy();
    EXPECT_TRUE(index_made());
    check();
  }
  sqlite3_trace_v2(db_->handle(), 0, nullptr, nullptr);
  int asked = 0;
  for (const std::string& text : traced.texts) {
    if (text.rfind("SELECT EXISTS(SELECT 1 FROM lists", 0) != 0) continue;
    ++asked;
    sqlite3x::sqlite3_command plan(*db_, "EXPLAIN QUERY PLAN " + text);
    sqlite3x::sqlite3_cursor step = plan.reader();
    std::string steps;
    while (step.step()) steps += step.getstring(3) + "; ";
    EXPECT_EQ(steps.find("SCAN lists"), std::string::npos) << text << ": " << steps;
    if (text.find("entities") == std::string::npos) {
      EXPECT_NE(steps.find("lists_by_entry"), std::string::npos) << text << ": " << steps;
    }
  }
  // Across owners, for one owner, by text and alone for the explanation, and the words.
  EXPECT_GE(asked, 4);
  Lists().WaitForCopy();
  check();
}

// Without a look-up across owners the file is spared the index (a third of its size).
TEST_F(ListsTest, NoIndexByEntryWhileEveryOwnersListsStayTheirOwn) {
  Set({{"m_globalblack", "NO"}, {"m_globalwhite", "NO"}});
  Lists().StartCopy();
  EXPECT_EQ(db_->getint("SELECT COUNT(*) FROM sqlite_master WHERE name='lists_by_entry'"), 0);
}

// A restored file (another renamed over the database and the connection opened again) is read
// on the background read's thread like any other change: no look-up reads it, the old file's copy
// answers meanwhile, and changes made through the object at once (with the new file's owner ids,
// which the old copy gives to other owners) land in the new file's copy, not in the old one.
TEST_F(ListsTest, RestoredFileIsReadBesideTheLookUps) {
  Lists().SetBackgroundReadFrom(0);
  Lists().SetReadInterval(std::chrono::milliseconds(0));
  const cgp::Address ann{"ann", "mail.example.com"};
  const cgp::Address bob{"bob", "mail.example.com"};
  using Entries = std::map<std::string, std::string>;
  ASSERT_TRUE(Lists().AddEntries(Entries{{"old.example", ""}}, ListDatabase::blacklist, ann));
  ASSERT_TRUE(Lists().AddEntries(Entries{{"kept.example", ""}}, ListDatabase::whitelist, bob));
  const int ann_id = Lists().GetEntityId(ann);
  // The restored file: bob owns ann's id there, and lists another domain.
  const std::string restored = base_ / "data/restored.sqlite";
  {
    sqlite3x::sqlite3_connection file(restored);
    CreateSchema(file);
    sqlite3x::sqlite3_command owner(file, "INSERT INTO entities VALUES(?, 'bob', ?)");
    owner.bind(1, ann_id);
    owner.bind(2, std::string("mail.example.com"));
    owner.run();
    InsertRow(file, ann_id, ListDatabase::whitelist, "restored.example");
  }
  // Reads of the copy made on this thread (the look-ups').
  struct Reads {
    std::thread::id thread = std::this_thread::get_id();
    std::atomic<int> here{0};
  } reads;
  const auto trace = [&] {
    sqlite3_trace_v2(
        db_->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
          auto* counted = static_cast<Reads*>(context);
          if (std::strstr(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)), "typeof(entry)") &&
              std::this_thread::get_id() == counted->thread)
            ++counted->here;
          return 0;
        },
        &reads);
  };
  const cgp::Address old_sender{"x", "old.example"};
  const cgp::Address restored_sender{"x", "restored.example"};
  const cgp::Address added_sender{"x", "added.example"};
  EXPECT_TRUE(Lists().IsListed(old_sender, true, ann));
  Lists().WaitForCopy();
  ASSERT_EQ(::rename(restored.c_str(), (base_ / "data/tarnquill.sqlite").c_str()), 0);
  db_->reopen();
  trace();
  {
    const ListDatabase::CounterScope scope(&Lists());
    // The old file's copy, or the new one's when its read was quick: either is whole.
    const bool old_lists = Lists().IsListed(old_sender, true, ann);
    EXPECT_NE(old_lists, Lists().IsListed(restored_sender, false, bob));
  }
  // Bob's addition has ann's id in the old copy: ann never gets it.
  ASSERT_TRUE(Lists().AddEntries(Entries{{"added.example", ""}}, ListDatabase::blacklist, bob));
  EXPECT_FALSE(Lists().IsListed(added_sender, true, ann));
  Lists().WaitForCopy();
  EXPECT_EQ(reads.here, 0);
  EXPECT_FALSE(Lists().IsListed(old_sender, true, ann));
  EXPECT_TRUE(Lists().IsListed(restored_sender, false, bob));
  EXPECT_TRUE(Lists().IsListed(added_sender, true, bob));
  EXPECT_FALSE(Lists().IsListed(added_sender, true, ann));
  EXPECT_FALSE(Lists().IsListed({"x", "kept.example"}, false, bob));
}

// A big list is cleared a step at a time, in the table and in the copy: between the steps the
// connection and the copy are free, so that a look-up made there (on another thread, as a scan)
// answers while the clear goes on, and the clear ends with the list empty and the others whole.
TEST_F(ListsTest, ClearingABigListLetsLookUpsGoOnBetweenItsSteps) {
  constexpr int kEntries = 95;
  Lists().SetClearStep(10);
  std::map<std::string, std::string> entries;
  for (int i = 0; i < kEntries; ++i) entries["d" + std::to_string(i) + ".example"] = "";
  ASSERT_TRUE(Lists().AddEntries(entries, ListDatabase::blacklist));
  ASSERT_TRUE(Lists().AddEntries({{"pal.example", ""}}, ListDatabase::whitelist));
  ASSERT_TRUE(Lists().AddEntries({{"d0.example", ""}}, ListDatabase::blacklist, kJohn));
  const cgp::Address pal{"x", "pal.example"};
  const cgp::Address first{"x", "d0.example"};
  EXPECT_TRUE(Lists().IsListed(first, true));
  int steps = 0;
  int answered = 0;
  Lists().SetStepHook([&] {
    ++steps;
    auto look_up = std::async(std::launch::async, [&] {
      const ListDatabase::CounterScope scope(&Lists());
      return Lists().IsListed(pal, false) && Lists().IsListed(first, true, kJohn);
    });
    // Bounded only so that a look-up held by the clear fails the test instead of hanging it.
    if (look_up.wait_for(std::chrono::minutes(1)) == std::future_status::ready && look_up.get())
      ++answered;
  });
  ASSERT_TRUE(Lists().ClearList(ListDatabase::blacklist, GlobalListAddress()));
  Lists().SetStepHook(nullptr);
  // Nine steps of the table's rows, nine more of the copy's entries.
  EXPECT_EQ(steps, 18);
  EXPECT_EQ(answered, steps);
  for (int i = 0; i < kEntries; ++i) {
    EXPECT_FALSE(Lists().IsListed({"x", "d" + std::to_string(i) + ".example"}, true)) << i;
  }
  EXPECT_TRUE(Lists().IsListed(first, true, kJohn));
  EXPECT_TRUE(Lists().IsListed(pal, false));
  EXPECT_EQ(Rows(ListDatabase::blacklist), std::vector<std::string>{"d0.example|"});
  // A copy read afresh agrees.
  db_->reopen();
  EXPECT_FALSE(Lists().IsListed(first, true));
  EXPECT_TRUE(Lists().IsListed(first, true, kJohn));
}

// The copy answers a word as the statement over the table does, for entries and words in every
// case, high bytes and one-byte words included, and for entries of another owner.
TEST_F(ListsTest, TokenLookUpsFromTheCopyAnswerAsTheTableDoes) {
  const int server = Lists().GetEntityId(GlobalListAddress());
  const int john = Lists().GetEntityId(kJohn);
  struct Row {
    int owner;
    int type;
    const char* entry;
  };
  const Row rows[] = {
      {server, ListDatabase::tokenwhitelist, "MixedCase"},
      {server, ListDatabase::itokenwhitelist, "lower"},
      {server, ListDatabase::itokenwhitelist, "UPPER"},
      {server, ListDatabase::itokenwhitelist, "caf\xe9"},
      {server, ListDatabase::tokenwhitelist, "CAF\xc9"},
      {server, ListDatabase::itokenwhitelist, "x"},
      {john, ListDatabase::itokenwhitelist, "johns"},
  };
  for (const Row& row : rows) {
    sqlite3x::sqlite3_command add(*db_, "INSERT INTO lists VALUES(?, ?, ?, '')");
    add.bind(1, row.owner);
    add.bind(2, row.type);
    add.bind(3, std::string(row.entry));
    add.run();
  }
  const char* const words[] = {"MixedCase", "mixedcase", "MIXEDCASE", "lower",   "LOWER",
                               "Lower",     "UPPER",     "upper",     "caf\xe9", "CAF\xc9",
                               "caf\xc9",   "CAF\xe9",   "x",         "X",       "y",
                               "lowe",      "lowerr",    "johns",     "JOHNS"};
  // The filter a message's words are asked of first lets through every word the lists hold, and
  // rules out some that they do not.
  const ListDatabase::TokenFilter filter = Lists().TokenWhitelistFilter();
  int ruled_out = 0;
  for (const char* word : words) {
    sqlite3x::sqlite3_command test(
        *db_,
        "SELECT COUNT(*) FROM lists, entities WHERE lists.entity=entities.id AND "
        "entities.user='' AND entities.domain='' AND ((entry=?1 AND type=528) OR "
        "(entry=?2 AND type=512))");
    test.bind(1, std::string(word));
    test.bind(2, kel::ToLowerCopy(word));
    const bool listed = test.getint() > 0;
    EXPECT_EQ(Lists().IsWhitelistedToken(word), listed) << word;
    if (listed) {
      EXPECT_TRUE(filter.MayHold(word)) << word;
    }
    ruled_out += filter.MayHold(word) ? 0 : 1;
  }
  EXPECT_GT(ruled_out, 0);
  EXPECT_FALSE(filter.MayHold(""));
}

TEST_F(ListsTest, TokenWhitelistsOfTheServerWithAndWithoutCase) {
  ASSERT_TRUE(Lists().AddEntries({{"ExactCase", ""}}, ListDatabase::tokenwhitelist));
  ASSERT_TRUE(Lists().AddEntries({{"AnyCase", ""}}, ListDatabase::itokenwhitelist));
  ASSERT_TRUE(Lists().AddEntries({{"users-token", ""}}, ListDatabase::itokenwhitelist, kJohn));
  struct Case {
    const char* token;
    bool listed;
  };
  const Case cases[] = {{"ExactCase", true}, {"exactcase", false},   {"ANYCASE", true},
                        {"anycase", true},   {"users-token", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(Lists().IsWhitelistedToken(c.token), c.listed) << c.token;

  // In client mode the controller's copies answer, and the database is left alone.
  Lists().SetTokenWhitelistCopies({"Copied"}, {"icopied"});
  ClientMode = true;
  const bool copied = Lists().IsWhitelistedToken("Copied");
  const bool icopied = Lists().IsWhitelistedToken("ICopied");
  const bool exact = Lists().IsWhitelistedToken("ExactCase");
  // The controller's copies hold no filter: every word is asked of them.
  const bool filtered = !Lists().TokenWhitelistFilter().MayHold("Copied");
  const bool added = Lists().AddEntries({{"more", ""}}, ListDatabase::tokenwhitelist);
  ClientMode = false;
  EXPECT_TRUE(copied);
  EXPECT_TRUE(icopied);
  EXPECT_FALSE(exact);
  EXPECT_FALSE(filtered);
  EXPECT_TRUE(added);
  EXPECT_EQ(Rows(ListDatabase::tokenwhitelist), std::vector<std::string>{"ExactCase|"});
}

TEST_F(ListsTest, DatabaseFailuresGiveNegativeAnswers) {
  ASSERT_TRUE(Lists().AddEntries({{"old.example", ""}}, ListDatabase::whitelist, kJohn));
  db_->execute(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON lists WHEN NEW.entry LIKE 'refused%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // All or nothing: the entry before the refused one is rolled back with it.
  EXPECT_FALSE(Lists().AddEntries({{"a.example", ""}, {"refused.example", ""}},
                                  ListDatabase::whitelist, kJohn));
  EXPECT_EQ(Rows(ListDatabase::whitelist), std::vector<std::string>{"old.example|"});
  // The connection is free again for the next statement.
  EXPECT_TRUE(Lists().AddEntries({{"b.example", ""}}, ListDatabase::whitelist, kJohn));

  // Making a new owner that fails leaves the changes as an exception; SetFlags stays silent.
  db_->execute(
      "CREATE TEMP TRIGGER no_owner BEFORE INSERT ON entities "
      "BEGIN SELECT RAISE(ABORT, 'no owner'); END");
  EXPECT_THROW(Lists().AddEntries({{"c.example", ""}}, ListDatabase::whitelist, kDave),
               sqlite3x::database_error);
  EXPECT_THROW(Lists().ClearList(ListDatabase::whitelist, kDave), sqlite3x::database_error);
  Lists().SetFlags(kDave, 0);
  EXPECT_TRUE(Lists().ClearList(ListDatabase::whitelist, kJohn));

  // A closed database: look-ups answer "not listed" and the settings' flags.
  db_->close();
  EXPECT_FALSE(Lists().IsListed({"x", "old.example"}, false, kJohn));
  EXPECT_FALSE(Lists().IsWhitelistedToken("token"));
  EXPECT_EQ(Lists().GetFlags(kJohn), 19);
  EXPECT_EQ(Lists().GetEntityId(kJohn), 0);
}

class LegacyListsTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    base_.Write("data/blacklist.data",
                "  Spammer@Bad.Example ;;  Caught  in May  \n"
                "\n"
                "bad.example\n");
    base_.Write("data/whitelist.data", "friend@good.example;ok\r\n");
    base_.Write("data/tokenwhitelist.data", "TokenCase;t\n");
    base_.Write("data/itokenwhitelist.data", "IToken\n");
    base_.Write("data/user/example.org/Dave.whitelist.data", "pal@friends.example;pal\n");
    base_.Write("data/user/example.org/dave.blacklist.data", "foe@enemies.example\n");
    base_.Write("data/user/example.org/dave.tarnquill.settings",
                "{whitelistdrop = YES; whitelistsent = NO; ruledisabled = YES;}");
    base_.Write("data/user/example.org/notes.txt", "left over");
    base_.Write("data/user/outside.example/someone.whitelist.data", "x@y.example\n");
  }

  // entity "user@domain" + "|" + type + "|" + entry + "|" + comment, in that order.
  std::vector<std::string> AllRows() {
    sqlite3x::sqlite3_command query(
        *db_,
        "SELECT user || '@' || domain || '|' || type || '|' || entry || '|' || "
        "IFNULL(comment, 'NULL') FROM lists, entities WHERE lists.entity = entities.id "
        "ORDER BY 1");
    std::vector<std::string> rows;
    sqlite3x::sqlite3_cursor cursor = query.reader();
    while (cursor.step()) rows.push_back(cursor.getstring(0));
    return rows;
  }
};

TEST_F(LegacyListsTest, ImportsEveryFileOnceAndRemovesThem) {
  Lists().ImportLegacyLists(base_.Path() + "/");
  EXPECT_EQ(AllRows(), (std::vector<std::string>{
                           "@|256|friend@good.example|ok",
                           "@|257|bad.example|NULL",
                           "@|257|spammer@bad.example|Caught  in May",
                           "@|512|itoken|NULL",
                           "@|528|tokencase|t",
                           "dave@example.org|256|pal@friends.example|pal",
                           "dave@example.org|257|foe@enemies.example|NULL",
                       }));
  EXPECT_EQ(Lists().GetFlags(kDave), ListDatabase::whitelistdrop | ListDatabase::ruledisabled);
  for (const char* gone : {"data/blacklist.data", "data/whitelist.data", "data/tokenwhitelist.data",
                           "data/itokenwhitelist.data", "data/user"}) {
    EXPECT_FALSE(base_.Exists(gone)) << gone;
  }
}

TEST_F(LegacyListsTest, AFileWhoseImportFailsStaysWithItsFolder) {
  base_.Write("data/user/example.org/dave.blacklist.data", "foe@enemies.example\nrefused\n");
  db_->execute(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON lists WHEN NEW.entry = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Lists().ImportLegacyLists(base_.Path() + "/");

  EXPECT_TRUE(base_.Exists("data/user/example.org/dave.blacklist.data"));
  EXPECT_EQ(db_->getint("SELECT COUNT(*) FROM lists WHERE entry = 'foe@enemies.example'"), 0);
  EXPECT_FALSE(base_.Exists("data/blacklist.data"));  // committed before the failure
  EXPECT_TRUE(base_.Exists("data/user"));

  // Once the cause is gone, the conversion finishes what was left.
  db_->execute("DROP TRIGGER refuse");
  base_.Write("data/user/example.org/dave.blacklist.data", "foe@enemies.example\n");
  Lists().ImportLegacyLists(base_.Path() + "/");
  EXPECT_EQ(db_->getint("SELECT COUNT(*) FROM lists WHERE entry = 'foe@enemies.example'"), 1);
  EXPECT_FALSE(base_.Exists("data/user"));
}

}  // namespace
