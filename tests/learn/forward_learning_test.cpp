// Training mail to the learn addresses and the automatic lists, on a copy of the mail-server
// fixture (local domains mail.example.com, example.org, shop.test, shared.example) with real
// token sets and a real lists database: one table of forwarded messages with the answer and
// whether they were learned, then the inline/report token difference, a forwarded mailbox, the
// report's own lists, the list rules of good and spam mail, and the correction counts.
#include "learn/forward_learning.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cgp/controller_link.h"
#include "cgp/core_values.h"
#include "core/controller_requests.h"
#include "kel/exception.h"
#include "learn/learning_fixture.h"
#include "parser/mailbox.h"
#include "stats/statistics.h"
#include "support/log_capture.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/tokenizer.h"

namespace {

using Result = cgp::ExtFilter::Result;
constexpr int kWhite = ListDatabase::whitelist;
constexpr int kBlack = ListDatabase::blacklist;
const cgp::Address kCarol{"carol", "mail.example.com"};
const cgp::Address kSpammer{"spammer", "outside.example"};

// A training message as the mail server queues it: envelope (return path, recipients, source
// line "O" + kind), then the forwarded text with the forwarder's own From and To.
struct Training {
  std::string return_path = "carol@mail.example.com";
  std::vector<std::string> recipients = {"tarnquill-spam@mail.example.com"};
  std::string source = "L";  // L authenticated, T trusted, anything else neither
  std::string extra_headers;
  std::string body = "trainword trainword cheap offer";
};

std::string Text(const Training& t) {
  std::string text = "P I 20250602101500 <" + t.return_path + ">\n";
  int n = 1;
  for (const std::string& r : t.recipients) text += "R W " + std::to_string(n++) + " <" + r + ">\n";
  text += "S <" + t.return_path + "> SMTP [192.0.2.5]\nO " + t.source + "\n\n";
  text += "Return-Path: <spammer@outside.example>\nFrom: Carol <carol@mail.example.com>\n" +
          t.extra_headers + "To: tarnquill-spam@mail.example.com\nSubject: Fwd: offer\n\n" +
          t.body + "\n";
  return text;
}

class ForwardLearningTest : public liststest::LearningTest {
 protected:
  Result Learn(const Training& t, bool spam, bool report, const std::string& name = "fw.msg") {
    base_.Write(name, Text(t));
    Parser::Mailbox reader;
    EXPECT_TRUE(reader.Open(base_ / name));
    return app_.GetForwardLearner().LearnForwardedMessage(reader, spam, report);
  }

