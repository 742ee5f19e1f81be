// The tokeniser: token maps and text statistics of fixture messages (golden files), the white
// list's tested forms, learning passes over a mailbox file, and the word helpers.
#include "tokens/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kel/log.h"
#include "kel/strings.h"
#include "parser/html_text_reader.h"
#include "parser/mailbox.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/temp_folder.h"
#include "tokens/scan_app.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default settings of the scanner, taken from the test application.
TokenizerSettings Defaults() {
  TokenizerSettings settings;
  settings.scanner = scan_test::App().GetSettings().Scanner();
  settings.learn_prefix = "tarnquill";
  return settings;
}

// "<key> <value>" lines of a fixture's ".settings" file change these options.
void ApplySetting(ScannerOptions& o, const std::string& key, int value) {
  const std::map<std::string, bool ScannerOptions::*> flags = {
      {"m_keeptokencase", &ScannerOptions::m_keeptokencase},
      {"m_contextualtokentagsenabled", &ScannerOptions::m_contextualtokentagsenabled},
      {"m_invisibilitydetection", &ScannerOptions::m_invisibilitydetection},
      {"m_pgptweak", &ScannerOptions::m_pgptweak},
      {"m_htmlcommentcountenabled", &ScannerOptions::m_htmlcommentcountenabled},
      {"m_checkabusivelinkedimages", &ScannerOptions::m_checkabusivelinkedimages},
  };
  auto flag = flags.find(key);
  ASSERT_NE(flag, flags.end()) << key;
  o.*(flag->second) = value != 0;
}

// The token map in order of first occurrence, then the statistics, one per line.
std::string Dump(const TokenMap& tokens, const TextStats& s, int messages) {
  std::ostringstream out;
  for (const TokenCount& t : tokens) out << t.token << "\t" << t.count << "\n";
  out << "--\n"
      << "messages " << messages << "\n"
      << "htmlCommentCount " << s.htmlCommentCount << "\n"
      << "hiddenTextWords " << s.hiddenTextWords << "\n"
      << "longestUnpunctuatedRun " << s.longestUnpunctuatedRun << "\n"
      << "singleLetterWords " << s.singleLetterWords << "\n"
      << "longestSingleLetterRun " << s.longestSingleLetterRun << "\n"
      << "wordCount " << s.wordCount << "\n"
      << "imageCount " << s.imageCount << "\n"
      << "linkedImageCount " << s.linkedImageCount << "\n"
      << "pgpFound " << s.pgpFound << "\n"
      << "invisibleTextFound " << s.invisibleTextFound << "\n"
      << "obfuscatedSubject " << s.obfuscatedSubject << "\n"
      << "whitelistedTokenFound " << s.whitelistedTokenFound << "\n"
      << "overlongLineFound " << s.overlongLineFound << "\n";
  return out.str();
}

std::string Tokenize(const std::string& path, const TokenizerSettings& settings) {
  Parser::Mailbox reader;
  EXPECT_TRUE(reader.Open(path)) << path;
  TokenMap tokens;
  TextStats stats;
  int messages = 0;
  TokenizeMessage(settings, 1, reader, tokens, messages, &stats);
  return Dump(tokens, stats, messages);
}

// Golden files: each message in the fixture folder with the same name plus ".expected", and
// optionally ".settings". TQ_UPDATE_GOLDEN=1 rewrites the expected files (review them before
// committing).
TEST(Tokenizer, GoldenFixtures) {
  const std::string folder = std::string(TQ_FIXTURES) + "/tokenizer";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".eml") continue;
    ++seen;
    const std::string path = entry.path().string();
    TokenizerSettings settings = Defaults();
    auto options = std::make_shared<ScannerOptions>(*settings.scanner);
    std::ifstream settings_file(path + ".settings");
    std::string key;
    int value;
    while (settings_file >> key >> value) ApplySetting(*options, key, value);
    settings.scanner = options;

    const std::string got = Tokenize(path, settings);
    const std::string expected_path = path + ".expected";
    if (std::getenv("TQ_UPDATE_GOLDEN")) std::ofstream(expected_path, std::ios::binary) << got;
    EXPECT_EQ(got, ReadFile(expected_path)) << path;
  }
  EXPECT_GE(seen, 5);
}

// The token white list of a real lists database: "invoice" and "abc", case kept.
class TokenizerWhitelist : public ::testing::Test {
 protected:
  TokenizerWhitelist() {
    scan_test::App();
    db_ = std::make_unique<sqlite3x::sqlite3_connection>(dir_ / "lists.sqlite");
    CreateSchema(*db_);
    lists_ = std::make_unique<ListDatabase>(db_.get(), scan_test::App().GetSettings());
    lists_->AddEntries({{"invoice", ""}, {"abc", ""}}, ListDatabase::tokenwhitelist);
  }
  TextStats Run(const std::string& body, int match, const std::string& subject = "Hello",
                bool on = true) {
    dir_.Write("m.eml", "From: a@example.com\nSubject: " + subject + "\n\n" + body + "\n");
    TokenizerSettings settings = Defaults();
    auto options = std::make_shared<ScannerOptions>(*settings.scanner);
    options->m_usetokenwhiteandblacklist = on;
    options->m_tokenwhitematch = match;
    settings.scanner = options;
    settings.token_whitelist = lists_.get();
    Parser::Mailbox reader;
    EXPECT_TRUE(reader.Open(dir_ / "m.eml"));
    TokenMap tokens;
    TextStats stats;
    stats.whitelistedToken = "left over";
    int messages = 0;
    TokenizeMessage(settings, 1, reader, tokens, messages, &stats);
    return stats;
  }
  testsupport::TempFolder dir_;
  std::unique_ptr<sqlite3x::sqlite3_connection> db_;
  std::unique_ptr<ListDatabase> lists_;
};

