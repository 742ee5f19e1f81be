// The added headers: their order and form for a scored message, the special flags and the
// attachment switch that drop some, headers the message already carries, and values made safe.
#include "scan/added_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bigint/builtin_keys.h"
#include "bigint/descipher.h"
#include "cgp/address.h"
#include "cgp/serverfiles.h"
#include "core/program.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "parser/mailbox.h"
#include "parser/orig_recipients.h"
#include "scan/rules.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "tokens/scan_app.h"

namespace {

using scan_test::App;
using scan_test::SetSetting;
using Lines = std::vector<std::string>;

std::string Fixture(const char* name) { return std::string(TQ_FIXTURES) + "/" + name; }

const std::string kScannedWith =
    "X-Tarnquill: Scanned with Dorvalune Tarnquill " + std::string(kProgramVersion);

// The scored headers of a fixture message, with the scan's fully-read flag false.
cgp::ExtFilter::Result Scored(const char* fixture, const ScoredHeaderInputs& inputs) {
  Parser::Mailbox reader;
  EXPECT_TRUE(reader.Open(Fixture(fixture)));
  cgp::ExtFilter::Result result(cgp::ExtFilter::kAddHeaders);
  bool fully_read = false;
  AddScoredHeaders(App().GetScanner(), 4, reader, inputs, fully_read, result);
  EXPECT_EQ(fully_read, App().GetSettings().GetBool("findattach"));
  return result;
}

TEST(AddedHeaders, ScoredMessageInOrderAndForm) {
  App().SetRecipientCipher(
      MakeRecipientCipher(builtin_keys::kRecipientCipherKey, "mail.example.org"));
  MessageRegexData regex(4, nullptr);
  regex.matches.matched = {"b rule", "a rule"};
  ScoredHeaderInputs inputs;
  inputs.score = 0.59;
  inputs.diagnostic = " (OCR)";
  inputs.regex = &regex;
  inputs.pgp_found = true;
  const cgp::ExtFilter::Result result = Scored("rules_everything.msg", inputs);
  App().SetRecipientCipher(nullptr);

  EXPECT_EQ(result.action, cgp::ExtFilter::kAddHeaders);
  ASSERT_EQ(result.lines.size(), 9u);
  EXPECT_EQ(result.lines[0], "X-Tarnquill-Diagnostic: ##### (OCR)");
  EXPECT_EQ(result.lines[1], "X-Orig-Return-Path: promo@offers.example");
  EXPECT_EQ(result.lines[2], "X-Tarnquill-Regex-Match: a rule");
  EXPECT_EQ(result.lines[3], "X-Tarnquill-Regex-Match: b rule");
  EXPECT_EQ(result.lines[4].rfind("X-Orig-Recipients: ", 0), 0u);
  EXPECT_EQ(result.lines[5], "X-AttachExt: pdf");
  EXPECT_EQ(result.lines[6], "X-AttachExt: .security");
  EXPECT_EQ(result.lines[7], "X-Tarnquill-Score: 0.59");
  EXPECT_EQ(result.lines[8], kScannedWith);
}

// The recipients' header always comes from the cipher in use, also when a new cipher with
// another key replaces the last one (and may take its place in memory) between two messages.
TEST(AddedHeaders, OrigRecipientsFollowANewCipher) {
  MessageRegexData regex(4, nullptr);
  ScoredHeaderInputs inputs;
  inputs.regex = &regex;
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(Fixture("rules_everything.msg")));
  const std::string plain = FormatOrigRecipients(LocalRecipients(reader.GetRecipients()));
  std::vector<std::string> seen;
  for (const char* server : {"mail.example.org", "other.example.net", "mail.example.org"}) {
    SCOPED_TRACE(server);
    auto cipher = MakeRecipientCipher(builtin_keys::kRecipientCipherKey, server);
    ASSERT_NE(cipher, nullptr);
    const std::string expected = "X-Orig-Recipients: " + OrigRecipientsValue(*cipher, plain);
    App().SetRecipientCipher(std::move(cipher));
    const cgp::ExtFilter::Result result = Scored("rules_everything.msg", inputs);
    App().SetRecipientCipher(nullptr);
    ASSERT_GE(result.lines.size(), 3u);
    EXPECT_EQ(result.lines[2], expected);
    seen.push_back(result.lines[2]);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
}

// Answers the scan's verdict as the filter does, to see the line the mail server gets.
class VerdictFilter : public cgp::ExtFilter {
 public:
  explicit VerdictFilter(Result verdict) : verdict_(std::move(verdict)) {}
  Result Filter(unsigned int, const std::string&, const HeldMessage&) override { return verdict_; }

