// The heuristic and regex rules: one table of every rule at and around its threshold, the rules
// read from a real message through the reader, the regex hook, and the controller's -1.
#include "scan/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cgp/core_values.h"
#include "core/controller_requests.h"
#include "parser/mailbox.h"
#include "scan/message_info.h"
#include "support/log_capture.h"
#include "tokens/scan_app.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"
#include "tokens/tokenizer.h"

namespace {

using scan_test::App;

// What a case changes on top of inputs that fire no rule; the inputs view the sets held here.
struct RuleSetup {
  // The four pointers in `in` are filled only after a case's change has run, so a change may fill
  // the sets below freely; a RuleSetup copied after that would keep pointers into the original's
  // members.
  RuleInputs in;
  std::set<std::string> recipients;
  std::set<std::string> attachments;
  TextStats stats;
  TokenMap tokens;
  ScannerOptions options;
};

// One row of the table: the token score the rules start from, the change made to a fresh
// RuleSetup, and the score expected within 1e-9.
struct RuleCase {
  const char* what;
  double token_score;
  std::function<void(RuleSetup&)> change;
  double expected;
  const char* log;  // a line the run must log ("" for none checked)
};

// Untagged tokens are word0, word1, ... and tagged ones carry the SUBJ* prefix, so
// AddTokens(tokens, 8, 5) makes 13 entries of which 8 are untagged; with a single pdf that count
// still fires the near-empty-body rule, while 11 untagged does not.
void AddTokens(TokenMap& tokens, int untagged, int tagged) {
  for (int i = 0; i < untagged; ++i) tokens.Add("word" + std::to_string(i));
  for (int i = 0; i < tagged; ++i) tokens.Add("SUBJ*word" + std::to_string(i));
}

// Amounts of the settings are single precision, widened when added.
const double k030 = static_cast<double>(0.30f);
// 0.5 is exact in single precision, so cases adding it may write 0.7 outright; the others are not,
// and widened they differ from their decimal by more than the 1e-9 tolerance (0.10f by about
// 1.5e-9, 0.60f by about 2.4e-8).
const double k050 = static_cast<double>(0.5f);
const double k060 = static_cast<double>(0.60f);
const double k015 = static_cast<double>(0.15f);
const double k010 = static_cast<double>(0.10f);
const double k020 = static_cast<double>(0.20f);

const RuleCase kCases[] = {
    {"nothing fires", 0.2, [](RuleSetup&) {}, 0.2, ""},
    {"regex sum 0.005 ignored", 0.2, [](RuleSetup& s) { s.in.regex_score = 0.005; }, 0.2, ""},
    {"regex sum 0.02 added", 0.2, [](RuleSetup& s) { s.in.regex_score = 0.02; }, 0.22,
     "Matched regexes added 0.02 to the total score"},
    {"negative regex sum logged with its sign", 0.4, [](RuleSetup& s) { s.in.regex_score = -0.25; },
     0.15, "Matched regexes added -0.25 to the total score"},
    {"regex 950 blacklists", 0.0, [](RuleSetup& s) { s.in.regex_score = 950; }, 1.0,
     "Matched regexes blacklisted the message"},
    {"regex -950 whitelists", 1.0, [](RuleSetup& s) { s.in.regex_score = -950; }, 0.0,
     "Matched regexes whitelisted the message"},
    {"invalid local From", 0.2, [](RuleSetup& s) { s.in.invalid_local_headers = true; }, 0.7,
     "Found From or Sender header containing invalid local address"},
    {"invalid local From, check off", 0.2,
     [](RuleSetup& s) {
       s.in.invalid_local_headers = true;
       // The same invalid headers add nothing once the local From and Sender check is off.
       s.options.m_checklocalfromandsender = false;
     },
     0.2, ""},
    {"6 comments", 0.2, [](RuleSetup& s) { s.stats.htmlCommentCount = 6; }, 0.2 + k030,
     "Suspicious number of comments (6)"},
    {"5 comments", 0.2, [](RuleSetup& s) { s.stats.htmlCommentCount = 5; }, 0.2, ""},
    {"60 hidden words of 300", 0.2,
     [](RuleSetup& s) {
       s.stats.hiddenTextWords = 60;
       s.stats.wordCount = 300;
     },
     0.7,
     "Suspicious amount of text found in HTML comments or in broken HTML that will be hidden to "
     "the end user, most likely spam"},
    {"60 hidden words of 400", 0.2,
     [](RuleSetup& s) {
       s.stats.hiddenTextWords = 60;
       s.stats.wordCount = 400;
     },
     0.2, ""},
    {"50 hidden words alone", 0.2, [](RuleSetup& s) { s.stats.hiddenTextWords = 50; }, 0.2, ""},
    {"11 single letters of 100", 0.2,
     [](RuleSetup& s) {
       // The single letters are not in wordCount here: 11 + 89 = 100 words, the 11% the log line
       // reports, while 10 of 100 stays quiet.
       s.stats.singleLetterWords = 11;
       s.stats.wordCount = 89;
     },
     0.2 + k050, "Suspicious: A lot of single-character words found (near 11% of them)"},
    {"10 single letters of 100", 0.2,
     [](RuleSetup& s) {
       s.stats.singleLetterWords = 10;
       s.stats.wordCount = 90;
     },
     0.2, ""},
    {"run of 3 single letters", 0.2, [](RuleSetup& s) { s.stats.longestSingleLetterRun = 3; },
     0.2 + k060, "Suspicious: Several successive single-character words found"},
    {"run of 2 single letters", 0.2, [](RuleSetup& s) { s.stats.longestSingleLetterRun = 2; }, 0.2,
     ""},
    {"sentence of 25 words", 0.2, [](RuleSetup& s) { s.stats.longestUnpunctuatedRun = 25; }, 0.7,
     "Very long sentence without punctuation found (25 words)"},
    {"sentence of 24 words", 0.2, [](RuleSetup& s) { s.stats.longestUnpunctuatedRun = 24; }, 0.2,
     ""},
    {"1 linked image, 49 words", 0.2,
     [](RuleSetup& s) {
       // The rule needs every image inside a link and fewer than 50 words: 49 fires, 50 does not,
       // and 3 linked images or one unlinked image keep it off.
       s.stats.imageCount = s.stats.linkedImageCount = 1;
       s.stats.wordCount = 49;
     },
     0.2 + k060, "few numbers of linked images found and almost no text, most likely spam"},
    {"1 linked image, 50 words", 0.2,
     [](RuleSetup& s) {
       s.stats.imageCount = s.stats.linkedImageCount = 1;
       s.stats.wordCount = 50;
     },
     0.2, ""},
    {"3 linked images", 0.2,
     [](RuleSetup& s) { s.stats.imageCount = s.stats.linkedImageCount = 3; }, 0.2, ""},
    {"one of 2 images outside a link", 0.2,
     [](RuleSetup& s) {
       s.stats.imageCount = 2;
       s.stats.linkedImageCount = 1;
     },
     0.2, ""},
    {"obfuscated subject", 0.2, [](RuleSetup& s) { s.stats.obfuscatedSubject = true; }, 0.7,
     "Subject line contains obfuscated/splitted words"},
    {"inline JIS", 0.2, [](RuleSetup& s) { s.in.saw_escape = true; }, 0.2 + k050,
     "Inline JIS encoding found, this encoding is not supported by most mail clients and "
     "shouldn't be used in mail."},
    {"5 parser notes add once", 0.2, [](RuleSetup& s) { s.in.note_count = 5; }, 0.3, ""},
    {"From holds the sender's domain in other case", 0.2,
     [](RuleSetup& s) {
       // The domains differ only in case and still count as the same.
       s.in.envelope_sender = "news@Mail.Example";
       s.in.from = "News <news@mail.EXAMPLE>";
     },
     0.2, ""},
    {"From without the sender's domain", 0.2,
     [](RuleSetup& s) {
       s.in.envelope_sender = "news@mail.example";
       s.in.from = "News <news@other.example>";
     },
     0.2 + k015, "From: header doesn't contain the envelope Sender address."},
    {"null sender skips the From check", 0.2,
     [](RuleSetup& s) {
       // A null envelope sender skips the From check entirely.
       s.in.envelope_sender = "<>";
       s.in.from = "x@y.example";
     },
     0.2, ""},
    {"To/Cc names a recipient's domain", 0.2,
     [](RuleSetup& s) {
       // The To/Cc check is off in the defaults, so it is switched on in each of these cases; with
       // no recipients at all it still adds 0.10f.
       s.options.m_tocccheckenabled = true;
       s.recipients = {"a@one.example", "b@two.example"};
       s.in.to_cc = "someone@TWO.example";
     },
     0.2, ""},
    {"To/Cc names none", 0.2,
     [](RuleSetup& s) {
       s.options.m_tocccheckenabled = true;
       s.recipients = {"a@one.example"};
       s.in.to_cc = "someone@two.example";
     },
     0.2 + k010, "To: and CC: headers don't contain any of the real recipients"},
    {"To/Cc with no recipients", 0.2, [](RuleSetup& s) { s.options.m_tocccheckenabled = true; },
     0.2 + k010, ""},
    {"authenticated local sender: the larger credit only", 0.8,
     [](RuleSetup& s) {
       // Both credits apply here, but only the larger is taken: 0.8 - 0.5 = 0.3 rather than also
       // taking off 0.20f.
       s.in.authenticated_source = true;
       s.in.sender_local = true;
     },
     0.8 - k050, "Authenticated source"},
    {"authenticated through PIPE: local credit only", 0.8,
     [](RuleSetup& s) {
       // Over PIPE the authentication credit is not given unless m_pipeistrustable is set, which
       // leaves only the local credit of 0.20f.
       s.in.envelope_protocol = "PIPE";
       s.in.authenticated_source = true;
       s.in.sender_local = true;
     },
     0.8 - k020, "Local sender"},
    {"PIPE trusted by setting", 0.8,
     [](RuleSetup& s) {
       s.options.m_pipeistrustable = true;
       s.in.envelope_protocol = "PIPE";
       s.in.authenticated_source = true;
       s.in.sender_local = true;
     },
     0.8 - k050, ""},
    {"scanned source", 0.8, [](RuleSetup& s) { s.in.sender_scanned = true; }, 0.8 - k050,
     "Scanned source"},
    {"claims local without proof: no credit", 0.8,
     [](RuleSetup& s) {
       // claims_local takes away the credits the scanned and local flags would otherwise give.
       s.in.sender_scanned = s.in.sender_local = true;
       s.in.claims_local = true;
     },
     0.8, ""},
    {"trusted source with no credit set", 0.8, [](RuleSetup& s) { s.in.trusted_source = true; },
     0.8, ""},
    {"single pdf, 8 untagged tokens", 0.2,
     [](RuleSetup& s) {
       s.attachments = {"pdf"};
       AddTokens(s.tokens, 8, 5);
     },
     0.2 + k060, "Found empty (or near-empty) body and single attachment"},
    {"single pdf, 11 untagged tokens", 0.2,
     [](RuleSetup& s) {
       s.attachments = {"pdf"};
       AddTokens(s.tokens, 11, 0);
     },
     0.2, ""},
    {"two attachment types", 0.2,
     [](RuleSetup& s) {
       // Two attachment types, with no tokens at all, do not fire the single-attachment rule.
       s.attachments = {"pdf", "zip"};
     },
     0.2, ""},
    {"single attachment of another type", 0.2, [](RuleSetup& s) { s.attachments = {"doc"}; }, 0.2,
     ""},
    {"From and Date space-aligned", 0.2,
     [](RuleSetup& s) {
       // Both values start with a blank, which fires the space-aligned pattern.
       s.in.from = " Deals <a@b.example>";
       s.in.date = " Mon, 2 Jun 2025";
     },
     0.2 + k060, "Found spam pattern in From: and Date: headers (space-aligned)."},
    {"From only blanks is not aligned", 0.2,
     [](RuleSetup& s) {
       // A From made only of blanks does not count as aligned even though it starts with one.
       s.in.from = "   ";
       s.in.date = " Mon, 2 Jun 2025";
     },
     0.2, ""},
    {"Date without leading blank", 0.2,
     [](RuleSetup& s) {
       s.in.from = " Deals";
       s.in.date = "Mon, 2 Jun 2025";
     },
     0.2, ""},
    {"From equals Subject after its tag", 0.2,
     [](RuleSetup& s) {
       // The subject is cut after its first "]" and trimmed, giving "Deals", the same as the From
       // trimmed before its "<".
       s.in.from = "Deals <a@b.example>";
       s.in.subject = "[ad]  Deals ";
     },
     0.2 + k060, "Found spam pattern in From: and Subject: headers (identical non-empty)."},
    {"empty subject part never matches", 0.2,
     [](RuleSetup& s) {
       // Both cut parts are empty here, and an empty subject part never matches.
       s.in.from = "<a@b.example>";
       s.in.subject = "[ad]";
     },
     0.2, ""},
    {"header patterns off", 0.2,
     [](RuleSetup& s) {
       s.options.m_checkheaderpattern = false;
       s.in.from = "Deals <a@b.example>";
       s.in.subject = "Deals";
     },
     0.2, ""},
    {"clamped to 1", 0.9,
     [](RuleSetup& s) {
       // 0.9 + 0.5 + 0.5 = 1.9, which is clamped to 1.0.
       s.stats.obfuscatedSubject = true;
       s.in.invalid_local_headers = true;
     },
     1.0, ""},
    {"clamped to 0", 0.2, [](RuleSetup& s) { s.in.authenticated_source = true; }, 0.0, ""},
};

TEST(HeuristicRules, EachRuleAtAndAroundItsThreshold) {
  // Both switches are on so that every line the table checks gets logged.
  LogFlags logs;
  logs.log_scoringvalues = true;
  logs.log_miscellaneous = true;
  for (const RuleCase& c : kCases) {
    RuleSetup s;
    // A copy of the built-in defaults, so a case's change to options stays within that case.
    s.options = *App().GetSettings().Scanner();  // the built-in defaults
    // SMTP is the base protocol so that only the cases that set PIPE take the PIPE path.
    s.in.envelope_protocol = "SMTP";
    c.change(s);
    // The pointers are set after the change so they point at this iteration's own sets.
    s.in.recipients = &s.recipients;
    s.in.attachments = &s.attachments;
    s.in.tokens = &s.tokens;
    s.in.stats = &s.stats;
    double score = 0;
    const std::string log = testsupport::Captured(
        [&] { score = ApplyHeuristicRules(7, c.token_score, s.in, s.options, logs); });
    EXPECT_NEAR(score, c.expected, 1e-9) << c.what;
    // An empty log string in a row means that row's log is not checked.
    if (*c.log != '\0') {
      // Each line carries the "* [7] " prefix built from the sequence number passed to the rules,
      // and ends with a newline.
      EXPECT_NE(log.find(std::string("* [7] ") + c.log + "\n"), log.npos) << c.what << "\n" << log;
    }
  }
}

TEST(HeuristicRules, LogSwitchesSilenceScoringLinesButNotTheAlwaysOnes) {
  RuleSetup s;
  s.options = *App().GetSettings().Scanner();
  s.stats.htmlCommentCount = 9;
  s.stats.obfuscatedSubject = true;
  s.in.sender_scanned = true;
  s.in.tokens = &s.tokens;
  s.in.stats = &s.stats;
  const LogFlags quiet;
  const std::string log =
      testsupport::Captured([&] { ApplyHeuristicRules(3, 0.5, s.in, s.options, quiet); });
  EXPECT_EQ(log, "* [3] Subject line contains obfuscated/splitted words\n");
}

TEST(HeuristicRules, FromEqualsSubjectCutsAndTrims) {
  struct Case {
    const char* from;
    const char* subject;
    bool equal;
  };
  // From is cut before its first "<", Subject after its first "]", both trimmed of blanks, and the
  // comparison is case-sensitive; "a] Deals" as a From keeps its "a]" while the same text as a
  // Subject loses it, so the two differ.
  const Case cases[] = {
      {"Deals <a@b>", "[x] Deals", true},
      {" Deals\t", "Deals\r\n", true},
      {"Deals", "[x] deals", false},
      {"", "", false},
      {"<a@b>", "[x]", false},
      {"a] Deals", "a] Deals", false},
      {"Big [x] Deals", "Big [x] Deals", false},
      {" \t<a@b>", "[x] \r\n", false},     // both parts blank
      {"Deals  <a@b>", "[x]Deals", true},  // blanks before the address, none after the tag
      {"Deals", "x]] Deals", false},       // cut after the first "]" only
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromEqualsSubject(c.from, c.subject), c.equal) << c.from << " / " << c.subject;
}

// The parts compared, as the set searches of the standard string cut them.
std::string_view PlainPatternPart(std::string_view value, bool from) {
  // From keeps only what comes before its first "<", or all of it when there is none.
  if (from) {
    value = value.substr(0, value.find('<'));
  } else if (const std::size_t bracket = value.find(']'); bracket != std::string_view::npos) {
    value.remove_prefix(bracket + 1);
  }
  // A value made only of blanks trims to an empty view, which the caller treats as no match.
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

// Random values of blanks, brackets, tags and words, half of them made to share their compared
// part: the pattern cuts and trims them as the plain searches do.
TEST(HeuristicRules, FromEqualsSubjectAgreesWithThePlainSearches) {
  // A fixed seed, so every run draws the same 20000 pairs and a failure repeats.
  std::mt19937 random(5);
  const std::string pieces[] = {" ", "\t", "\r", "\n", "<", ">", "]", "[x]", "a", "Deals", "\xC9"};
  // text(most) joins between 0 and most - 1 random pieces.
  const auto text = [&](int most) {
    std::string value;
    for (int i = static_cast<int>(random() % static_cast<unsigned>(most)); i > 0; --i)
      value += pieces[random() % std::size(pieces)];
    return value;
  };
  int equal = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string from = text(6);
    std::string subject = text(6);
    // Even rounds put the shared text before an added "<" in From and after an added "]" in
    // Subject; random pieces may already hold an earlier "<" or "]", so not every such round ends
    // up equal, hence only a lower bound on the count.
    if (round % 2 == 0) {
      const std::string shared = text(4);
      from = text(3) + shared + text(3) + "<" + from;
      subject = subject + "]" + text(3) + shared + text(3);
    }
    const std::string_view subject_part = PlainPatternPart(subject, false);
    // Expected as the rule behaves: equal trimmed parts, and a subject part that is not empty.
    const bool expected = !subject_part.empty() && PlainPatternPart(from, true) == subject_part;
    equal += expected ? 1 : 0;
    ASSERT_EQ(FromEqualsSubject(from, subject), expected) << from << " / " << subject;
  }
  EXPECT_GT(equal, 200);  // enough of them equal to tell a cut that differs
}

// Runs the rules on a fixture message read through the reader as the scan reads it, with the
// scoring values logged; returns the log.
std::string RulesLog(const char* fixture, double& score) {
  // The reader is opened on the fixture and tokenized first, so ApplyRules reads the envelope,
  // headers and notes from a reader that has already gone through the whole message.
  Tarnquill& app = App();
  Parser::Mailbox reader;
  EXPECT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/" + fixture));
  TokenMap tokens;
  TextStats stats;
  const MessageInfo info;
  int messages = 0;
  // The scan's hook with the regex rules off: it only notes the escape byte.
  auto* line_data = new MessageRegexData(5, nullptr);
  // With rule matching off, the hook only records whether an escape byte went past, which
  // ApplyRules receives afterwards.
  line_data->match_rules = false;
  // line_data is kept as a typed pointer so escape_seen can be read after tokenizing; data is what
  // the reader hands to the hook.
  kel::ptr<Parser::UserData> data(line_data);
  // The hook is set before TokenizeMessage so every line the reader hands out passes through it.
  reader.SetLineHook(&app.GetScanner(), RegexLineHook, data);
  TokenizeMessage(TokenizerSettings::Current(scan_test::App().GetSettings(),
                                             scan_test::App().GetListDatabase()),
                  0, reader, tokens, messages, &stats);
  // The hook is cleared before the rules run.
  reader.ClearLineHook();
  // The scoring values are logged only around ApplyRules, then the setting is put back.
  scan_test::SetSetting("log_scoringvalues", "YES");
  const std::string log = testsupport::Captured([&] {
    score =
        app.GetScanner().ApplyRules(5, reader, info, tokens, stats, 0.0, line_data->escape_seen);
  });
  scan_test::SetSetting("log_scoringvalues", "-1");
  // The everything fixture must leave notes on the reader, or the notes rule would go untested.
  EXPECT_FALSE(reader.GetNotes().empty() && std::string(fixture) == "rules_everything.msg");
  return log;
}

// The rules read from real messages: envelope, headers, notes, attachments and the escape byte
// come through the reader, so each rule the fixtures were made for must show in the log.
TEST(ApplyRules, ReadsItsInputsFromTheReader) {
  double score = 0;
  std::string log = RulesLog("rules_everything.msg", score);
  for (const char* line : {
           "From: header doesn't contain the envelope Sender address.",
           "Found empty (or near-empty) body and single attachment",
           "Found spam pattern in From: and Date: headers (space-aligned).",
           "Found spam pattern in From: and Subject: headers (identical non-empty).",
       }) {
    EXPECT_NE(log.find(line), log.npos) << line << "\n" << log;
  }
  // Several rules fire at once on this fixture, so the sum is clamped to 1.0.
  EXPECT_EQ(score, 1.0);
  // The second fixture is only checked for the JIS line, which comes from the escape byte the hook
  // notes.
  log = RulesLog("rules_inline_jis.msg", score);
  EXPECT_NE(log.find("* [5] Inline JIS encoding found"), log.npos) << log;
}

TEST(ApplyRules, ControllersTruncatedScorePassesUnchanged) {
  ControllerRequests requests;
  // The controller answers -1.5 whatever it is asked.
  requests.get_score = [](const ScoringInput&, std::string&) { return -1.5; };
  SetControllerRequests(requests);
  // With ClientMode set, the score the controller returns is the result; both globals are reset
  // afterwards so later tests score locally.
  ClientMode = true;
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/rules_everything.msg"));
  TokenMap tokens;
  TextStats stats;
  stats.obfuscatedSubject = true;
  const MessageInfo info;
  const double score = App().GetScanner().ApplyRules(5, reader, info, tokens, stats, 950.0);
  ClientMode = false;
  SetControllerRequests({});
  EXPECT_EQ(score, -1.5);
}

TEST(RegexHook, EachRuleCountsOncePerMessage) {
  auto rules = std::make_shared<RegexRuleSet>();
  rules->Insert(RegexRule("cheap", "cheap\\s+pills", 0.5f, true, true, false));
  rules->Insert(RegexRule("off", "pills", 1.0f, true, false, false));
  rules->Insert(RegexRule("ham", "^Return-Path: <friend@", -0.25f, false, true, false));
  kel::ptr<Parser::UserData> data(new MessageRegexData(1, rules));
  // "cheap" matches two lines but counts once, and the rule named "off" matches "pills" yet is not
  // counted: 0.5 - 0.25 = 0.25.
  for (const char* line :
       {"Return-Path: <friend@home.example>", "CHEAP  pills here", "cheap pills again"}) {
    RegexLineHook(&App().GetScanner(), line, data);
  }
  const auto* regex = dynamic_cast<MessageRegexData*>(data.Get());
  ASSERT_NE(regex, nullptr);
  EXPECT_EQ(regex->matches.matched, (std::set<std::string>{"cheap", "ham"}));
  EXPECT_EQ(regex->matchedRules.size(), 2u);
  EXPECT_DOUBLE_EQ(regex->score, 0.25);
  // The test string is found without any rule of the administrator's.
  kel::ptr<Parser::UserData> empty(new MessageRegexData(1, nullptr));
  // The built-in test line alone takes the score past 900 with no rule set.
  RegexLineHook(&App().GetScanner(),
                "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X", empty);
  EXPECT_GT(dynamic_cast<MessageRegexData*>(empty.Get())->score, 900);
}

// A scan's line data serves the thread's next message: restarted after a message that matched
// rules, noted an escape and had its rules turned off, it matches each message's lines as fresh
// data does, rules that matched before included.
TEST(RegexHook, RestartedDataMatchesAsFreshData) {
  auto rules = std::make_shared<RegexRuleSet>();
  rules->Insert(RegexRule("cheap", "cheap\\s+pills", 0.5f, true, true, false));
  rules->Insert(RegexRule("ham", "^Return-Path: <friend@", -0.25f, false, true, false));
  // Message 2 is empty and is scanned with no rule set; message 0 ends with an escape sequence and
  // message 3 holds the built-in test line, so every field of the data changes from one message to
  // the next.
  const std::vector<std::vector<std::string>> messages = {
      {"Return-Path: <friend@home.example>", "cheap pills", "\x1B$B"},
      {"cheap  pills again"},
      {},
      {"XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X", "cheap pills"},
  };
  kel::ptr<Parser::UserData> kept(new MessageRegexData(10, rules));
  auto* reused = dynamic_cast<MessageRegexData*>(kept.Get());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto seq = static_cast<unsigned int>(10 + i);
    const std::shared_ptr<const RegexRuleSet> set = i == 2 ? nullptr : rules;
    // Each message after the first restarts the kept data with its own sequence number and rule
    // set, then compares it with data made fresh for that message.
    if (i > 0) reused->Restart(seq, set);
    kel::ptr<Parser::UserData> fresh_data(new MessageRegexData(seq, set));
    const auto* fresh = dynamic_cast<MessageRegexData*>(fresh_data.Get());
    for (const std::string& line : messages[i]) {
      RegexLineHook(&App().GetScanner(), line, fresh_data);
      // The reused data and the fresh data see the same lines in the same order, so any state left
      // from the previous message shows up as a difference.
      RegexLineHook(&App().GetScanner(), line, kept);
    }
    EXPECT_EQ(reused->matches.matched, fresh->matches.matched) << i;
    EXPECT_EQ(reused->matches.failed, fresh->matches.failed) << i;
    EXPECT_EQ(reused->matches.seq, fresh->matches.seq) << i;
    EXPECT_EQ(reused->matchedRules, fresh->matchedRules) << i;
    EXPECT_DOUBLE_EQ(reused->score, fresh->score) << i;
    EXPECT_EQ(reused->escape_seen, fresh->escape_seen) << i;
    EXPECT_EQ(reused->match_rules, fresh->match_rules) << i;
    EXPECT_EQ(reused->rules != nullptr, fresh->rules != nullptr) << i;
    // What a scan with the rules off leaves for the next.
    reused->match_rules = false;
  }
}

// The hook rides on the reader: every line it hands out is matched, the headers among them.
TEST(RegexHook, RidesOnTheReader) {
  auto rules = std::make_shared<RegexRuleSet>();
  // The "^Subject:" rule can only match if the header lines reach the hook along with the body
  // lines.
  rules->Insert(RegexRule("subject", "^Subject: \\[ad\\]", 0.5f, false, true, false));
  rules->Insert(RegexRule("body", "today$", 0.25f, false, true, false));
  kel::ptr<Parser::UserData> data(new MessageRegexData(1, rules));
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/rules_everything.msg"));
  // Tokenizing is what drives the reader, so the hook sees its lines only during TokenizeMessage.
  reader.SetLineHook(&App().GetScanner(), RegexLineHook, data);
  TokenMap tokens;
  TextStats stats;
  int messages = 0;
  TokenizeMessage(TokenizerSettings::Current(scan_test::App().GetSettings(),
                                             scan_test::App().GetListDatabase()),
                  0, reader, tokens, messages, &stats);
  reader.ClearLineHook();
  EXPECT_EQ(dynamic_cast<MessageRegexData*>(data.Get())->matches.matched,
            (std::set<std::string>{"body", "subject"}));
}

}  // namespace