  // The tokens of the file as learning cuts them.
  TokenMap TokensOf(const std::string& name) {
    Parser::Mailbox reader;
    EXPECT_TRUE(reader.Open(base_ / name));
    TokenMap map;
    int messages = 0;
    TokenizeMessage(TokenizerSettings::Current(app_.GetSettings(), app_.GetListDatabase()), 0,
                    reader, map, messages, nullptr);
    return map;
  }
};

struct AnswerCase {
  const char* name;
  Training message;
  std::vector<std::pair<std::string, std::string>> settings;
  int action;
  const char* line;  // the one reason line of a reject
  bool learned;
};

Training FromSource(const char* source) {
  Training t;
  t.source = source;
  return t;
}
Training ToTwoRecipients() {
  Training t;
  t.recipients.push_back("john@mail.example.com");
  return t;
}
Training WithReturnPath(const char* path) {
  Training t;
  t.return_path = path;
  return t;
}

const char* kUnauthorized = "You are not allowed to send messages to this address";

TEST_F(ForwardLearningTest, AnswersAndWhoMayTrain) {
  const AnswerCase cases[] = {
      {"authenticated local forwarder", {}, {}, cgp::ExtFilter::kDiscard, "", true},
      {"trusted source", FromSource("T"), {}, cgp::ExtFilter::kDiscard, "", true},
      {"two recipients",
       ToTwoRecipients(),
       {},
       cgp::ExtFilter::kReject,
       "This account can't receive messages sent to multiple recipients",
       false},
      {"two recipients, ignored",
       ToTwoRecipients(),
       {{"learn_ignoremultiple", "YES"}},
       cgp::ExtFilter::kDiscard,
       "",
       false},
      // Anyone can write a return path: a message not submitted by an authenticated user or a
      // trusted source, or with a return path outside the server, may not train.
      {"plain SMTP", FromSource("X"), {}, cgp::ExtFilter::kReject, kUnauthorized, false},
      {"outside return path",
       WithReturnPath("spammer@outside.example"),
       {},
       cgp::ExtFilter::kReject,
       kUnauthorized,
       false},
      {"selected, nobody accepted",
       {},
       {{"learn_fw", "selected"}},
       cgp::ExtFilter::kReject,
       kUnauthorized,
       false},
      {"selected, errors ignored",
       {},
       {{"learn_fw", "selected"}, {"learn_ignoreallerrors", "YES"}},
       cgp::ExtFilter::kDiscard,
       "",
       false},
      {"selected, domain accepted",
       {},
       {{"learn_fw", "selected"}, {"learn_accept", "(mail.example.com)"}},
       cgp::ExtFilter::kDiscard,
       "",
       true},
      {"nobody", {}, {{"learn_fw", "nobody"}}, cgp::ExtFilter::kReject, kUnauthorized, false},
  };
  for (const AnswerCase& c : cases) {
    Set(c.settings);
    const std::uint32_t before = tokens_->GetMessageCount(true);
    const std::int32_t word_before = Count(true, "trainword");
    const Result result = Learn(c.message, true, false);
    EXPECT_EQ(result.action, c.action) << c.name;
    EXPECT_EQ(result.lines, std::string(c.line).empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.line})
        << c.name;
    EXPECT_EQ(tokens_->GetMessageCount(true) - before, c.learned ? 1u : 0u) << c.name;
    EXPECT_EQ(Count(true, "trainword") - word_before, c.learned ? 2 : 0) << c.name;
    std::vector<std::pair<std::string, std::string>> back;
    for (const auto& [key, value] : c.settings) back.emplace_back(key, "-1");
    Set(back);
  }
}

TEST_F(ForwardLearningTest, InlineForwardDropsTheForwardersAddressTokens) {
  Training t;
  base_.Write("probe.msg", Text(t));
  std::vector<std::string> own;
  for (const TokenCount& entry : TokensOf("probe.msg")) {
    if (TokenHasTag(entry.token, "FROM") || TokenHasTag(entry.token, "TOCC"))
      own.emplace_back(entry.token);
  }
  ASSERT_FALSE(own.empty());

  EXPECT_EQ(Learn(t, true, false).action, cgp::ExtFilter::kDiscard);
  for (const std::string& token : own) EXPECT_EQ(Count(true, token), 0) << token;
  // A report learns the attached message whole, its addresses included.
  EXPECT_EQ(Learn(t, false, true).action, cgp::ExtFilter::kDiscard);
  for (const std::string& token : own) EXPECT_GT(Count(false, token), 0) << token;
}

TEST_F(ForwardLearningTest, ForwardedMailboxCountsAsOneMessage) {
  Training t;
  t.body = "";
  for (int i = 0; i < 3; ++i) {
    t.body += "From x@outside.example Mon Jan  1 00:00:00 2024\nSubject: s\n\nboxword\n\n";
  }
  EXPECT_EQ(Learn(t, true, false, "fw.mbox").action, cgp::ExtFilter::kDiscard);
  EXPECT_EQ(tokens_->GetMessageCount(true), 1u);
  EXPECT_EQ(Count(true, "boxword"), 3);
}

TEST_F(ForwardLearningTest, ReportChangesTheReportersListsEvenWhenTokensMayNot) {
  Set({{"learn_db", "nobody"}});
  EXPECT_EQ(Learn({}, true, true).action, cgp::ExtFilter::kDiscard);
  EXPECT_EQ(tokens_->GetMessageCount(true), 0u);
  EXPECT_TRUE(Lists().IsListed(kSpammer, true, kCarol));
  Set({{"learn_db", "-1"}});
}

