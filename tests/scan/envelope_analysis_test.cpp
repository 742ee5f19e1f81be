// The envelope analysis on message files with the mail server's envelope block
// (tests/fixtures/scan/), against a copy of the mail-server fixture: one table of messages with the
// decisions and the log block they give, then the parts that need more than one message (the
// history, sent-to lists), the CLI check of local From and Sender addresses against the fake CLI
// server, and client mode through scripted controller requests.
#include "scan/envelope_analysis.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bigint/builtin_keys.h"
#include "bigint/descipher.h"
#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "core/controller_requests.h"
#include "kel/exception.h"
#include "kel/hash.h"
#include "parser/mailbox.h"
#include "parser/orig_recipients.h"
#include "scan/added_headers.h"
#include "scan/message_info.h"
#include "store/lists_fixture.h"
#include "store/messageid_history.h"
#include "support/fake_cli.h"

namespace {

using liststest::ListsTest;

constexpr unsigned int kSequence = 7;
constexpr int kWhite = ListDatabase::whitelist;
constexpr int kBlack = ListDatabase::blacklist;
const cgp::Address kJohn{"john", "mail.example.com"};
const cgp::Address kDave{"dave", "example.org"};

// The flags that are set, by name in the record's order, then the texts that are not empty.
std::string Describe(const MessageInfo& info) {
  const std::pair<const char*, bool> flags[] = {
      {"senderLocal", info.senderLocal},
      {"senderScanned", info.senderScanned},
      {"senderRelayed", info.senderRelayed},
      {"reserved3", info.reserved3},
      {"blacklisted", info.blacklisted},
      {"whitelisted", info.whitelisted},
      {"invalidLocalHeaders", info.invalidLocalHeaders},
      {"recipientLocal", info.recipientLocal},
      {"recipientScanned", info.recipientScanned},
      {"allLists", info.allLists},
      {"allGroups", info.allGroups},
      {"allForwarders", info.allForwarders},
      {"recipientFilteredAccount", info.recipientFilteredAccount},
      {"recipientRelayed", info.recipientRelayed},
      {"reserved14", info.reserved14},
      {"claimsLocal", info.claimsLocal},
      {"learnMessage", info.learnMessage},
      {"learnGood", info.learnGood},
      {"learnSpam", info.learnSpam},
      {"learnAllowed", info.learnAllowed},
      {"directReply", info.directReply},
      {"noScan", info.noScan},
  };
  std::string text;
  const auto add = [&text](const std::string& word) {
    if (!text.empty()) text += ' ';
    text += word;
  };
  for (const auto& [name, set] : flags) {
    if (set) add(name);
  }
  if (!info.learnDomain.empty()) add("learnDomain=" + info.learnDomain);
  if (!info.listLevel.empty()) add("listLevel=" + info.listLevel);
  return text;
}

std::string Recipients(const MessageInfo& info) {
  std::string text;
  for (const cgp::Address& r : info.recipients)
    text += (text.empty() ? "" : " ") + r.user + "@" + r.domain;
  return text;
}

class EnvelopeTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    app_.SetMessageIdHistory(std::make_shared<MessageIdHistory>(db_.get()));
  }
  void TearDown() override {
    ClientMode = false;
    SetControllerRequests({});
    ListsTest::TearDown();
  }

  // Opens the fixture and runs the analysis as the scan does; the lines the analysis printed for
  // the request (other log lines, such as the router's debug lines, are left out).
  std::string Analyze(const std::string& file, MessageInfo& info) {
    Parser::Mailbox reader;
    EXPECT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/" + file)) << file;
    testing::internal::CaptureStdout();
    app_.GetScanner().ReadMessageInfo(kSequence, reader, info);
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::string printed;
    const std::string prefix = "* [" + std::to_string(kSequence) + "] ";
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with(prefix)) printed += line.substr(prefix.size()) + "\n";
    }
    return printed;
  }

  // Puts an entry into a list directly: the lists refuse addresses of local domains, which some
  // cases need.
  void Insert(const cgp::Address& owner, int type, const std::string& entry) {
    sqlite3x::sqlite3_command insert(*db_, "INSERT INTO lists VALUES(?, ?, ?, '')");
    insert.bind(1, Lists().GetEntityId(owner));
    insert.bind(2, type);
    insert.bind(3, entry);
    insert.run();
  }
};