TEST_F(TokenizerWhitelist, SubjectWordMatchesOnlyInTheSubjectWithMatchTwo) {
  // "Invoice" is asked about first and is not on the list (its case is kept); "invoice" is.
  TextStats stats = Run("Your invoice", 2, "Invoice invoice");
  EXPECT_TRUE(stats.whitelistedTokenFound);
  EXPECT_EQ(stats.whitelistedToken, "invoice");
  stats = Run("Your invoice", 2);
  EXPECT_FALSE(stats.whitelistedTokenFound);
  EXPECT_EQ(stats.whitelistedToken, "");
  stats = Run("Your invoice", 1, "invoice");
  EXPECT_EQ(stats.whitelistedToken, "invoice");
}

TEST_F(TokenizerWhitelist, TheSettingAndTheInvisibilityCheckDecideWhatIsAsked) {
  EXPECT_TRUE(Run("invoice", 0).whitelistedTokenFound);
  EXPECT_FALSE(Run("invoice", 0, "Hello", false).whitelistedTokenFound);
  // A three-letter word is lowered for the font-size test, and the list sees it lowered.
  const TextStats stats = Run("ABC", 0);
  EXPECT_TRUE(stats.whitelistedTokenFound);
  EXPECT_EQ(stats.whitelistedToken, "abc");
  EXPECT_FALSE(Run("INVOICE", 0).whitelistedTokenFound);
}

TEST(Tokenizer, WhitelistFormByMatchSetting) {
  struct Case {
    int match;
    const char* token;
    const char* form;  // null: not tested
  };
  const Case kCases[] = {
      {1, "invoice", "invoice"}, {1, "SUBJ*invoice", nullptr},
      {1, "URL*host", nullptr},  {2, "SUBJ*invoice", "invoice"},
      {2, "invoice", nullptr},   {2, "FROM*jane", nullptr},
      {3, "invoice", "invoice"}, {3, "SUBJ*invoice", "invoice"},
      {3, "TOCC*bob", nullptr},  {0, "TOCC*bob", "bob"},
      {0, "plain", "plain"},     {7, "URL*a*b", "a*b"},
      {2, "SUBJX*a", nullptr},   {2, "XSUBJ*a", nullptr},
      {2, "SUBJ", nullptr},      {3, "SUBJ*", ""},
      {3, "subj*a", nullptr},    {1, "*lead", nullptr},
      {0, "*lead", "lead"},      {0, "tail*", ""},
      {3, "SUBJ*a*b", "a*b"},
  };
  ScannerOptions options;
  options.m_contextualtokentagsenabled = true;
  for (const Case& c : kCases) {
    options.m_tokenwhitematch = c.match;
    std::string_view form;
    const bool tested = TokenWhitelistForm(c.token, options, form);
    EXPECT_EQ(tested, c.form != nullptr) << c.match << " " << c.token;
    if (tested && c.form) {
      EXPECT_EQ(form, c.form) << c.match << " " << c.token;
    }
  }
  // Without contextual tags every token is tested as it is.
  options.m_contextualtokentagsenabled = false;
  options.m_tokenwhitematch = 2;
  std::string_view form;
  EXPECT_TRUE(TokenWhitelistForm("SUBJ*invoice", options, form));
  EXPECT_EQ(form, "SUBJ*invoice");
}

// A near-white colour counts as hidden text only where it colours text; a pale background hides
// nothing. Either way the words after the colour are read and scored.
TEST(Tokenizer, LightColourCountsOnlyWhereItColoursText) {
  struct Case {
    const char* html;
    bool hidden;
  };
  const Case kCases[] = {
      // Newsletters: pale table, cell and page backgrounds.
      {"<table><tr><td bgcolor=\"#ffffef\">News of the week</td></tr></table>", false},
      {"<td BGCOLOR=#FFFFF0>News</td>", false},
      {"<table background=\"#fffff0\"><tr><td>News</td></tr></table>", false},
      {"<div style=\"background-color: #fffffe; color: #333333\">News</div>", false},
      {"<body bgcolor=\"#fefefe\" text=\"#000000\">News", false},
      {"<p>the code #fffffe in a sentence colours nothing</p>", false},
      {"<p bgcolor=#fffff0 text=#fffff0>text is a body attribute only</p>", false},
      // Text in a near-white colour.
      {"<font color=\"#fffffe\">cheap pills</font>", true},
      {"<font face=arial size=2 color=#FFFFF0>cheap pills</font>", true},
      {"<span style=\"COLOR:#f5ffff\">cheap pills</span>", true},
      {"<body text=\"#fffffe\">cheap pills", true},
      // The same code as a background first, then as the colour of text.
      {"<td bgcolor=#fffff0><font color=#FFFFF0>cheap pills</font></td>", true},
      // White text on a white page.
      {"<body bgcolor=\"#ffffff\"><font color=white>cheap pills</font>", true},
      // Type too small to read; a small size that can be read hides nothing.
      {"<span style=\"font-size:1PT\">cheap pills</span>", true},
      {"<span style=\"font-size:3Px\">cheap pills</span>", true},
      {"<span style=\"font-size:4pX\">cheap pills</span>", true},
      {"<span style=\"font-size:2pt\">cheap pills</span>", false},
      {"<span style=\"font-size:3pt\">cheap pills</span>", false},
  };
  const TokenizerSettings settings = Defaults();
  for (const Case& c : kCases) {
    testsupport::TempFolder dir;
    dir.Write("m.eml", std::string("From: news@example.com\nSubject: Weekly\nContent-Type: "
                                   "text/html\n\n<html>") +
                           c.html + "\nwords after the colour</html>\n");
    Parser::Mailbox reader;
    ASSERT_TRUE(reader.Open(dir / "m.eml"));
    TokenMap tokens;
    TextStats stats;
    int messages = 0;
    TokenizeMessage(settings, 1, reader, tokens, messages, &stats);
    EXPECT_EQ(stats.invisibleTextFound, c.hidden) << c.html;
    EXPECT_TRUE(tokens.Contains("after") && tokens.Contains("colour")) << c.html;
  }
}