TEST_F(ForwardLearningTest, ListRulesOfSpamAndGoodMail) {
  Set({{"learn_gl", "all"}});
  ListUpdate update;
  update.owners = {"carol@mail.example.com"};
  update.sender = kSpammer;
  update.from = {"news", "letters.example"};
  update.list_id = {"weekly.letters.example", ""};

  // Good mail: the sender, From and List-Id go onto the owner's and the global white list.
  app_.GetForwardLearner().UpdateWhiteBlackLists(update);
  EXPECT_TRUE(Lists().IsListed(kSpammer, false, kCarol));
  EXPECT_TRUE(Lists().IsListed({"news", "letters.example"}, false, kCarol));
  EXPECT_TRUE(Lists().IsListed(kSpammer, false, GlobalListAddress()));
  bool list_entry = false;
  for (const std::string& row : Rows(kWhite)) {
    if (row.starts_with("list@weekly.letters.example|list-id - auto-whitelist ("))
      list_entry = true;
  }
  EXPECT_TRUE(list_entry);

  // Spam: the sender moves to the owner's black list, never onto the global black list; the
  // global white list keeps it.
  update.spam = true;
  app_.GetForwardLearner().UpdateWhiteBlackLists(update);
  EXPECT_TRUE(Lists().IsListed(kSpammer, true, kCarol));
  EXPECT_FALSE(Lists().IsListed(kSpammer, false, kCarol));
  EXPECT_FALSE(Lists().IsListed({"news", "letters.example"}, true, kCarol));
  EXPECT_FALSE(Lists().IsListed(kSpammer, true, GlobalListAddress()));
  for (const std::string& row : Rows(kBlack)) {
    EXPECT_TRUE(row.find("|auto-blacklist (") != std::string::npos) << row;
  }

  // An owner whose flags lack whitelistdrop gets nothing.
  Lists().SetFlags({"john", "mail.example.com"}, ListDatabase::blacklistdrop);
  update.spam = false;
  update.owners = {"john@mail.example.com"};
  app_.GetForwardLearner().UpdateWhiteBlackLists(update);
  EXPECT_FALSE(Lists().IsListed(kSpammer, false, {"john", "mail.example.com"}));
  Set({{"learn_gl", "-1"}});
}

TEST_F(ForwardLearningTest, CorrectionsCountOnlyForScannedMail) {
  SStatistics& statistics = SStatistics::Instance();
  statistics.SetEnabled(true);
  const auto positives = [&] {
    return statistics.Get("falsepositivecount", SStatistics::kSession);
  };
  const auto negatives = [&] {
    return statistics.Get("falsenegativecount", SStatistics::kSession);
  };
  const std::uint64_t p0 = positives();
  const std::uint64_t n0 = negatives();

  // A report of good mail without the filter's diagnostic header: lists only.
  EXPECT_EQ(Learn({}, false, true).action, cgp::ExtFilter::kDiscard);
  EXPECT_EQ(positives(), p0);
  EXPECT_TRUE(Lists().IsListed(kSpammer, false, kCarol));

  Training scanned;
  scanned.extra_headers = "X-Tarnquill-Diagnostic: scanned\n";
  EXPECT_EQ(Learn(scanned, false, true).action, cgp::ExtFilter::kDiscard);
  EXPECT_EQ(positives(), p0 + 1);
  EXPECT_EQ(Learn(scanned, true, true).action, cgp::ExtFilter::kDiscard);
  EXPECT_EQ(negatives(), n0 + 1);
  statistics.SetEnabled(false);
}

TEST_F(ForwardLearningTest, ClientModeSendsToTheController) {
  std::vector<std::string> sent;
  ControllerRequests requests;
  requests.corpus_update = [&sent](bool spam, const TokenMap& tokens) {
    sent.push_back(std::string(spam ? "spam " : "good ") + std::to_string(tokens.size() > 0));
  };
  requests.add_to_lists = [&sent](const ListUpdate& update) {
    sent.push_back("lists " + update.owners.at(0) + " " + update.sender.user);
  };
  SetControllerRequests(requests);
  cgp::SetControllerLink({[](cgp::Address&) {}, [] { return std::string("mail.example.com"); }});
  ClientMode = true;
  const Result result = Learn({}, true, true);
  ClientMode = false;
  cgp::SetControllerLink({});
  SetControllerRequests({});
  EXPECT_EQ(result.action, cgp::ExtFilter::kDiscard);
  EXPECT_EQ(sent, (std::vector<std::string>{"lists carol@mail.example.com spammer", "spam 1"}));
  EXPECT_EQ(tokens_->GetMessageCount(true), 0u);
  EXPECT_FALSE(Lists().IsListed(kSpammer, true, kCarol));
}

}  // namespace