struct Entry {
  cgp::Address owner;
  int type;
  const char* entry;
};

struct AnalysisCase {
  const char* file;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<Entry> entries;
  std::string flags;  // Describe() of the record
  std::string log;    // the printed lines without their "* [7] " prefix
};

// Every key a case may set, back to its default before the next case.
const char* const kCaseKeys[] = {
    "scaninbound",
    "scanfromlocal",
    "scanlists",
    "scanforwarders",
    "scangroups",
    "filter_scanalllocaldomains",
    "filter_scan",
    "log_debug",
    "log_debugscan",
    "log_miscellaneous",
    "learn_fw",
    "learn_accept",
    "learn_db",
    "learn_pl",
    "learn_gl",
    "learn_prefix",
    "m_checkmorethanreturnpath",
    "scanexplicitrelayedusers",
    "m_whitelist_send",
};

// The summary lines of a message to dave@example.org alone (local, scanned, explicitly relayed).
const std::string kToDave =
    "At least one recipient is Local\n"
    "At least one recipient is Scanned\n"
    "At least one recipient is not a List\n"
    "At least one recipient is not a Group\n"
    "At least one recipient is not a Forwarder\n"
    "At least one recipient is explicitely Relayed\n";

// The record of dave's forward to the spam learn address, up to learnAllowed.
const std::string kLearnSpamFromDave =
    "senderLocal senderScanned senderRelayed recipientLocal recipientScanned learnMessage "
    "learnSpam";