// The tokeniser asks about a colour only when its first digit is 'e' or 'f' (in any case): no
// near-white code begins otherwise. Codes of four digits in every mix, and each digit at each
// place among 'f's and among 'e's.
TEST(Tokenizer, EveryLightColourBeginsWithEOrF) {
  const std::string kHex = "0123456789abcdefABCDEF";
  std::vector<std::string> codes;
  const char kFew[] = {'0', '7', 'e', 'f'};
  for (int n = 0; n < 4096; ++n) {
    std::string code = "#";
    for (int place = 0, rest = n; place < 6; ++place, rest /= 4) code += kFew[rest % 4];
    codes.push_back(code);
  }
  for (const char* base : {"#ffffff", "#eeeeee", "#fefefe"}) {
    for (std::size_t place = 1; place <= 6; ++place) {
      for (const char digit : kHex) {
        std::string code = base;
        code[place] = digit;
        codes.push_back(code);
      }
    }
  }
  int light = 0;
  for (const std::string& code : codes) {
    if (!IsLightColour(code)) continue;
    ++light;
    EXPECT_TRUE(code[1] == 'e' || code[1] == 'f') << code;
  }
  EXPECT_GT(light, 20);
}

TEST(Tokenizer, LearningAddsEveryMessageOfAMailboxFile) {
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(std::string(TQ_FIXTURES) + "/tokenizer/two_messages.mbox"));
  TokenMap tokens;
  tokens.Add("kept", 5);
  int messages = 3;
  TokenizeMessage(Defaults(), 0, reader, tokens, messages, nullptr);
  EXPECT_EQ(messages, 5);
  EXPECT_EQ(tokens.Count("kept"), 5);
  EXPECT_EQ(tokens.Count("SUBJ*first"), 1);
  EXPECT_EQ(tokens.Count("SUBJ*second"), 1);
  EXPECT_EQ(tokens.Count("common"), 2);
}

// The bound on new tokens applies to each message of a mailbox file on its own, and a token the
// map already holds is counted past it.
TEST(Tokenizer, NewTokenBoundStartsAgainWithEachMessageOfAMailboxFile) {
  testsupport::TempFolder dir;
  dir.Write("two.mbox",
            "From a@example.com Mon Jan  1 00:00:00 2024\n\none two three four\n\n"
            "From b@example.com Mon Jan  1 00:00:01 2024\n\nfive one six seven\n");
  TokenizerSettings settings = Defaults();
  settings.max_new_tokens_per_message = 2;
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(dir / "two.mbox"));
  TokenMap tokens;
  int messages = 0;
  EXPECT_EQ(TokenizeMessage(settings, 0, reader, tokens, messages, nullptr), 3u);
  EXPECT_EQ(messages, 2);
  std::vector<std::pair<std::string, int>> kept;
  for (const TokenCount& entry : tokens) kept.emplace_back(entry.token, entry.count);
  const std::vector<std::pair<std::string, int>> expected = {
      {"one", 2}, {"two", 1}, {"five", 1}, {"six", 1}};
  EXPECT_EQ(kept, expected);

  // The next message starting with a word the map holds, at the bound, starts its count again.
  dir.Write("three.mbox",
            "From a@example.com Mon Jan  1 00:00:00 2024\n\none two three\n\n"
            "From b@example.com Mon Jan  1 00:00:01 2024\n\none four one five six\n\n"
            "From c@example.com Mon Jan  1 00:00:02 2024\n\nsix seven two eight\n");
  Parser::Mailbox three;
  ASSERT_TRUE(three.Open(dir / "three.mbox"));
  TokenMap more;
  EXPECT_EQ(TokenizeMessage(settings, 0, three, more, messages, nullptr), 3u);
  kept.clear();
  for (const TokenCount& entry : more) kept.emplace_back(entry.token, entry.count);
  const std::vector<std::pair<std::string, int>> expected_three = {
      {"one", 3}, {"two", 2}, {"four", 1}, {"five", 1}, {"six", 1}, {"seven", 1}};
  EXPECT_EQ(kept, expected_three);
}

// Words lowered in place give the tokens that lowering each byte of the case-kept tokens gives:
// words of every length around the sixteen bytes lowered together, capitals at every place,
// bytes above 0x7F (whose lowering is no fixed distance, 0x9F to 0xFF to 0xDF) in the word or
// just after it, on hostile lines of 15 to 65 bytes with NUL and bare CR.
TEST(Tokenizer, WordsLoweredInPlaceAgreeWithLoweringEachByte) {
  std::mt19937 random(102);
  const std::string word_bytes = "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789AZaz";
  const std::string high_bytes = "\x8A\x9F\xC0\xD7\xDF\xE9\xF7\xFF";
  const std::string gaps[] = {" ", "  ", ". ", ", ", "\t", std::string(1, '\0'), "\r", " \xFF "};
  std::string body;
  for (int line = 0; line < 400; ++line) {
    const std::size_t length = 15 + random() % 51;
    std::string text;
    while (text.size() < length) {
      const std::size_t size = 1 + random() % 20;
      for (std::size_t i = 0; i < size; ++i) {
        text += random() % 9 == 0 ? high_bytes[random() % high_bytes.size()]
                                  : word_bytes[random() % word_bytes.size()];
      }
      text += gaps[random() % std::size(gaps)];
    }
    body += text.substr(0, length) + "\n";
  }
  testsupport::TempFolder dir;
  dir.Write("m.eml", "X-Test: case\n\n" + body);
  const auto tokenize = [&](bool keep_case) {
    TokenizerSettings settings = Defaults();
    auto options = std::make_shared<ScannerOptions>(*settings.scanner);
    options->m_keeptokencase = keep_case;
    settings.scanner = options;
    Parser::Mailbox reader;
    EXPECT_TRUE(reader.Open(dir / "m.eml"));
    TokenMap tokens;
    int messages = 0;
    TokenizeMessage(settings, 1, reader, tokens, messages, nullptr);
    std::map<std::string, int> counts;
    for (const TokenCount& t : tokens) {
      std::string token(t.token);
      if (keep_case)
        for (char& c : token) c = kel::ToLowerChar(c);
      counts[token] += t.count;
    }
    return counts;
  };
  const std::map<std::string, int> lowered = tokenize(false);
  EXPECT_GT(lowered.size(), 1000u);
  EXPECT_EQ(lowered, tokenize(true));
}

