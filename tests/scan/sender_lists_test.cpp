// The sender against the server's lists and the recipients' domain and account lists, in one
// table of messages and verdicts, and the white-listing of sent-to addresses.
#include "scan/sender_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "kel/log.h"
#include "store/lists_fixture.h"

namespace {

using liststest::ListsTest;

// kJohn and kDave are the default recipients of every Message, and each owns account-level lists
// in some cases. kGlobal and kNone are both default-constructed addresses. kGlobal is used as the
// owner of server-wide entries, which the owner label at the end of the first test names "server".
// kNone fills the argument slot after From in both checks.
const cgp::Address kJohn{"john", "mail.example.com"};
const cgp::Address kDave{"dave", "example.org"};
const cgp::Address kGlobal{};
const cgp::Address kNone{};
const cgp::Address kSpammer{"spammer", "bad.example"};
const cgp::Address kPal{"pal", "friends.example"};

// One row to store in the lists table. The owner's shape chooses the list: an empty address is the
// server, an empty user with a domain is that domain, and a full address is an account.
struct Entry {
  cgp::Address owner;
  int type;
  const char* entry;
};

// One message's addresses: the return path split and its real account, then what the case
// changes of the rest.
struct Message {
  // A case starts from the return path and the real account behind it, which differ only in the
  // split-return-path cases.
  Message(cgp::Address path, cgp::Address real) : return_path(path), real_sender(real) {}
  Message Local() const {
    return Change([](Message& m) { m.sender_local = true; });
  }
  Message From(cgp::Address a) const {
    return Change([&](Message& m) { m.from = a; });
  }
  Message ListId(cgp::Address a) const {
    return Change([&](Message& m) { m.list_id = a; });
  }
  Message To(std::set<cgp::Address> a) const {
    return Change([&](Message& m) { m.recipients = a; });
  }
  // Changes a copy and returns it, leaving *this as it was, so the builders chain in any order
  // without disturbing a shared base message.
  template <class F>
  Message Change(F f) const {
    Message copy = *this;
    f(copy);
    return copy;
  }

  bool sender_local = false;
  cgp::Address return_path;
  cgp::Address real_sender;
  cgp::Address from;
  cgp::Address list_id;
  // Both default recipients are scanned, so lists of either account or domain take part unless To
  // narrows the set, as the local-domain From case does.
  std::set<cgp::Address> recipients{kJohn, kDave};  // the scanned ones
};

// The expected level is "server" when the server's lists gave the verdict, "user" when a
// recipient's domain or account list did, and empty when neither verdict is set.
struct LookupCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<Entry> entries;
  Message message;
  bool white, black;
  const char* level;
};

constexpr int kWhite = ListDatabase::whitelist;
constexpr int kBlack = ListDatabase::blacklist;

// A case that sets both white and black, like the black-before-white one, shows that a black match
// does not end the look-up the way a white one does.
const LookupCase kLookups[] = {
    {"defaults: a global white verdict stands, the recipients' lists are not consulted",
     {},
     {{kGlobal, kWhite, "spammer@bad.example"}, {kJohn, kBlack, "bad.example"}},
     Message(kSpammer, kSpammer),
     true,
     false,
     "server"},
    {"priority: a recipient domain's black entry cancels the global white verdict",
     {{"m_prioritizeuserlist", "YES"}},
     {{kGlobal, kWhite, "spammer@bad.example"}, {{"", "example.org"}, kBlack, "bad.example"}},
     Message(kSpammer, kSpammer),
     false,
     true,
     "user"},
    {"a local sender skips the server's lists, not the recipients'",
     {},
     {{kGlobal, kWhite, "bad.example"}, {kDave, kBlack, "bad.example"}},
     Message(kSpammer, kSpammer).Local(),
     false,
     true,
     "user"},
    {"the first owner that white-lists ends the look-up",
     {},
     {{{"", "example.org"}, kWhite, "bad.example"},
      {{"", "mail.example.com"}, kBlack, "bad.example"}},
     Message(kSpammer, kSpammer),
     true,
     false,
     "user"},
    {"a black owner before a white one gives both verdicts",
     {},
     {{{"", "example.org"}, kBlack, "bad.example"},
      {{"", "mail.example.com"}, kWhite, "bad.example"}},
     Message(kSpammer, kSpammer),
     true,
     true,
     "user"},
    {"no List-Id, no List-Id match",
     {},
     {{kGlobal, kWhite, "news.lists.example"}},
     Message(kSpammer, kSpammer),
     false,
     false,
     ""},
    {"the List-Id matches as list@ its identifier",
     {},
     {{kGlobal, kWhite, "list@news.lists.example"}},
     Message(kSpammer, kSpammer).ListId({"news.lists.example", ""}),
     true,
     false,
     "server"},
    {"a From address of a local domain is never compared",
     {{"m_blacklist_from", "YES"},
      {"filter_scanalllocaldomains", "NO"},
      {"filter_scan", "(mail.example.com)"}},
     {{kGlobal, kBlack, "ceo@example.org"}},  // stored behind the lists' back
     Message(kPal, kPal).From({"ceo", "example.org"}).To({kJohn}),
     false,
     false,
     ""},
    {"the same From outside the local domains is",
     {{"m_blacklist_from", "YES"}},
     {{kGlobal, kBlack, "ceo@partner.example"}},
     Message(kPal, kPal).From({"ceo", "partner.example"}),
     false,
     true,
     "server"},
    {"the server's lists try the split return path, the recipients' only the real sender",
     {},
     {{kGlobal, kWhite, "alias@friends.example"}, {kJohn, kWhite, "alias@friends.example"}},
     Message({"alias", "friends.example"}, kPal),
     true,
     false,
     "server"},
    {"the recipients' lists do not see the split return path",
     {},
     {{kJohn, kWhite, "alias@friends.example"}},
     Message({"alias", "friends.example"}, kPal),
     false,
     false,
     ""},
    {"lists switched off: only the recipients' lists count",
     {{"m_usewhiteandblacklist", "NO"}},
     {{kGlobal, kBlack, "bad.example"}, {kJohn, kWhite, "bad.example"}},
     Message(kSpammer, kSpammer),
     true,
     false,
     "user"},
};