// The fixture's server: local domains mail.example.com (main), example.org, shop.test and
// shared.example, all scanned by default; sales@mail.example.com is a list, staff@ a group,
// orders@shop.test a forwarder to mike@shop.test; john@mail.example.com and dave@example.org are
// targets of router entries ("explicitly relayed").
const AnalysisCase kCases[] = {
    // Inbound: scanned, nothing to say unless asked.
    {"inbound.msg", {}, {}, "recipientLocal recipientScanned recipientRelayed", ""},
    {"inbound.msg",
     {{"log_debug", "YES"}, {"log_debugscan", "YES"}},
     {},
     "recipientLocal recipientScanned recipientRelayed",
     std::string("Sender: External, Non-Scanned\n") + kToDave +
         "parsed recipients:dave@example.org (ls) \n"
         "real-sender:spammer@bad.example (-SMTP)\n"},
    {"inbound.msg",
     {{"scaninbound", "NO"}},
     {},
     "recipientLocal recipientScanned recipientRelayed noScan",
     "Inbound message, no scan\n"},
    {"inbound.msg",
     {{"filter_scanalllocaldomains", "NO"}, {"filter_scan", "(mail.example.com)"}},
     {},
     "recipientLocal recipientRelayed noScan",
     "Recipient not in the list of scanned domains/accounts, no scan\n"},
    // The decision stands without its line.
    {"inbound.msg",
     {{"log_miscellaneous", "NO"}, {"scaninbound", "NO"}},
     {},
     "recipientLocal recipientScanned recipientRelayed noScan",
     ""},
    // Lists: the server's, then the recipient's (which has the last word on the level).
    {"inbound.msg",
     {},
     {{{}, kWhite, "bad.example"}},
     "whitelisted recipientLocal recipientScanned recipientRelayed listLevel=server",
     ""},
    {"inbound.msg",
     {},
     {{{}, kBlack, "spammer@bad.example"}, {kDave, kWhite, "bad.example"}},
     "blacklisted whitelisted recipientLocal recipientScanned recipientRelayed listLevel=user",
     ""},
    // The From, Sender and List-Id headers reach the look-ups.
    {"list_mail.msg",
     {},
     {{{}, kWhite, "list@news.lists.example"}},
     "whitelisted recipientLocal recipientScanned recipientRelayed listLevel=server",
     ""},
    {"list_mail.msg",
     {},
     {{{}, kWhite, "editor@news.example"}},
     "whitelisted recipientLocal recipientScanned recipientRelayed listLevel=server",
     ""},
    {"list_mail.msg",
     {{"m_whitelist_send", "YES"}},
     {{kDave, kWhite, "owner@news.lists.example"}},
     "whitelisted recipientLocal recipientScanned recipientRelayed listLevel=user",
     ""},
    // From outside to outside, or to nobody: two decisions hold at once.
    {"relayed.msg", {}, {}, "noScan", "Relayed message, no scan\nOutbound message, no scan\n"},
    {"no_recipients.msg",
     {},
     {},
     "noScan",
     "Relayed message, no scan\nOutbound message, no scan\n"},
    // An authenticated local sender.
    {"local_to_local.msg",
     {},
     {},
     "senderLocal senderScanned senderRelayed recipientLocal recipientScanned recipientRelayed "
     "noScan",
     "Message From Local domain, no scan\n"},
    // Scanned when asked, but never white- or black-listed (john is not scanned here, so
    // dave's black list may name him).
    {"local_to_local.msg",
     {{"scanfromlocal", "YES"},
      {"filter_scanalllocaldomains", "NO"},
      {"filter_scan", "(example.org)"},
      {"log_debug", "YES"},
      {"log_debugscan", "YES"}},
     {{kDave, kBlack, "john@mail.example.com"}},
     "senderLocal senderRelayed recipientLocal recipientScanned recipientRelayed listLevel=user",
     std::string("Sender: Local, Non-Scanned\n") + kToDave +
         "The sender is explicitely Relayed\n"
         "parsed recipients:dave@example.org (ls) \n"
         "real-sender:john@mail.example.com (la-SMTP)\n"},
    {"outbound.msg",
     {},
     {},
     "senderLocal senderScanned senderRelayed recipientLocal recipientScanned recipientRelayed "
     "noScan",
     "Message From Local domain, no scan\n"},
    {"outbound_autogenerated.msg",
     {},
     {},
     "senderLocal senderScanned senderRelayed noScan",
     "Outbound message, no scan\n"},
    // A local return path from outside, not authenticated or trusted: an outside sender, and the
    // message is scanned, also with the claims-local test on.
    {"forged_local.msg",
     {{"m_checkmorethanreturnpath", "YES"}, {"log_debug", "YES"}},
     {},
     "senderRelayed recipientLocal recipientScanned recipientRelayed",
     std::string("Sender: External, Non-Scanned\n") + kToDave +
         "The sender is explicitely Relayed\n"},
    // A sender the router relays, counted as local: unproven, so it claims to be local and is
    // scanned.
    {"relayed_sender.msg",
     {{"scanexplicitrelayedusers", "YES"},
      {"m_checkmorethanreturnpath", "YES"},
      {"log_debug", "YES"}},
     {},
     "senderLocal senderScanned senderRelayed recipientLocal recipientScanned recipientRelayed "
     "claimsLocal",
     std::string("Sender: Claims to be local, Scanned\n") + kToDave +
         "The sender is explicitely Relayed\n"},
    // The server's own notice, with an empty return path.
    {"delivery_notice.msg",
     {{"log_debug", "YES"}},
     {},
     "senderLocal noScan",
     "Sender: Local, Non-Scanned\n"
     "At least one recipient is not a List\n"
     "At least one recipient is not a Group\n"
     "At least one recipient is not a Forwarder\n"
     "Outbound message, no scan\n"},
    // A return path without "@" is no local sender, even from the server's Web interface.
    {"web_bare_sender.msg",
     {{"log_debug", "YES"}},
     {},
     "senderScanned senderRelayed recipientLocal recipientScanned recipientRelayed",
     std::string("Sender: External, Scanned\n") + kToDave + "The sender is explicitely Relayed\n"},
    // Forwarders, lists and groups.
    {"to_forwarder.msg", {}, {}, "recipientLocal recipientScanned allForwarders", ""},
    {"to_forwarder.msg",
     {{"scanforwarders", "NO"}},
     {},
     "recipientLocal recipientScanned allForwarders noScan",
     "All recipients are forwarders, no scan\n"},
    {"to_forwarder.msg",
     {{"scanforwarders", "NO"}, {"filter_scan", "(mike@shop.test)"}, {"log_debugscan", "YES"}},
     {},
     "recipientLocal recipientScanned allForwarders recipientFilteredAccount",
     "parsed recipients:mike@shop.test (lsf) \n"
     "real-sender:customer@buyer.example (-SMTP)\n"},
    {"to_list.msg",
     {},
     {},
     "recipientLocal recipientScanned allLists noScan",
     "All recipients are lists, no scan\n"},
    {"to_list.msg", {{"scanlists", "YES"}}, {}, "recipientLocal recipientScanned allLists", ""},
    {"to_group.msg",
     {{"scangroups", "NO"}},
     {},
     "recipientLocal recipientScanned allGroups noScan",
     "All recipients are groups, no scan\n"},
    {"to_group.msg",
     {{"scangroups", "NO"}, {"scanlists", "YES"}, {"scanforwarders", "NO"}, {"scaninbound", "NO"}},
     {},
     "recipientLocal recipientScanned allGroups noScan",
     "Inbound message, no scan\nAll recipients are groups, no scan\n"},
    // Learn addresses end the analysis: the recipients after it are not read, nothing is said.
    {"learn_spam.msg",
     {{"log_debug", "YES"}, {"log_debugscan", "YES"}},
     {},
     kLearnSpamFromDave + " learnAllowed learnDomain=example.org",
     ""},
    {"learn_spam.msg",
     {{"learn_fw", "nobody"}},
     {},
     kLearnSpamFromDave + " learnDomain=example.org",
     ""},
    {"learn_spam.msg",
     {{"learn_fw", "selected"}, {"learn_accept", "(example.org)"}},
     {},
     kLearnSpamFromDave + " learnAllowed learnDomain=example.org",
     ""},
    {"learn_spam.msg",
     {{"learn_fw", "selected"}, {"learn_accept", "(shop.test)"}},
     {},
     kLearnSpamFromDave + " learnDomain=example.org",
     ""},
    {"learn_spam.msg",
     {{"learn_prefix", "Tarnquill"}},
     {},
     kLearnSpamFromDave + " learnAllowed learnDomain=example.org",
     ""},
    // The bare prefix: training allowed by any of the first three learning rights.
    {"learn_bare.msg",
     {},
     {},
     "senderLocal senderScanned recipientLocal recipientScanned learnMessage learnAllowed "
     "learnDomain=shop.test",
     ""},
    {"learn_bare.msg",
     {{"learn_db", "nobody"},
      {"learn_pl", "nobody"},
      {"learn_gl", "selected"},
      {"learn_accept", "(example.org)"}},
     {},
     "senderLocal senderScanned recipientLocal recipientScanned learnMessage "
     "learnDomain=shop.test",
     ""},
    {"learn_bare.msg",
     {{"learn_db", "nobody"},
      {"learn_pl", "nobody"},
      {"learn_gl", "selected"},
      {"learn_accept", "(shop.test)"}},
     {},
     "senderLocal senderScanned recipientLocal recipientScanned learnMessage learnAllowed "
     "learnDomain=shop.test",
     ""},
    // Names near the prefix are ordinary recipients; the prefix and a dash alone name a learn
    // address.
    {"learn_near.msg",
     {},
     {},
     "senderLocal senderScanned recipientLocal recipientScanned learnMessage learnAllowed "
     "learnDomain=shop.test",
     ""},
    // A learn name outside the server's domains is an ordinary recipient.
    {"learn_outside.msg",
     {},
     {},
     "noScan",
     "Relayed message, no scan\nOutbound message, no scan\n"},
};