TEST(Tokenizer, OverlongLineIsReportedAndPgpIsLoggedInDebugMode) {
  testsupport::TempFolder dir;
  dir.Write("m.eml",
            "Subject: long\n\nbefore\n" + std::string(20000, 'x') +
                "\nafter\n-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----\n");
  TokenizerSettings settings = Defaults();
  settings.log_debug = true;
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(dir / "m.eml"));
  TokenMap tokens;
  TextStats stats;
  int messages = 0;
  kel::logline() << "test reset";
  CaptureStdout();
  TokenizeMessage(settings, 12, reader, tokens, messages, &stats);
  EXPECT_EQ(GetCapturedStdout(), "* [12] PGP found in message, skipping New Words check\n");
  EXPECT_TRUE(stats.overlongLineFound);
  EXPECT_TRUE(stats.pgpFound);
  EXPECT_EQ(tokens.Count("before"), 1);
  EXPECT_EQ(tokens.Count("after"), 1);
}

TEST(Tokenizer, AsciifyToken) {
  struct Case {
    const char* token;
    const char* folded;
    bool changed;
  };
  const Case kCases[] = {
      {"v1agra", "viagra", true},
      {"2024", "2024", false},  // digits only: left alone
      {"12ab", "i2ab", true},   // 1 folds, 2 has no entry
      {"", "", false},
      {"hello", "hello", false},
      {"h3ll0", "hEllo", true},
      {"5ex", "Sex", true},
      {"c@sh", "cash", true},
      {"v|agra", "vlagra", true},
      {"pr\xE9t-\xE0-porter", "pret-a-porter", true},
      {"\x80uro\x9Cuvre", "Euroouvre", true},
      {"\xDF\xFE\xDE\xFF\xA6:", "BbDyii", true},
      {"SUBJ*fr33", "SUBJ*frEE", true},
  };
  for (const Case& c : kCases) {
    std::string token = c.token;
    EXPECT_EQ(AsciifyToken(token), c.changed) << c.token;
    EXPECT_EQ(token, c.folded) << c.token;
  }
}

TEST(Tokenizer, FuzzyWordMatchAndDrugNames) {
  struct Case {
    const char* word;
    const char* pattern;
    bool match;
  };
  const Case kCases[] = {
      {"viaagra", "viagra", true},
      {"viaxxxgra", "viagra", false},  // three in a row
      {"viagra", "viagra", false},
      {"xviagra", "viagra", false},
      {"viagrax", "viagra", false},
      {"v-i-a-g-r-a", "viagra", true},
      {"vixxaxxgra", "viagra", true},
      {"", "viagra", false},
      // The whole pattern is walked and ends on the word's last character.
      {"vanilla", "viagra", false},
      {"china's", "cialis", false},
      {"somalia", "soma", false},
      {"capitalists", "cialis", false},
      {"climatologists", "cialis", false},
      {"viagraa", "viagra", false},
      {"sooma", "soma", true},
      {"somaxa", "soma", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FuzzyWordMatch(c.word, c.pattern), c.match) << c.word << " ~ " << c.pattern;
  }
  EXPECT_TRUE(IsObfuscatedDrugName("v-i-a-g-r-a"));
  EXPECT_TRUE(IsObfuscatedDrugName("c.i.a.l.i.s"));
  EXPECT_TRUE(IsObfuscatedDrugName("s0ooma"));
  EXPECT_TRUE(IsObfuscatedDrugName("propeccia"));
  EXPECT_FALSE(IsObfuscatedDrugName("viagra"));  // the plain word is for the statistics
  EXPECT_FALSE(IsObfuscatedDrugName("vanliga"));
  EXPECT_FALSE(IsObfuscatedDrugName("some"));
  for (const char* word : {"vanilla", "china's", "capitalists", "climatologists", "somalia"})
    EXPECT_FALSE(IsObfuscatedDrugName(word)) << word;
}

// The names are tried only where the word's first and last letters allow: the answer is that of
// the match against every name, for each of them (the last name included) and for words made of
// their letters and the fillers between them.
TEST(Tokenizer, DrugNameTestAgreesWithEveryNameTried) {
  const std::vector<std::string> kNames = {"viagra", "vlagra", "v1agra", "cialis",  "clalis",
                                           "clal1s", "valium", "soma",   "propecia"};
  const auto any_name = [&](const std::string& word) {
    if (word == "vanliga") return false;
    return std::any_of(kNames.begin(), kNames.end(),
                       [&](const std::string& name) { return FuzzyWordMatch(word, name); });
  };
  std::mt19937 random(20261216);
  const std::string letters = "vlagrcismuope1o-.x";
  std::size_t matched = 0;
  for (const std::string& name : kNames) {
    // Each name with one filler after each of its letters but the last, and itself.
    std::string spread;
    for (std::size_t i = 0; i < name.size(); ++i)
      spread += i + 1 < name.size() ? name.substr(i, 1) + "." : name.substr(i);
    for (const std::string& word : {name, spread, name + "s", "x" + name}) {
      EXPECT_EQ(IsObfuscatedDrugName(word), any_name(word)) << word;
      matched += any_name(word) ? 1 : 0;
    }
  }
  std::size_t refused = 0;
  std::size_t quick_refused = 0;
  for (int n = 0; n < 20000; ++n) {
    // A name with up to three bytes put in after each of its letters, and now and then one of
    // its letters changed: the matches, and the near misses around them.
    const std::string& name = kNames[random() % kNames.size()];
    std::string word;
    for (std::size_t i = 0; i < name.size(); ++i) {
      word += random() % 8 == 0 ? letters[random() % letters.size()] : name[i];
      if (i + 1 == name.size()) break;
      for (std::size_t k = random() % 6; k > 0 && k < 4; --k)
        word += letters[random() % letters.size()];
    }
    EXPECT_EQ(IsObfuscatedDrugName(word), any_name(word)) << word;
    (any_name(word) ? matched : refused) += 1;
    // The quick test before it never refuses a match, in either case; it refuses most words
    // that only share a name's first and last letters.
    std::string upper = word;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (any_name(word)) {
      EXPECT_TRUE(MayBeObfuscatedDrugName(word)) << word;
      EXPECT_TRUE(MayBeObfuscatedDrugName(upper)) << upper;
    } else if (word.front() == name.front() && word.back() == name.back()) {
      quick_refused += MayBeObfuscatedDrugName(word) ? 0 : 1;
    }
  }
  // The words above reach the matches as well as the refusals.
  EXPECT_GT(matched, 1000u);
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(quick_refused, 300u);
}