// Every key a case may set, back to its default before the next case.
const char* const kCaseKeys[] = {"m_prioritizeuserlist", "m_blacklist_from",
                                 "filter_scanalllocaldomains", "filter_scan",
                                 "m_usewhiteandblacklist"};

// Each case runs on a cleared lists table with reset settings, so no entry or key of an earlier
// case can change its verdicts.
TEST_F(ListsTest, SenderVerdictsOfServerDomainAndAccountLists) {
  for (const LookupCase& c : kLookups) {
    SCOPED_TRACE(c.name);
    db_->execute("DELETE FROM lists");
    std::vector<std::pair<std::string, std::string>> reset;
    // Per the comment on kCaseKeys, writing "-1" for a key puts it back to its default. Set(reset)
    // must come before Set(c.settings) so the case's own values win.
    for (const char* key : kCaseKeys) reset.emplace_back(key, "-1");
    Set(reset);
    Set(c.settings);
    for (const Entry& e : c.entries) {
      // Inserted directly: the lists refuse addresses of local domains, which some cases need.
      sqlite3x::sqlite3_command insert(*db_, "INSERT INTO lists VALUES(?, ?, ?, '')");
      insert.bind(1, Lists().GetEntityId(e.owner));
      insert.bind(2, e.type);
      insert.bind(3, std::string(e.entry));
      insert.run();
    }
    const Message& m = c.message;
    // As a scan looks up, then as an explanation does, noting the entries: the same verdicts,
    // and each verdict's noted entry is one of the case's of its kind, of its owner.
    for (const bool noting : {false, true}) {
      SCOPED_TRACE(noting ? "noting the entries" : "verdicts alone");
      ListMatches matches;
      std::optional<ListMatchScope> scope;
      if (noting) scope.emplace(matches);
      MessageInfo info;
      // senderLocal must be set before CheckGlobalLists. The local-sender case expects the
      // server's lists to be skipped, so its global white entry for bad.example gives no verdict.
      info.senderLocal = m.sender_local;
      // The server's lists are checked before the recipients'. The priority case relies on the
      // second call seeing the first call's white verdict and cancelling it when a recipient
      // domain black-lists.
      info.CheckGlobalLists(*app_.GetSettings().Snapshot(), app_.GetListDatabase(), m.return_path,
                            m.real_sender, m.from, kNone, m.list_id);
      info.CheckRecipientLists(*app_.GetSettings().Snapshot(), app_.GetListDatabase(), m.recipients,
                               m.real_sender, m.from, kNone, m.list_id);
      EXPECT_EQ(info.whitelisted, c.white);
      EXPECT_EQ(info.blacklisted, c.black);
      EXPECT_EQ(info.listLevel, c.level);
      if (!noting) continue;
      for (const bool black : {false, true}) {
        const ListMatch& match = black ? matches.black : matches.white;
        const bool verdict = black ? info.blacklisted : info.whitelisted;
        // A noted entry must exist exactly when its verdict is set. Being an ASSERT, a failure
        // here ends the whole test, not just this case.
        ASSERT_EQ(match.entry.empty(), !verdict) << match.entry;
        if (!verdict) continue;
        EXPECT_EQ(match.black, black);
        const bool known = std::any_of(c.entries.begin(), c.entries.end(), [&](const Entry& e) {
          const std::string owner = e.owner.user.empty()
                                        ? (e.owner.domain.empty() ? "server" : e.owner.domain)
                                        : e.owner.user + "@" + e.owner.domain;
          return e.type == (black ? kBlack : kWhite) && e.entry == match.entry &&
                 owner == match.owner;
        });
        EXPECT_TRUE(known) << match.entry << " of " << match.owner;
      }
    }
  }
}