 private:
  Result verdict_;
};

// A message to very many recipients (or with very many matched rules): the answer stays within
// the mail server's line limit and keeps its score; the recipients' header keeps the first
// recipients whole, as forward learning reads them back, and the log names the others.
TEST(AddedHeaders, ManyRecipientsFitTheServersLineLimit) {
  const struct {
    std::size_t recipients;
    std::size_t user_length;
    std::size_t rules;  // matched rules, each adding a header of about 40 bytes
  } kRows[] = {{3, 5, 0}, {500, 6, 0}, {1000, 6, 0}, {1000, 40, 0}, {40, 6, 120}};
  const std::vector<std::string> kDomains = {"mail.example.org", "sub.example.org"};
  {
    kel::MutexLock lock(cgp::AccountsMutex());
    for (const std::string& domain : kDomains) cgp::Tables().all_domains.insert(domain);
  }
  auto cipher = MakeRecipientCipher(builtin_keys::kRecipientCipherKey, "mail.example.org");
  ASSERT_NE(cipher, nullptr);
  App().SetRecipientCipher(cipher);
  testsupport::TempFolder folder("tq-scan");
  folder.Write("queued.msg", "x\n");
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.recipients << " recipients of " << row.user_length
                                    << " letters, " << row.rules << " rules");
    std::set<cgp::Address> recipients;
    for (std::size_t i = 0; i < row.recipients; ++i) {
      std::string user = std::to_string(100000 + i);
      user.insert(0, row.user_length > user.size() ? row.user_length - user.size() : 0, 'u');
      recipients.insert({user, kDomains[i % 2]});
    }
    MessageRegexData regex(4, nullptr);
    for (std::size_t i = 0; i < row.rules; ++i)
      regex.matches.matched.insert("a rule with a long name, number " + std::to_string(1000 + i));
    ScoredHeaderInputs inputs;
    inputs.score = 0.75;
    inputs.regex = &regex;
    inputs.resolved_recipients = &recipients;
    cgp::ExtFilter::Result result(cgp::ExtFilter::kAddHeaders);
    const std::string log =
        testsupport::Captured([&] { result = Scored("rules_everything.msg", inputs); });
    VerdictFilter filter(result);
    const std::string out =
        testsupport::Captured([&] { filter.Process(4, "file", folder / "queued.msg"); });

    std::string answer;
    for (const std::string& line : kel::Split(out, "\n")) {
      EXPECT_LE(line.size() + 1, kel::kMaxServerLine);
      if (!line.starts_with("* ")) answer = line;
    }
    EXPECT_TRUE(answer.starts_with("4 ADDHEADER \"X-Tarnquill-Diagnostic: #######")) << answer;
    EXPECT_NE(answer.find("\\eX-Tarnquill-Score: 0.75\\e"), std::string::npos) << answer;
    EXPECT_EQ(out.find("The answer would pass"), std::string::npos) << out;