// The quick test before the match: a word longer than some name with its first letter that ends
// as a name with that first letter does, in any case, and has that name's second letter among its
// three after the first and its last but one among the three before its last; no other.
TEST(Tokenizer, MayBeObfuscatedDrugNameByFirstLetterAndLength) {
  struct Case {
    const char* word;
    bool maybe;
  };
  const Case kCases[] = {{"viagra", false},
                         {"Viaagra", true},
                         {"cialis", false},
                         {"c.ialis", true},
                         {"soma", false},
                         {"SOMAA", true},
                         {"propecia", false},
                         {"propeciaa", true},
                         {"xxxxxxxxxx", false},
                         {"", false},
                         {"p1234567", false},
                         {"\xC0xxxxxxxxx", false},
                         {"Viagrax", false},
                         {"somas", false},
                         {"c.i.a.l.i.S", true},
                         {"cialisa", false},
                         {"valiumM", true},
                         // First and last letters of "cialis", but not the letters near them.
                         {"curtains", false},
                         {"Creoles", false},
                         {"Clorets", false},
                         {"c...ialis", false},
                         {"ciali...s", false},
                         {"c..ialis", true},
                         {"ciali..s", true},
                         {"C.L.A.L.1.S", true},
                         {"clal1ss", true}};
  for (const Case& c : kCases) EXPECT_EQ(MayBeObfuscatedDrugName(c.word), c.maybe) << c.word;
}

TEST(TokenMap, KeepsFirstOccurrenceOrderThroughGrowthAndErase) {
  TokenMap map;
  for (int i = 0; i < 1000; ++i) map.Add("t" + std::to_string(i % 300));
  ASSERT_EQ(map.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(map[i].token, "t" + std::to_string(i));
    EXPECT_EQ(map.Count("t" + std::to_string(i)), i < 100 ? 4 : 3);
  }
  EXPECT_TRUE(map.Erase("t5"));
  EXPECT_FALSE(map.Erase("t5"));
  EXPECT_EQ(map.size(), 299u);
  EXPECT_EQ(map[5].token, "t6");
  EXPECT_EQ(map.Count("t299"), 3);
  EXPECT_FALSE(map.Add("t6", -3));
  EXPECT_EQ(map.Count("t6"), 1);
  EXPECT_TRUE(map.Add("t5", 2));
  EXPECT_EQ(map[299].token, "t5");
}

// Taking back the newest token leaves the map as it was before that token was added, also when
// adding it grew the index or began a new text block.
TEST(TokenMap, DropNewestTakesBackTheLastAdd) {
  TokenMap map;
  EXPECT_TRUE(map.Add("first", 2));
  map.DropNewest();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.Contains("first"));
  for (int i = 0; i < 5000; ++i) {
    const std::string text = std::string(1 + i % 70, 'w') + std::to_string(i);
    ASSERT_TRUE(map.Add(text, 3));
    if (i % 3 == 0) {
      map.DropNewest();
      EXPECT_FALSE(map.Contains(text)) << i;
      EXPECT_TRUE(map.Add(text, 1));
    }
    EXPECT_FALSE(map.Add(text)) << i;
  }
  ASSERT_EQ(map.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const std::string text = std::string(1 + i % 70, 'w') + std::to_string(i);
    ASSERT_EQ(map[i].token, text);
    EXPECT_EQ(map.Count(text), i % 3 == 0 ? 2 : 4) << i;
  }
}

// The texts live in blocks the map owns: texts of every length across many blocks, one longer
// than a block, stay intact; a copy keeps its own texts when the original is cleared and filled
// again with other ones (in blocks it keeps), and so does a moved-to map.
TEST(TokenMap, TextsStayIntactAcrossBlocksCopiesAndClear) {
  const auto text_of = [](int i) {
    return i == 500 ? std::string(20000, 'L')
                    : std::string(1 + i % 40, static_cast<char>('a' + i % 26)) + std::to_string(i);
  };
  TokenMap map;
  map.Add("");
  for (int i = 0; i < 3000; ++i) map.Add(text_of(i), i);
  ASSERT_EQ(map.size(), 3001u);
  const TokenMap copy(map);
  TokenMap assigned;
  assigned.Add("old");
  assigned = map;
  map.Clear();
  EXPECT_TRUE(map.empty());
  for (int i = 0; i < 3000; ++i) map.Add("x" + std::to_string(i), 7);
  TokenMap moved(std::move(assigned));
  // The moved-from map is empty and takes new texts without touching the moved-to one's.
  EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move)
  for (int i = 0; i < 3000; ++i) assigned.Add("again" + std::to_string(i));
  EXPECT_EQ(assigned.Count("again2999"), 1);
  for (const TokenMap* m : {&copy, static_cast<const TokenMap*>(&moved)}) {
    ASSERT_EQ(m->size(), 3001u);
    EXPECT_EQ((*m)[0].token, "");
    for (int i = 0; i < 3000; ++i) {
      ASSERT_EQ((*m)[i + 1].token, text_of(i)) << i;
      EXPECT_EQ(m->Count(text_of(i)), i) << i;
    }
  }
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(map[i].token, "x" + std::to_string(i));
  EXPECT_EQ(map.Count("x2999"), 7);
}