TEST_F(EnvelopeTest, DecisionsAndLogLinesOfEachMessage) {
  int row = 0;
  for (const AnalysisCase& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + ", row " + std::to_string(++row));
    db_->execute("DELETE FROM lists");
    // One apply per case: the keys of the cases back to their defaults, then this case's values.
    std::vector<std::pair<std::string, std::string>> values;
    for (const char* key : kCaseKeys) values.emplace_back(key, "-1");
    values.insert(values.end(), c.settings.begin(), c.settings.end());
    Set(values);
    for (const Entry& e : c.entries) Insert(e.owner, e.type, e.entry);
    MessageInfo info;
    const std::string printed = Analyze(c.file, info);
    EXPECT_EQ(Describe(info), c.flags);
    EXPECT_EQ(printed, c.log);
  }
}

TEST_F(EnvelopeTest, RecipientsAreResolvedUpToTheLearnAddress) {
  MessageInfo info;
  Analyze("outbound.msg", info);
  EXPECT_EQ(Recipients(info), "dave@example.org friend@outside.example");
  MessageInfo learn;
  Analyze("learn_spam.msg", learn);
  EXPECT_EQ(Recipients(learn), "carol@mail.example.com tarnquill-spam@example.org");
  // Names near the prefix before the learn address are passed over as ordinary recipients.
  MessageInfo near;
  Analyze("learn_near.msg", near);
  EXPECT_EQ(Recipients(near), "tarnquil@shop.test tarnquill!x@shop.test tarnquill-@shop.test");
}