    // The recipients as a training message that comes back carries them.
    std::vector<std::string> expected;
    for (const cgp::Address& address : recipients)
      expected.push_back(address.user + "@" + address.domain);
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      const cgp::Address x = cgp::SplitAddress(a), y = cgp::SplitAddress(b);
      return std::tie(x.domain, x.user) < std::tie(y.domain, y.user);
    });
    std::string header;
    for (const std::string& line : result.lines)
      if (line.starts_with("X-Orig-Recipients: ")) header = line;
    std::vector<std::string> read_back;
    if (!header.empty()) {
      folder.Write("training.msg", header + "\nSubject: x\n\nbody\n");
      Parser::Mailbox reader;
      ASSERT_TRUE(reader.Open(folder / "training.msg"));
      for (const cgp::Address& address : CheckedOrigRecipients(reader, *cipher, true))
        read_back.push_back(address.user + "@" + address.domain);
    }
    ASSERT_LE(read_back.size(), expected.size());
    EXPECT_EQ(read_back,
              std::vector<std::string>(expected.begin(), expected.begin() + read_back.size()));
    if (row.recipients <= 3) {
      EXPECT_EQ(read_back.size(), expected.size());
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_LT(read_back.size(), expected.size());
    EXPECT_NE(log.find("* [4] X-Orig-Recipients holds " + std::to_string(read_back.size()) +
                       " of " + std::to_string(expected.size()) +
                       " recipients, within the mail server's line limit of 4096 bytes; left "
                       "out: " +
                       expected[read_back.size()] + ", "),
              std::string::npos)
        << log.substr(0, 300);
    if (row.rules == 0) {
      EXPECT_GT(read_back.size(), 0u);
    } else {
      EXPECT_NE(log.find("* [4] Left out "), std::string::npos) << log.substr(0, 300);
      EXPECT_NE(answer.find("X-Tarnquill-Regex-Match: a rule with a long name, number 1000"),
                std::string::npos);
    }
  }
  App().SetRecipientCipher(nullptr);
  kel::MutexLock lock(cgp::AccountsMutex());
  for (const std::string& domain : kDomains) cgp::Tables().all_domains.erase(domain);
}

// Which of the headers a switch drops: the special flags (bits 12 and 13), the attachment rule,
// the user settings (recipients), the regex log.
TEST(AddedHeaders, SwitchesDropTheirHeaders) {
  struct Case {
    const char* key;
    const char* value;
    Lines expected;
  };
  const Case cases[] = {
      {"specialflags",
       "12288",
       {"X-Tarnquill-Diagnostic: #", "X-Orig-Return-Path: promo@offers.example",
        "X-Tarnquill-Regex-Match: r", "X-Orig-Recipients: *", "X-AttachExt: pdf"}},
      {"specialflags",
       "4096",
       {"X-Tarnquill-Diagnostic: #", "X-Orig-Return-Path: promo@offers.example",
        "X-Tarnquill-Regex-Match: r", "X-Orig-Recipients: *", "X-AttachExt: pdf",
        "X-Tarnquill-Score: 0.10"}},
      {"findattach",
       "NO",
       {"X-Tarnquill-Diagnostic: #", "X-Orig-Return-Path: promo@offers.example",
        "X-Tarnquill-Regex-Match: r", "X-Orig-Recipients: *", "X-Tarnquill-Score: 0.10",
        kScannedWith}},
      {"allowusersettings",
       "NO",
       {"X-Tarnquill-Diagnostic: #", "X-Orig-Return-Path: promo@offers.example",
        "X-Tarnquill-Regex-Match: r", "X-AttachExt: pdf", "X-Tarnquill-Score: 0.10", kScannedWith}},
      {"m_logregex",
       "NO",
       {"X-Tarnquill-Diagnostic: #", "X-Orig-Return-Path: promo@offers.example",
        "X-Orig-Recipients: *", "X-AttachExt: pdf", "X-Tarnquill-Score: 0.10", kScannedWith}},
  };
  App().SetRecipientCipher(
      MakeRecipientCipher(builtin_keys::kRecipientCipherKey, "mail.example.org"));
  for (const Case& c : cases) {
    SetSetting(c.key, c.value);
    MessageRegexData regex(4, nullptr);
    regex.matches.matched = {"r"};
    ScoredHeaderInputs inputs;
    inputs.score = 0.10;
    inputs.regex = &regex;
    inputs.pgp_found = c.key == std::string("findattach");  // no ".security" with the rule off
    cgp::ExtFilter::Result result = Scored("rules_everything.msg", inputs);
    SetSetting(c.key, "-1");
    for (std::string& line : result.lines) {
      if (line.rfind("X-Orig-Recipients: ", 0) == 0) line = "X-Orig-Recipients: *";
    }
    EXPECT_EQ(result.lines, c.expected) << c.key << " " << c.value;
  }
  App().SetRecipientCipher(nullptr);
}