// A map made after another one on the same thread ended takes over what that one left (its
// index, arrays and text blocks): it starts empty all the same, and two maps alive at once never
// share anything.
TEST(TokenMap, AMapStartsEmptyAfterAnotherEnded) {
  {
    TokenMap first;
    for (int i = 0; i < 400; ++i) first.Add("first" + std::to_string(i), 2);
    first.Erase("first7");
  }
  TokenMap second;
  TokenMap third;
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(second.Count("first1"), 0);
  EXPECT_TRUE(second.Add("b"));
  EXPECT_TRUE(third.Add("c"));
  EXPECT_TRUE(second.Add("first1", 5));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].token, "first1");
  EXPECT_EQ(second.Count("first1"), 5);
  EXPECT_EQ(second.BytesAt(1), TokenBytes("first1"));
  EXPECT_FALSE(second.Contains("c"));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].token, "c");
  second.Clear();
  EXPECT_TRUE(second.Add("first1"));
  EXPECT_EQ(second.Count("first1"), 1);
  EXPECT_EQ(third.Count("c"), 1);
}

// A thread prepared for its first map holds what a map left there: its first map holds none of
// the text the preparation added.
TEST(TokenMap, AMapOfAPreparedThreadStartsEmpty) {
  std::thread([] {
    TokenMap::PrepareThread();
    TokenMap map;
    EXPECT_FALSE(map.Contains("x"));
    EXPECT_TRUE(map.Add("y"));
    EXPECT_TRUE(map.Add("x"));
    EXPECT_FALSE(map.Add("x"));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[1].token, "x");
    EXPECT_EQ(map.Count("x"), 2);
  }).join();
}

// Maps made one after another on a thread take over one index without emptying it: the texts of
// every earlier map, which sit in its slots with the same hash tags, are new to each later one,
// whatever the earlier one did last (took back its newest, erased, grew, was cleared and filled
// again). Words are added as the tokeniser adds them, read sixteen bytes at a time.
TEST(TokenMap, EachMapOfAThreadHoldsOnlyItsOwnTexts) {
  std::vector<std::string> texts;
  for (std::size_t size = 0; size <= 17; ++size) texts.push_back(std::string(size, 'w'));
  for (const char* t : {"SUBJ*Mixed", "caf\xE9", "2024", "URL*x", "\xFF\xFE"}) texts.push_back(t);
  for (int i = 0; i < 200; ++i) texts.push_back("word" + std::to_string(i));
  const auto add = [](TokenMap& map, const std::string& text) {
    const std::string room = text + std::string(TokenMap::kPaddedReach, 'z');
    return map.AddPadded(std::string_view(room.data(), text.size()));
  };
  const std::function<void(TokenMap&)> kLastSteps[] = {
      [](TokenMap&) {},
      [&](TokenMap& map) {
        ASSERT_TRUE(add(map, "taken back"));
        map.DropNewest();
      },
      [&](TokenMap& map) { ASSERT_TRUE(map.Erase(texts[3])); },
      [&](TokenMap& map) {
        for (int i = 0; i < 5000; ++i) add(map, "grown" + std::to_string(i));
      },
      [&](TokenMap& map) {
        map.Clear();
        for (const std::string& t : texts) ASSERT_TRUE(add(map, t));
      },
  };
  for (int round = 0; round < 4; ++round) {
    for (const auto& last : kLastSteps) {
      TokenMap map;
      for (const std::string& t : texts) ASSERT_TRUE(add(map, t)) << t << " " << round;
      for (const std::string& t : texts) ASSERT_FALSE(add(map, t)) << t;
      ASSERT_EQ(map.size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(map[i].token, texts[i]);
        EXPECT_EQ(map.Count(texts[i]), 2) << texts[i];
      }
      EXPECT_FALSE(map.Contains("taken back"));
      last(map);
    }
  }
}

// The byte flags kept beside each entry are those of its text, after an erase too.
TEST(TokenMap, KeepsTheByteFlagsOfEachEntry) {
  TokenMap map;
  const std::string texts[] = {"SUBJ*word", "don''t", "\xA4\xA4wide", "12345",
                               "c1alis",    "plain",  "URL*x"};
  for (const std::string& t : texts) map.Add(t);
  EXPECT_TRUE(map.Erase("12345"));
  ASSERT_EQ(map.size(), 6u);
  for (std::size_t i = 0; i < map.size(); ++i)
    EXPECT_EQ(map.BytesAt(i), TokenBytes(map[i].token)) << map[i].token;
  EXPECT_EQ(map.BytesAt(0) & (kHoldsStar | kHoldsApostrophe), kHoldsStar);
  EXPECT_TRUE(FoldingWouldChange(map.BytesAt(3)));
  EXPECT_FALSE(FoldingWouldChange(TokenBytes("12345")));
}

// A token read sixteen bytes from its start, whatever follows it, is keyed as it is read byte by
// byte: added so, it is found by the plain look-up, for every length around the pieces of eight.
TEST(TokenMap, PaddedTokensAreKeyedAsAnyOther) {
  for (const char after : {'\0', 'x', '\xFF'}) {
    TokenMap map;
    for (std::size_t size = 0; size <= 40; ++size) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + (size + i) % 26);
      const std::string room = text + std::string(TokenMap::kPaddedReach, after);
      const std::string_view token(room.data(), size);
      EXPECT_TRUE(map.AddPadded(token)) << size;
      EXPECT_FALSE(map.AddPadded(token)) << size;
      EXPECT_EQ(map.Count(text), 2) << size;
      EXPECT_FALSE(map.Add(text)) << size;
      EXPECT_EQ(map.Count(text), 3) << size;
    }
  }
}