TEST_F(EnvelopeTest, OutsideAddressesAScannedSenderWritesToAreWhitelisted) {
  const auto whitelisted = [&] {
    std::string entries;
    for (const std::string& row : Rows(kWhite)) entries += row.substr(0, row.find('|')) + " ";
    return entries;
  };
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* source_kind;  // replaces the envelope's when set
    const char* white;
  };
  const Case cases[] = {
      // The local Cc is never entered.
      {"outbound.msg", {}, nullptr, "friend@outside.example "},
      {"outbound.msg", {{"allowusersettings", "NO"}}, nullptr, ""},
      {"outbound.msg", {}, "rule", ""},  // made by a server rule
      {"outbound_autogenerated.msg", {}, nullptr, ""},
      // Not proven to come from john: his lists stay as they are.
      {"forged_local.msg", {}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    db_->execute("DELETE FROM lists");
    std::vector<std::pair<std::string, std::string>> values = {{"scanfromlocal", "-1"},
                                                               {"allowusersettings", "-1"}};
    values.insert(values.end(), c.settings.begin(), c.settings.end());
    Set(values);
    Parser::Mailbox reader;
    ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/" + c.file));
    EnvelopeInputs inputs = ReadEnvelopeInputs(reader);
    if (c.source_kind != nullptr) inputs.source_kind = c.source_kind;
    MessageInfo info;
    std::string log;
    app_.GetScanner().AnalyzeEnvelope(inputs, info, log);
    EXPECT_EQ(whitelisted(), c.white);
  }
}

TEST_F(EnvelopeTest, MailOfScannedSendersIsRecordedAndAnswersToItAreDirectReplies) {
  const auto direct_reply = [&](const std::string& file) {
    MessageInfo info;
    Analyze(file, info);
    return info.directReply;
  };
  const auto records = [&] { return db_->getint("SELECT COUNT(*) FROM messageids"); };
  EXPECT_FALSE(direct_reply("direct_reply.msg"));
  MessageInfo sent;
  Analyze("outbound.msg", sent);  // not scanned itself, but its sender is
  EXPECT_EQ(records(), 1);
  EXPECT_TRUE(direct_reply("direct_reply.msg"));

  // Mail that only claims a local sender leaves nothing to answer.
  Analyze("forged_local.msg", sent);
  EXPECT_EQ(records(), 1);
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/inbound.msg"));
  EnvelopeInputs reply = ReadEnvelopeInputs(reader);
  reply.referenced_ids = {kel::Hash40("forged.4001@mail.example.com")};
  MessageInfo info;
  std::string log;
  app_.GetScanner().AnalyzeEnvelope(reply, info, log);
  EXPECT_FALSE(info.directReply);

  // Nor does mail without a Message-ID: "<>" in a reply must not match it.
  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/local_to_local.msg"));
  EnvelopeInputs no_id = ReadEnvelopeInputs(reader);
  no_id.message_id.clear();
  app_.GetScanner().AnalyzeEnvelope(no_id, info, log);
  EXPECT_EQ(records(), 1);
  reply.referenced_ids = {kel::Hash40("")};
  info = MessageInfo();
  app_.GetScanner().AnalyzeEnvelope(reply, info, log);
  EXPECT_FALSE(info.directReply);

  Set({{"m_messageidenabled", "NO"}});
  EXPECT_FALSE(direct_reply("direct_reply.msg"));
}