// The message carries the headers already (values in other letter case): none is added twice,
// and a different score adds a second Score header.
TEST(AddedHeaders, PresentHeadersAreNotAddedTwice) {
  SetSetting("specialflags", "4096");
  SetSetting("log_miscellaneous", "YES");
  ScoredHeaderInputs inputs;
  inputs.score = 0.59;
  cgp::ExtFilter::Result same(cgp::ExtFilter::kAddHeaders);
  const std::string log =
      testsupport::Captured([&] { same = Scored("headers_present.msg", inputs); });
  inputs.score = 0.60;
  const cgp::ExtFilter::Result other = Scored("headers_present.msg", inputs);
  SetSetting("specialflags", "-1");
  SetSetting("log_miscellaneous", "-1");

  EXPECT_TRUE(same.lines.empty());
  EXPECT_NE(log.find("* [4] Header already present, skipping: X-Orig-Return-Path: "
                     "alice@sender.example\n"),
            log.npos)
      << log;
  EXPECT_EQ(other.lines, (Lines{"X-Tarnquill-Diagnostic: ######", "X-Tarnquill-Score: 0.60"}));
}

// The comparison with a value the message carries walks both texts in place: a table of the
// folds, CRs and letter cases that make two values the same, and the near misses that do not.
TEST(AddedHeaders, SameHeaderValueReadsFoldsCrsAndCase) {
  struct Case {
    const char* existing;
    const char* value;
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {"\r", "", true},
      {"abc", "ABC", true},
      {"a b\r", "A\n b", true},
      {"a b", "a\n\t \tb", true},
      {"a  b", "a\n b", false},
      {"a \r\rb\r", "a\nb", true},
      {"a b", "a\n", false},
      {"a ", "a\n", true},
      {"a ", "a\n\t", true},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"\xC9", "\xC9", true},
      {"\x9A", "\x8A", true},
      {"a\nb", "a\nb", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SameHeaderValue(c.existing, c.value), c.same) << c.existing << " | " << c.value;
}

TEST(AddedHeaders, ValuesLoseLineEndsAndControls) {
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(Fixture("headers_present.msg")));
  cgp::ExtFilter::Result result(cgp::ExtFilter::kAccept);
  App().GetScanner().AddHeader(1, reader, result, "X-AttachExt",
                               "pdf\r\nX-Injected: yes\t\x01\x7f");
  EXPECT_EQ(result.action, cgp::ExtFilter::kAddHeaders);
  EXPECT_EQ(result.lines, Lines{"X-AttachExt: pdfX-Injected: yes"});
}

// The first value of a header, asked by its name in any case, without the CR of a CR LF file.
TEST(AddedHeaders, FirstHeaderValueOfANameInAnyCase) {
  testsupport::TempFolder folder("tq-scan");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(folder.Write("m.eml",
                                       "From: a@b\r\nSUBJECT: first\r\nsubject: second\r\n"
                                       "X-Empty:\r\nX-\xC9t\xE9: high\r\n\r\nbody\r\n")));
  const std::pair<const char*, const char*> cases[] = {
      {"from", "a@b"},         {"From", "a@b"}, {"FROM", "a@b"},   {"subject", "first"},
      {"SubJect", "first"},    {"x-empty", ""}, {"x-missing", ""}, {"X-Missing", ""},
      {"x-\xC9t\xE9", "high"}, {"", ""},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_EQ(FirstHeaderValue(reader, name), value) << name;
    EXPECT_EQ(HeaderValue(reader, name), value) << name;
  }
}

// The attachment rule on a message that was not read yet reads it once; a message without
// attachments gets nothing and stays an accept.
TEST(AddedHeaders, AttachmentRuleReadsAnUnreadMessage) {
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(Fixture("headers_present.msg")));
  cgp::ExtFilter::Result result(cgp::ExtFilter::kAccept);
  bool fully_read = false;
  App().GetScanner().AddAttachmentHeaders(1, reader, fully_read, result, false);
  EXPECT_TRUE(fully_read);
  EXPECT_EQ(result.action, cgp::ExtFilter::kAccept);
  EXPECT_TRUE(result.lines.empty());
}

}  // namespace