// A token read sixteen bytes at a time from its start (AddPadded) has the entry, flags and tag end
// that the plain path gives, whatever the bytes past its end hold: tagged and untagged, of every
// size around the pieces of eight, with digits, high bytes, mixed case and a star at each place.
TEST(TokenMap, PaddedAddAgreesWithThePlainPath) {
  const std::string kTexts[] = {"",
                                "a",
                                "*",
                                "Z",
                                "7",
                                "abcdefg",
                                "abcdefgh",
                                "abcdefghi",
                                "abcdefghijklmno",
                                "abcdefghijklmnop",
                                "abcdefghijklmnopq",
                                "SUBJ*word",
                                "URL*w3",
                                "FROM*J\xF6rg",
                                "*abcdefghijklmno",
                                "abcdef*",
                                "abcdefg*",
                                "abcdefgh*ijklmno",
                                "MiXeDcAsE",
                                "font-size",
                                "#f4f4f4",
                                "2024",
                                "don't",
                                "caf\xE9",
                                "\xA4wide",
                                "@|:",
                                "a\x7F",
                                "`{[@",
                                "URL*SUBJ*x"};
  for (const char after : {'\0', '*', 'a', '\xA4', '\xFF'}) {
    TokenMap padded;
    TokenMap plain;
    for (const std::string& text : kTexts) {
      const std::string room = text + std::string(TokenMap::kPaddedReach, after);
      ASSERT_TRUE(padded.AddPadded(std::string_view(room.data(), text.size()))) << text;
      ASSERT_TRUE(plain.Add(text)) << text;
    }
    ASSERT_EQ(padded.size(), std::size(kTexts));
    for (std::size_t i = 0; i < padded.size(); ++i) {
      const std::string& text = kTexts[i];
      ASSERT_EQ(padded[i].token, text);
      EXPECT_EQ(padded.BytesAt(i), TokenBytes(text)) << text << " " << +after;
      EXPECT_EQ(padded.BytesAt(i), plain.BytesAt(i)) << text;
      EXPECT_EQ(padded.StarAt(i), text.find('*')) << text << " " << +after;
      EXPECT_EQ(plain.StarAt(i), text.find('*')) << text;
      EXPECT_FALSE(padded.Add(text)) << text;
      EXPECT_EQ(padded.Count(text), 2) << text;
    }
  }
}

// A filler adds words as the map's own bounded add does, which agrees with the plain path: a
// random mix of words (plain, tagged, digits, high bytes, empty, longer than sixteen; read with
// random bytes past their end), added through a filler whose bound moves, through the index's
// growth and many text blocks, answer as a plain map and a set of the texts say they must, and
// leave the entries, counts, byte flags and tag ends that the plain path gives.
TEST(TokenMap, FillerAgreesWithThePlainPathAndTheBound) {
  std::mt19937 random(20261215);
  const auto pick = [&random](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
  };
  const std::string kBytes[] = {"abcdefghijklmnopqrstuvwxyz",
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                "*",
                                "0123456789",
                                "'@|:#-.",
                                std::string("\xA4\xE9\xFF\x80\0", 5)};
  const auto word = [&] {
    // Mostly a few hundred plain words that recur, as in mail; the rest of any make.
    if (pick(3) != 0) {
      const std::size_t n = pick(400);
      return std::string(1 + n % 15, static_cast<char>('a' + n % 26)) +
             std::string(1, static_cast<char>('A' + n / 26 % 26));
    }
    std::string text(pick(4) == 0 ? pick(40) : pick(17), 'x');
    const std::size_t kind = pick(std::size(kBytes));
    for (char& c : text) {
      const std::string& from = kBytes[pick(3) == 0 ? pick(std::size(kBytes)) : kind];
      c = from[pick(from.size())];
    }
    return text;
  };
  const auto plain_bytes = [](const std::string& text) {
    return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
      return c == '*' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
  };
  using Added = TokenMap::Added;
  for (int round = 0; round < 6; ++round) {
    TokenMap map;
    TokenMap plain;
    std::size_t bound = ~std::size_t{0};
    {
      TokenMap::Filler filler(map);
      for (int i = 0; i < 24000; ++i) {
        if (i % 2000 == 1000) {
          // A bound below, at or above the entries held, or none.
          const std::size_t held = filler.size();
          bound =
              round % 2 == 0 ? ~std::size_t{0} : held - std::min<std::size_t>(held, 5) + pick(300);
          filler.BoundEntries(bound);
        }
        const std::string text = word();
        std::string room = text;
        for (std::size_t k = 0; k < TokenMap::kPaddedReach; ++k)
          room += static_cast<char>(pick(256));
        const Added added = filler.Add(std::string_view(room.data(), text.size()));
        if (plain.Contains(text)) {
          ASSERT_EQ(added, Added::kCounted) << text;
          plain.Add(text);
        } else if (plain.size() >= bound) {
          ASSERT_EQ(added, Added::kRefused) << text;
        } else {
          ASSERT_EQ(added, plain_bytes(text) ? Added::kNewPlain : Added::kNewOther) << text;
          plain.Add(text);
        }
        ASSERT_EQ(filler.size(), plain.size()) << i;
      }
      filler.BoundEntries(~std::size_t{0});
    }
    ASSERT_EQ(map.size(), plain.size());
    if (round % 2 == 0) {
      EXPECT_GT(map.size(), 4096u);  // the index grew at least once
    }
    for (std::size_t i = 0; i < map.size(); ++i) {
      const std::string_view text = plain[i].token;
      ASSERT_EQ(map[i].token, text) << i;
      EXPECT_EQ(map[i].count, plain[i].count) << text;
      EXPECT_EQ(map.Count(text), plain[i].count) << text;
      EXPECT_EQ(map.BytesAt(i), TokenBytes(text)) << text;
      EXPECT_EQ(map.StarAt(i), text.find('*')) << text;
    }
    // The map takes plain adds again once the filler has ended.
    EXPECT_TRUE(map.Add("after the filler"));
    EXPECT_EQ(map[map.size() - 1].token, "after the filler");
  }
}

// Where each entry's first "*" is: among the sixteen bytes read at once, just past them, and in a
// long text with a second star.
TEST(TokenMap, KeepsWhereEachTagEnds) {
  TokenMap map;
  const std::string texts[] = {"SUBJ*word",
                               "URL*SUBJ*x",
                               "plain",
                               "*",
                               "a*",
                               "abcdef*x",
                               "abcdefg*x",
                               "LONGTAG*y",
                               "12*34",
                               "x*¤",
                               "abcdefghijklmno*",
                               "abcdefghijklmnop*",
                               "abcdefghijklmnopqrstuvwxyz*x*",
                               "FROM*abcdefghijklmnopqrstuvwxyz*"};
  for (const std::string& t : texts) map.Add(t);
  EXPECT_TRUE(map.Erase("plain"));
  map.Add("no star at all");
  ASSERT_EQ(map.size(), std::size(texts));
  for (std::size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map.StarAt(i), map[i].token.find('*')) << map[i].token;
    EXPECT_EQ(map.BytesAt(i), TokenBytes(map[i].token)) << map[i].token;
  }
}