TEST_F(EnvelopeTest, InputsOfAMessageFile) {
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/direct_reply.msg"));
  const EnvelopeInputs in = ReadEnvelopeInputs(reader);
  EXPECT_EQ(in.return_path, "pal@outside.example");
  EXPECT_EQ(in.recipients, std::set<std::string>{"john@mail.example.com"});
  EXPECT_EQ(in.source_kind, "SMTP");
  EXPECT_FALSE(in.authenticated || in.trusted || in.auto_generated);
  EXPECT_EQ(in.from, (cgp::Address{"pal", "outside.example"}));
  EXPECT_EQ(in.message_id, "re.dinner.1@outside.example");
  // In-Reply-To and the second reference name the same message.
  EXPECT_EQ(in.referenced_ids,
            (std::set<std::uint64_t>{kel::Hash40("older.1@outside.example"),
                                     kel::Hash40("dinner.3002@mail.example.com")}));

  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/list_mail.msg"));
  const EnvelopeInputs list = ReadEnvelopeInputs(reader);
  EXPECT_EQ(list.sender, (cgp::Address{"owner", "news.lists.example"}));
  EXPECT_EQ(list.list_id, (cgp::Address{"news.lists.example", ""}));

  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/outbound_autogenerated.msg"));
  const EnvelopeInputs own = ReadEnvelopeInputs(reader);
  EXPECT_TRUE(own.authenticated);
  EXPECT_TRUE(own.auto_generated);
  EXPECT_EQ(own.return_path, "john@mail.example.com");
}

// The scan reads every message's inputs into one kept object: whatever the message before left
// in it, the inputs are those a fresh read gives.
TEST_F(EnvelopeTest, InputsReadOverAnEarlierMessageAreAFreshRead) {
  const char* files[] = {"direct_reply.msg", "list_mail.msg", "outbound_autogenerated.msg",
                         "inbound.msg", "direct_reply.msg"};
  Parser::Mailbox reader;
  EnvelopeInputs kept;
  for (const char* file : files) {
    ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/" + file));
    ReadEnvelopeInputs(reader, kept);
    EXPECT_EQ(kept, ReadEnvelopeInputs(reader)) << file;
  }
}

// The recipients the analysis resolved give the scored headers' recipients text, remembered
// from one message to the next: a message to other recipients than the one before (more, fewer,
// other users, none local) gets its own text.
TEST_F(EnvelopeTest, OrigRecipientsFollowTheResolvedRecipients) {
  const cgp::Address local{"john", "mail.example.com"};
  const cgp::Address other_user{"zed", "mail.example.com"};
  const cgp::Address outside{"someone", "elsewhere.example"};
  ASSERT_TRUE(local.IsLocal());
  ASSERT_FALSE(outside.IsLocal());
  const std::vector<std::set<cgp::Address>> messages = {
      {local}, {local, outside}, {local, other_user}, {other_user}, {}, {outside}, {local}};
  app_.SetRecipientCipher(
      MakeRecipientCipher(builtin_keys::kRecipientCipherKey, "mail.example.com"));
  const DESCipher& cipher = *app_.GetRecipientCipher();
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/inbound.msg"));
  for (const std::set<cgp::Address>& recipients : messages) {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const cgp::Address& account : recipients) {
      if (account.IsLocal()) pairs.emplace(account.domain, account.user);
    }
    const std::string expected =
        "X-Orig-Recipients: " + OrigRecipientsValue(cipher, FormatOrigRecipients(pairs));
    ScoredHeaderInputs inputs;
    inputs.resolved_recipients = &recipients;
    cgp::ExtFilter::Result result(cgp::ExtFilter::kAddHeaders);
    bool fully_read = true;
    AddScoredHeaders(app_.GetScanner(), kSequence, reader, inputs, fully_read, result);
    std::string found;
    for (const std::string& line : result.lines) {
      if (line.starts_with("X-Orig-Recipients: ")) found = line;
    }
    EXPECT_EQ(found, expected) << recipients.size() << " recipients, " << pairs.size() << " local";
  }
  app_.SetRecipientCipher(nullptr);
}