TEST_F(ListsTest, SentToAddressesOutsideAreWhitelistedForTheSender) {
  // The same address starts black in John's list and in the server's, so the test can see which
  // black entry the white-listing removes.
  ASSERT_TRUE(Lists().AddEntries({{"friend@outside.example", "old"}}, kBlack, kJohn));
  ASSERT_TRUE(Lists().AddEntries({{"friend@outside.example", "old"}}, kBlack));
  const std::set<std::string> sent_to = {"Friend@Outside.Example", "dave@example.org"};

  WhitelistSentToAddresses(*app_.GetSettings().Snapshot(), app_.GetListDatabase(), kJohn, sent_to);
  const std::vector<std::string> white = Rows(kWhite);
  ASSERT_EQ(white.size(), 1u);
  // The row holds the address, a "|", then "sent-to" with a yyyy/mm/dd hh:mm:ss timestamp in
  // parentheses. The regex pins the form, not the time.
  EXPECT_TRUE(std::regex_match(
      white[0],
      std::regex(R"(friend@outside\.example\|sent-to \(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\))")))
      << white[0];
  // John's black entry is gone, while the server's black entry survives with the default learn
  // options.
  EXPECT_FALSE(Lists().IsListed({"friend", "outside.example"}, true, kJohn));
  EXPECT_TRUE(Lists().IsListed({"friend", "outside.example"}, true));  // the server's untouched

  // The server's lists follow when the learn options allow this sender.
  struct Case {
    const char* learn_gl;
    const char* learn_st;
    const char* learn_accept;
    bool global;
  };
  // learn_st "NO" keeps the server's lists out even with learn_gl "all". With "selected",
  // learn_accept must name the sender's domain: mail.example.com matches kJohn, example.org does
  // not.
  const Case cases[] = {
      {"all", "NO", "()", false},
      {"selected", "YES", "(example.org)", false},
      {"selected", "YES", "(mail.example.com)", true},
      {"all", "YES", "()", true},
  };
  // The cases share one database with no reset, so their order matters. The two cases that leave
  // the server untouched come first, because once a case moves the address to the server's white
  // list, later cases still see it there.
  for (const Case& c : cases) {
    Set({{"learn_gl", c.learn_gl}, {"learn_st", c.learn_st}, {"learn_accept", c.learn_accept}});
    WhitelistSentToAddresses(*app_.GetSettings().Snapshot(), app_.GetListDatabase(), kJohn,
                             sent_to);
    EXPECT_EQ(Lists().IsListed({"friend", "outside.example"}, false), c.global) << c.learn_gl;
    EXPECT_EQ(Lists().IsListed({"friend", "outside.example"}, true), !c.global) << c.learn_gl;
  }
}

// A log line that repeats its module's previous one is counted, not printed: a fresh line before
// each capture keeps the lines of a repeated run visible.
void CaptureWhitelistLog() {
  // A rising number makes each marker line differ from the last one, so it is always printed. It
  // is logged before capture starts, so it stays out of the captured text.
  static int capture = 0;
  kel::logline("Whitelist") << "(test capture " << ++capture << ")";
  testing::internal::CaptureStdout();
}

TEST_F(ListsTest, SentToWhitelistingFollowsTheSendersOptionAndLogsFailures) {
  // With whitelistdrop set on Dave's account, the call writes no white row at all.
  Lists().SetFlags(kDave, ListDatabase::whitelistdrop);
  WhitelistSentToAddresses(*app_.GetSettings().Snapshot(), app_.GetListDatabase(), kDave,
                           {"friend@outside.example"});
  EXPECT_TRUE(Rows(kWhite).empty());

  // The trigger aborts every insert into lists. For John, only the add step is logged as failing;
  // the removal step reports nothing.
  db_->execute(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON lists "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  CaptureWhitelistLog();
  WhitelistSentToAddresses(*app_.GetSettings().Snapshot(), app_.GetListDatabase(), kJohn,
                           {"friend@outside.example"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "* Whitelist: Couldn't add sent-to addresses to locked db\n");

  // An owner that cannot be made is a failure of both steps, not an exception.
  db_->execute(
      "CREATE TEMP TRIGGER no_owner BEFORE INSERT ON entities "
      "BEGIN SELECT RAISE(ABORT, 'no owner'); END");
  CaptureWhitelistLog();
  WhitelistSentToAddresses(*app_.GetSettings().Snapshot(), app_.GetListDatabase(),
                           {"erin", "shared.example"}, {"friend@outside.example"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "* Whitelist: Couldn't remove sent-to addresses from locked db\n"
            "* Whitelist: Couldn't add sent-to addresses to locked db\n");
}

}  // namespace