// TokenBytes takes eight bytes at a time and tests letters for all eight at once, and so does the
// map for a token of up to sixteen bytes (letters and '*' there): both give what the flags of the
// bytes one by one give, for every length around the piece sizes and with the telling byte (or a
// byte just outside the letters) at every position.
TEST(TokenMap, TokenBytesAgreesWithTheBytesOneByOne) {
  TokenMap map;
  const auto one_by_one = [&map](std::string_view token) {
    unsigned held = 0;
    for (const char c : token) held |= kTokenByteFlags[static_cast<unsigned char>(c)];
    map.Clear();
    map.Add(token);
    EXPECT_EQ(map.BytesAt(0), held) << token.size() << " " << token;
    return held;
  };
  const char kOdd[] = {'*',    '\'',    '0',     '1', '3', '5',  '7',    '@',    '[',    '`',
                       '{',    'A' - 1, 'Z' + 1, '|', ':', '\0', '\x7F', '\x80', '\xA4', '\xA6',
                       '\xC0', '\xD7',  '\xFF',  'A', 'Z', 'a',  'z',    ')',    '+',    '\xAA'};
  for (std::size_t size = 0; size <= 20; ++size) {
    const std::string letters = std::string("abcdefghijKLMNOPQRSTuvwxyz").substr(0, size);
    ASSERT_EQ(TokenBytes(letters), one_by_one(letters)) << letters;
    for (std::size_t at = 0; at < size; ++at) {
      for (const char odd : kOdd) {
        std::string token = letters;
        token[at] = odd;
        ASSERT_EQ(TokenBytes(token), one_by_one(token)) << size << " " << at << " " << +odd;
        // The same behind a tag's '*' (the odd byte at the star's place stands for none).
        token[std::min<std::size_t>(4, size - 1)] = '*';
        ASSERT_EQ(TokenBytes(token), one_by_one(token)) << size << " " << at << " " << +odd;
      }
    }
    const std::string digits = std::string("24687924687924687924").substr(0, size);
    EXPECT_EQ(TokenBytes(digits), one_by_one(digits)) << digits;
  }
}

// Texts that differ in one byte, at any position, or only in their length, are different entries
// however short they are (the index compares them a piece at a time).
TEST(TokenMap, TextsDifferingInOneByteOrTheirLengthStayApart) {
  TokenMap map;
  std::vector<std::string> texts;
  for (std::size_t size = 1; size <= 20; ++size) {
    const std::string base = std::string("token-text-of-twenty").substr(0, size);
    texts.push_back(base);
    texts.push_back(base + '\0');
    for (std::size_t at = 0; at < size; ++at) {
      std::string changed = base;
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      texts.push_back(changed);
    }
  }
  std::set<std::string> distinct(texts.begin(), texts.end());
  for (const std::string& t : texts) map.Add(t);
  ASSERT_EQ(map.size(), distinct.size());
  for (const std::string& t : distinct)
    EXPECT_EQ(map.Count(t), std::count(texts.begin(), texts.end(), t)) << t;
  EXPECT_EQ(map.Count("token-text-of-twenty-"), 0);
  EXPECT_EQ(map.Count(""), 0);
}

// The map agrees with a plain one (counts in a std::map, the order of first occurrence in a
// list) on texts of every length from empty to beyond a tagged word of the longest length, of
// letters, digits, '*', an apostrophe, NUL and bytes above 0x7F, many of them twins of an earlier
// text but for their last byte or their length; through growth, Clear and a later map of the
// thread. Each text is handed over in a buffer of its exact size, so that a read past its end
// is caught.
TEST(TokenMap, AgreesWithAPlainMapOnTextsOfEveryLength) {
  static const char kBytes[] = "abcXYZ0139*'@\xA4\xC0\xE9\xFF\x7F";
  std::mt19937 random(20261213);
  const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto byte = [&] { return pick(12) == 0 ? '\0' : kBytes[pick(sizeof kBytes - 1)]; };
  for (int round = 0; round < 3; ++round) {
    TokenMap map;
    for (int pass = 0; pass < 2; ++pass) {
      map.Clear();
      std::map<std::string, int> counts;
      std::vector<std::string> order;
      for (int i = 0; i < 9000; ++i) {
        std::string text;
        if (!order.empty() && pick(2) == 0) {
          text = order[pick(order.size())];
          switch (pick(4)) {
            case 0:
              if (!text.empty()) text.back() = byte();
              break;
            case 1:
              text += byte();
              break;
            case 2:
              if (!text.empty()) text.pop_back();
              break;
            default:
              break;
          }
        } else {
          // Mostly word lengths, and now and then up to a tagged word of the longest length.
          const std::size_t size = pick(4) == 0 ? pick(75) : pick(18);
          for (std::size_t k = 0; k < size; ++k) text += byte();
        }
        const auto exact = std::make_unique<char[]>(text.size() + 1);
        std::copy(text.begin(), text.end(), exact.get());
        const bool fresh = counts.find(text) == counts.end();
        ASSERT_EQ(map.Add(std::string_view(exact.get(), text.size()), 1 + i % 3), fresh) << i;
        if (fresh) order.push_back(text);
        counts[text] += 1 + i % 3;
      }
      ASSERT_EQ(map.size(), order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& text = order[i];
        ASSERT_EQ(map[i].token, text) << i;
        EXPECT_EQ(map[i].count, counts[text]) << i;
        EXPECT_EQ(map.BytesAt(i), TokenBytes(text)) << i;
        EXPECT_EQ(map.Count(text), counts[text]) << i;
        for (const std::string& twin : {text + 'a', text + '\0', text.substr(0, text.size() / 2)})
          EXPECT_EQ(map.Count(twin), counts.count(twin) ? counts[twin] : 0) << i;
      }
    }
  }
}

}  // namespace