TEST(EnvelopeMessageId, BracketsAndCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"<Part.1@Example.COM>", "part.1@example.com"},
      {"Part.1@Example.COM", "Part.1@Example.COM"},  // no brackets: kept as it came
      {"  <A@B> (comment)", "a@b"},
      {"x <Open@Ended", "Open@Ended"},  // no closing bracket: the rest, as it is
      {"", ""},
  };
  std::string kept = "left from an earlier message";
  for (const auto& [value, id] : cases) {
    EXPECT_EQ(EnvelopeMessageId({{"message-id", {value, "<second@x>"}}}), id) << value;
    EnvelopeMessageId({{"message-id", {value}}}, kept);
    EXPECT_EQ(kept, id) << value;
  }
  EXPECT_EQ(EnvelopeMessageId({}), "");
  EnvelopeMessageId({}, kept);
  EXPECT_EQ(kept, "");
}

TEST(EnvelopeSourceKind, InternalKindsAreTheServersOwnSources) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"DSN", true},   {"HTTP", true},  {"XIMSS", true},   {"MDN", true},   {"ICAL", true},
      {"LSRV", true},  {"LSTM", true},  {"LSTO", true},    {"EVENT", true}, {"LWIT", true},
      {"SMTP", false}, {"dsn", false},  {"DSN\0"s, false}, {"", false},     {"EVENTS", false},
      {"LST", false},  {"XIMS", false}, {"RULE", false},
  };
  for (const auto& [kind, internal] : cases)
    EXPECT_EQ(IsInternalSourceKind(kind), internal) << kind;
}

// The inputs of an outside message with the From and Sender given.
EnvelopeInputs FromOutside(const cgp::Address& from, const cgp::Address& sender) {
  Parser::Mailbox reader;
  EXPECT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/inbound.msg"));
  EnvelopeInputs inputs = ReadEnvelopeInputs(reader);
  inputs.from = from;
  inputs.sender = sender;
  return inputs;
}

constexpr char kCLIUser[] = "filter";
constexpr char kCLIPassword[] = "s3cret";

class LocalHeadersTest : public EnvelopeTest {
 protected:
  void TearDown() override {
    app_.GetSharedCLI().Close();
    SetCLIConnection(CLIConnection{});
    EnvelopeTest::TearDown();
  }
  void Connect(const testsupport::FakeCLI& server) {
    server.Configure(kCLIUser, kCLIPassword, cgp::CLI::kAPOP);
    ASSERT_TRUE(app_.GetSharedCLI().Reconnect(kel::ptr<cgp::CLI>()));
  }
};

TEST_F(LocalHeadersTest, LocalFromAndSenderAddressesTheServerRefusesAreInvalid) {
  Set({{"log_debug", "YES"}});
  struct Exchange {
    const char* line;
    bool known;
  };
  struct Case {
    cgp::Address from;
    cgp::Address sender;
    std::vector<Exchange> routed;
    bool invalid;
  };
  const Case cases[] = {
      {{"ceo", "example.org"},
       {"helper", "example.org"},
       {{"Route ceo@example.org mail", true}, {"Route helper@example.org mail", false}},
       true},
      // The first refusal ends the check.
      {{"ghost", "example.org"},
       {"helper", "example.org"},
       {{"Route ghost@example.org mail", false}},
       true},
      {{"ceo", "example.org"}, {}, {{"Route ceo@example.org mail", true}}, false},
      // The Sender is asked about whenever it has a domain.
      {{"ceo", "shop.test"},
       {"helper", "outside.example"},
       {{"Route ceo@shop.test mail", true}, {"Route helper@outside.example mail", true}},
       false},
      // Blanks and control characters never reach the command line.
      {{"ceo x", "example.org"}, {"helper", "example.org"}, {}, false},
      {{"ceo", "example.org"},
       {"a\tb", "example.org"},
       {{"Route ceo@example.org mail", true}},
       false},
      {{"ceo\x01", "example.org"}, {}, {}, false},
      // Only a From of a local domain is checked.
      {{"partner", "outside.example"}, {"ghost", "example.org"}, {}, false},
  };
  testsupport::CLIScript script;
  script.Session(kCLIUser, kCLIPassword, cgp::CLI::kAPOP);
  for (const Case& c : cases) {
    for (const Exchange& e : c.routed) {
      if (e.known) {
        script.Data(e.line, "(LOCAL,x,example.org)");
      } else {
        script.Fail(e.line, 512, "Unknown user account");
      }
    }
  }
  script.Quit();
  testsupport::FakeCLI server(script);
  Connect(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.user + "@" + c.from.domain);
    MessageInfo info;
    std::string log;
    app_.GetScanner().AnalyzeEnvelope(FromOutside(c.from, c.sender), info, log);
    EXPECT_EQ(info.invalidLocalHeaders, c.invalid);
    EXPECT_EQ(log.find("%i From and/or Sender headers contains invalid local addresses\n") !=
                  std::string::npos,
              c.invalid)
        << log;
  }
  app_.GetSharedCLI().Close();
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(LocalHeadersTest, NoCheckWhenSwitchedOffAndNoVerdictWithoutTheServer) {
  Set({{"m_checklocalfromandsender", "NO"}});
  testsupport::FakeCLI server(
      testsupport::CLIScript().Session(kCLIUser, kCLIPassword, cgp::CLI::kAPOP).Quit());
  Connect(server);
  MessageInfo info;
  std::string log;
  app_.GetScanner().AnalyzeEnvelope(FromOutside({"ghost", "example.org"}, {}), info, log);
  EXPECT_FALSE(info.invalidLocalHeaders);
  app_.GetSharedCLI().Close();
  EXPECT_EQ(server.Finish(), "");

  // Without a CLI session nothing is known: the headers count as valid.
  Set({{"m_checklocalfromandsender", "-1"}});
  app_.GetScanner().AnalyzeEnvelope(FromOutside({"ghost", "example.org"}, {}), info, log);
  EXPECT_FALSE(info.invalidLocalHeaders);
}

// A recipient whose routing writes to the log is routed again for the forwarder test, as
// often as the analysis asks, and logs each time; one whose routing is quiet is not.
TEST_F(EnvelopeTest, RoutingThatLogsIsRepeatedWithItsLogLines) {
  EnvelopeInputs inputs = FromOutside({"a", "outside.example"}, {});
  const std::pair<const char*, std::size_t> cases[] = {
      {"joe@[192.0.2.9]", 2},  // resolving, then the router's address for the forwarder test
      {"john@mail.example.com", 0},
  };
  for (const auto& [recipient, lines] : cases) {
    inputs.recipients = {recipient};
    MessageInfo info;
    std::string log;
    testing::internal::CaptureStdout();
    app_.GetScanner().AnalyzeEnvelope(inputs, info, log);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t found = 0;
    for (std::size_t at = out.find("No explicitely defined entry found"); at != std::string::npos;
         at = out.find("No explicitely defined entry found", at + 1))
      ++found;
    EXPECT_EQ(found, lines) << recipient;
    EXPECT_EQ(info.recipients.size(), 1u) << recipient;
  }
}

TEST_F(EnvelopeTest, ClientModeAsksTheController) {
  ClientMode = true;
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/local_to_local.msg"));
  MessageInfo info;
  // Without a controller the failure reaches the scan.
  EXPECT_THROW(app_.GetScanner().ReadMessageInfo(kSequence, reader, info), ControllerException);

  EnvelopeInputs asked;
  ControllerRequests requests;
  requests.get_message_info = [&](const EnvelopeInputs& in, MessageInfo& out, std::string& log) {
    asked = in;
    out.senderLocal = out.noScan = true;
    out.recipients = {kDave};
    log = "%i Message From Local domain, no scan";
  };
  SetControllerRequests(requests);
  EXPECT_EQ(Analyze("local_to_local.msg", info), "Message From Local domain, no scan\n");
  EXPECT_EQ(Describe(info), "senderLocal allLists allGroups allForwarders noScan");
  EXPECT_EQ(Recipients(info), "dave@example.org");
  EXPECT_EQ(asked.return_path, "john@mail.example.com");
  EXPECT_TRUE(asked.authenticated);
  EXPECT_EQ(asked.message_id, "minutes.3001@mail.example.com");
  // Nothing was analysed here: the controller keeps the history.
  EXPECT_EQ(db_->getint("SELECT COUNT(*) FROM messageids"), 0);
}

}  // namespace
