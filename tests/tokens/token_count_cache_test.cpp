// The count cache of the scoring: the cache itself (matches, generations, slots shared), the
// change numbers of the token sets it follows, and messages scored with the cache against the
// same messages scored without it while the sets change in every way they can.
#include "tokens/token_count_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kel/mutex.h"
#include "support/temp_folder.h"
#include "tokens/scan_app.h"
#include "tokens/score_explanation.h"
#include "tokens/table_key.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"

namespace {

using Tokens = std::vector<std::pair<std::string, std::int32_t>>;
using Answer = TokenCountCache::Answer;

// A text that lies as the token map keeps its texts: sixteen readable bytes, zero past its end.
class Padded {
 public:
  explicit Padded(std::string text) : size_(text.size()), bytes_(std::move(text)) {
    bytes_.append(TokenCountCache::kLongestText, '\0');
  }
  std::string_view Text() const { return {bytes_.data(), size_}; }

 private:
  std::size_t size_;
  std::string bytes_;
};

TEST(TokenCountCache, AnswersATextOnlyWithItsOwnAnswerInItsGeneration) {
  TokenCountCache cache(4);
  cache.Follow(1, 1);
  const Padded a("a");
  const Padded a_nul(std::string("a\0", 2));  // the same sixteen bytes, another size
  const Padded sixteen("abcdefghijklmnop");
  const Padded seventeen("abcdefghijklmnopq");  // too long to be kept
  TokenCountCache::View view = cache.Viewed();
  Answer answer;
  EXPECT_FALSE(view.Find(view.TextOf(a.Text()), answer));  // an empty entry matches nothing

  view.Store(view.TextOf(a.Text()), Answer{3, 4, TokenCountCache::kKnown});
  ASSERT_TRUE(view.Find(view.TextOf(a.Text()), answer));
  EXPECT_EQ(answer.spam, 3);
  EXPECT_EQ(answer.good, 4);
  EXPECT_EQ(answer.kind, TokenCountCache::kKnown);
  EXPECT_FALSE(view.Find(view.TextOf(a_nul.Text()), answer));

  // The variant answer is kept for its own text only.
  view.Store(view.TextOf(sixteen.Text()), Answer{0, 0, TokenCountCache::kAbsent});
  view.StoreVariant(view.TextOf(sixteen.Text()), true, 5, 6);
  ASSERT_TRUE(view.Find(view.TextOf(sixteen.Text()), answer));
  EXPECT_EQ(answer.kind, TokenCountCache::kVariant);
  EXPECT_EQ(answer.spam, 5);
  EXPECT_EQ(answer.good, 6);
  view.StoreVariant(view.TextOf(a_nul.Text()), true, 7, 8);
  ASSERT_TRUE(view.Find(view.TextOf(a.Text()), answer));
  EXPECT_EQ(answer.kind, TokenCountCache::kKnown);
  EXPECT_EQ(answer.spam, 3);

  view.Store(view.TextOf(seventeen.Text()), Answer{1, 1, TokenCountCache::kKnown});
  EXPECT_FALSE(view.Find(view.TextOf(seventeen.Text()), answer));

  // The same numbers keep the entries; another number of either set forgets them all.
  cache.Follow(1, 1);
  view = cache.Viewed();
  EXPECT_TRUE(view.Find(view.TextOf(a.Text()), answer));
  cache.Follow(1, 2);
  view = cache.Viewed();
  EXPECT_FALSE(view.Find(view.TextOf(a.Text()), answer));
  EXPECT_FALSE(view.Find(view.TextOf(sixteen.Text()), answer));

  // A view without a cache finds nothing and keeps nothing.
  const TokenCountCache::View none;
  none.Store(none.TextOf(a.Text()), Answer{1, 1, TokenCountCache::kKnown});
  EXPECT_FALSE(none.Find(none.TextOf(a.Text()), answer));
  EXPECT_FALSE(none.Find(none.TextOf(Padded("").Text()), answer));
}

// Whatever the cache's size, a text just stored is found with all three fields of its answer,
// and a stored text is found again until one that shares its slot replaces it.
TEST(TokenCountCache, FindsWhatWasJustStoredAtEverySize) {
  const Padded kTexts[] = {Padded(""),
                           Padded("a"),
                           Padded("abcdefghijklmno"),
                           Padded("abcdefghijklmnop"),
                           Padded("\xFF\x80\x01"),
                           Padded("ABCDEFGHIJKLMNOP"),
                           Padded("0123456789|abcd")};
  for (const std::size_t entries :
       {std::size_t{1}, std::size_t{2}, std::size_t{4}, TokenCountCache::kDefaultEntries}) {
    TokenCountCache cache(entries);
    cache.Follow(1, 1);
    const TokenCountCache::View view = cache.Viewed();
    std::int32_t n = 0;
    for (const Padded& text : kTexts) {
      ++n;
      const auto kind = static_cast<TokenCountCache::Kind>(n % 4);
      view.Store(view.TextOf(text.Text()), Answer{n, -n, kind});
      Answer answer;
      ASSERT_TRUE(view.Find(view.TextOf(text.Text()), answer)) << entries << " " << n;
      EXPECT_EQ(answer.spam, n);
      EXPECT_EQ(answer.good, -n);
      EXPECT_EQ(answer.kind, kind);
    }
    // With one entry only the last text is left; with the most, every one is.
    std::size_t found = 0;
    for (const Padded& text : kTexts) {
      Answer answer;
      found += view.Find(view.TextOf(text.Text()), answer) ? 1 : 0;
    }
    EXPECT_GE(found, 1u) << entries;
    EXPECT_LE(found, entries) << entries;
    if (entries == TokenCountCache::kDefaultEntries) {
      EXPECT_EQ(found, std::size(kTexts));
    }
  }
}

TEST(TokenCountCache, EveryChangeToASetRaisesItsChangeNumber) {
  testsupport::TempFolder dir;
  const std::string base = dir.Path() + "/";
  {
    TokenSet other;
    other.Open(base, "other");
    other.AddToken("word", 2);
    ASSERT_TRUE(other.Save());
  }
  TokenSet set;
  const std::pair<const char*, std::function<void()>> kChanges[] = {
      {"open", [&] { set.Open(base, "s"); }},
      {"add", [&] { set.AddToken("word", 3); }},
      {"remove", [&] { set.AddToken("word", -1); }},
      {"clear", [&] { set.Clear(); }},
      {"table key", [&] { set.SetTableKey(TableKey::Random()); }},
      {"name", [&] { set.SetName(base, "s"); }},
      {"load", [&] { set.Load(); }},
      {"import", [&] { set.ImportFile(base + "other.db72", false); }},
      {"merge", [&] { set.ImportFile(base + "other.db72", true); }},
      {"import a missing file", [&] { set.ImportFile(base + "missing.db72", false); }},
  };
  for (const auto& [name, change] : kChanges) {
    const std::uint64_t before = set.ChangeNumber();
    change();
    EXPECT_GT(set.ChangeNumber(), before) << name;
  }
}

// Two databases that go through the same changes, one scoring with the count cache and one
// without: every score, log line and explanation must come out the same.
class CountCacheScoringTest : public ::testing::Test {
 protected:
  void Open(std::size_t entries) {
    on_ = std::make_unique<TokenDatabase>();
    off_ = std::make_unique<TokenDatabase>();
    on_->SetCountCache({true, entries});
    off_->SetCountCache({false});
    onDir_ = std::make_unique<testsupport::TempFolder>();
    offDir_ = std::make_unique<testsupport::TempFolder>();
    on_->Open(onDir_->Path() + "/");
    off_->Open(offDir_->Path() + "/");
  }
  void Change(const std::function<void(TokenDatabase&, const std::string&)>& change) {
    change(*on_, onDir_->Path() + "/");
    change(*off_, offDir_->Path() + "/");
  }
  struct Scored {
    double score;
    std::string block;
    std::string explained;
  };
  static Scored Score(TokenDatabase& database, const TokenMap& tokens, bool explain) {
    ScoringSettings settings = ScoringSettings::Current(scan_test::App().GetSettings());
    ScannerOptions options = *settings.scanner;
    options.m_interestingcount = 1000;  // every token weighs in the score
    options.m_polymorphictokensenabled = true;
    options.m_doublecheckwithoutaccents = true;
    // Nothing but the tokens moves the score.
    options.m_newwordscountenabled = false;
    options.m_veryshortemail = 0;
    LogFlags logs = *settings.logs;
    logs.log_debug = true;
    logs.log_scoringvalues = true;
    settings.scanner = std::make_shared<ScannerOptions>(options);
    settings.logs = std::make_shared<LogFlags>(logs);
    ScoringInput input;
    input.tokens = &tokens;
    TokenScoreExplanation explanation;
    if (explain) input.explanation = &explanation;
    Scored scored;
    scored.score = ScoreTokenMap(database, settings, input, scored.block);
    for (const ExplainedToken& token : explanation.tokens) {
      scored.explained += token.token + " " + std::to_string(token.spam) + " " +
                          std::to_string(token.good) + " " + std::to_string(token.probability) +
                          "\n";
    }
    return scored;
  }

  std::unique_ptr<testsupport::TempFolder> onDir_;
  std::unique_ptr<testsupport::TempFolder> offDir_;
  std::unique_ptr<TokenDatabase> on_;
  std::unique_ptr<TokenDatabase> off_;
};

const std::string kWide = std::string("zh\xA4") + "4e2d\xA4";

// Known as written, found through a variant or not at all; 15, 16 and 17 bytes; texts alike in
// their first sixteen bytes or in everything but their size; look-alikes of those.
TokenMap Message() {
  TokenMap map;
  for (const std::string& t : {std::string("free"),
                               std::string("FREE"),
                               std::string("Free$$"),
                               std::string("!!free"),
                               std::string("SUBJ*Free"),
                               std::string("SUBJ*free!"),
                               std::string("offer"),
                               std::string("Offer"),
                               std::string("hello world"),
                               std::string("TOCC*someone"),
                               std::string("12345"),
                               std::string("abc123"),
                               std::string(),
                               std::string("a"),
                               std::string("a\0", 2),
                               kWide,
                               std::string("ZH\xA4") + "4E2D\xA4",
                               std::string("abcdefghijklmno"),
                               std::string("abcdefghijklmnop"),
                               std::string("Abcdefghijklmnop"),
                               std::string("abcdefghijklmnopq"),
                               std::string("abcdefghijklmnopr"),
                               std::string("ABCDEFGHIJKLMNOPQ"),
                               std::string("unknownword"),
                               std::string("Unknownword$")}) {
    map.Add(t, 3);
  }
  // Case forms keyed from the letters' places, or byte by byte for a "{" or a text past sixteen
  // bytes.
  for (const char* t : {"FrEe", "URL*SUBJ*FREE", "URL*Offer$", "{free", "OFFERabcdefghij",
                        "Offerabcdefghijk", "OFFERabcdefghijkl"}) {
    map.Add(t, 3);
  }
  // Look-alikes, whose folded copies are looked up too: known as folded, found through a
  // variant, in neither set, a chain of words, and 15, 16 and 17 bytes folded.
  for (const std::string& t :
       {std::string("fr\xE9\xE9"), std::string("FR\xC9\xC9"), std::string("Fr\xE9\xE9$$"),
        std::string("SUBJ*fr\xE9\xE9!"),
        std::string("\xD3"
                    "ffer"),
        std::string("unkn\xF6wnword"), std::string("n\xF6thingknown"),
        std::string("hell\xF6 world"), std::string("w\xF6rd w\xF6rd"),
        std::string("abcdefghijklmn\xF6"), std::string("abcdefghijklmn\xF6p"),
        std::string("Abcdefghijklmn\xF6p"), std::string("abcdefghijklmn\xF6pq"),
        std::string("abcdefghijklmn\xF6pr")}) {
    map.Add(t, 3);
  }
  return map;
}

TEST_F(CountCacheScoringTest, ScoresAsWithoutTheCacheWhateverChangesTheSets) {
  struct Row {
    const char* name;
    bool changes_scores;
    std::function<void(TokenDatabase&, const std::string&)> change;
  };
  const auto direct = [](bool spam, const std::string& token, std::int32_t count) {
    return [=](TokenDatabase& db, const std::string&) {
      kel::MutexLock lock(TokenDatabaseMutex());
      db.GetSet(spam).AddToken(token, count);
    };
  };
  const Row kRows[] = {
      {"learn spam", true,
       [](TokenDatabase& db, const std::string&) {
         db.AddTokens(true,
                      Tokens{{"free", 3},
                             {"offer", 1},
                             {"abcdefghijklmnop", 2},
                             {"a", 1},
                             {"hello world", 1},
                             {"TOCC*someone", 20}},
                      1);
       }},
      {"learn good", true,
       [](TokenDatabase& db, const std::string&) {
         db.AddTokens(false,
                      Tokens{{"Offer", 4},
                             {"abcdefghijklmnopq", 1},
                             {std::string("a\0", 2), 5},
                             {"hello", 2},
                             {"TOCC*someone", 20}},
                      1);
       }},
      {"unlearn spam", true,
       [](TokenDatabase& db, const std::string&) {
         db.AddTokens(true, Tokens{{"free", -3}}, -1);
       }},
      {"learn what a variant search finds", true,
       [](TokenDatabase& db, const std::string&) {
         db.AddTokens(false, Tokens{{"unknownword", 2}, {kWide, 1}, {"Free", 6}}, 0);
       }},
      {"change a set directly", true, direct(true, "FREE", 2)},
      {"change a set directly again", true, direct(true, "abcdefghijklmnopr", 1)},
      {"save with aging", false,
       [](TokenDatabase& db, const std::string&) {
         db.SetOptions(TokenDatabaseOptions{true, 0});
         db.SaveLocked();
       }},
      {"learn without saving", true,
       [](TokenDatabase& db, const std::string&) {
         db.AddTokens(true, Tokens{{"abcdefghijklmno", 7}, {"free", 1}}, 1);
       }},
      {"load the saved sets", true, [](TokenDatabase& db, const std::string&) { db.Load(); }},
      {"import and merge", true,
       [](TokenDatabase& db, const std::string& base) {
         EXPECT_TRUE(db.ImportSet(true, true, base + "data/g.db72"));
       }},
      {"import in place", true,
       [](TokenDatabase& db, const std::string& base) {
         EXPECT_TRUE(db.ImportSet(false, false, base + "data/s.db72"));
       }},
      {"table key", false,
       [](TokenDatabase& db, const std::string&) { db.SetTableKey(TableKey::Random()); }},
      {"clean the spam set", true,
       [](TokenDatabase& db, const std::string&) {
         std::ostringstream progress;
         db.CleanSpamSet(progress);
       }},
      {"learn after cleaning", true,
       [](TokenDatabase& db, const std::string&) {
         db.AddTokens(false, Tokens{{"free", 5}, {"SUBJ*free", 2}, {"a", 1}}, 2);
       }},
      {"clear the good set", true,
       [](TokenDatabase& db, const std::string&) { db.ClearGoodSet(); }},
      {"clear the spam set", true,
       [](TokenDatabase& db, const std::string&) { db.ClearSpamSet(); }},
      {"learn once more", true, direct(false, "offer", 2)},
      {"clear a set directly", true,
       [](TokenDatabase& db, const std::string&) {
         kel::MutexLock lock(TokenDatabaseMutex());
         db.GetSet(false).Clear();
       }},
  };
  const TokenMap message = Message();
  // One entry: every text shares it with every other; two: half of them do.
  for (const std::size_t entries :
       {TokenCountCache::kDefaultEntries, std::size_t{1}, std::size_t{2}}) {
    Open(entries);
    std::string before = Score(*off_, message, false).block;
    for (const Row& row : kRows) {
      Change(row.change);
      // Twice: the second scoring answers from what the first one kept.
      for (const bool explain : {false, true, false}) {
        const Scored with = Score(*on_, message, explain);
        const Scored without = Score(*off_, message, explain);
        EXPECT_EQ(with.score, without.score) << row.name << ", " << entries << " entries";
        EXPECT_EQ(with.block, without.block) << row.name << ", " << entries << " entries";
        EXPECT_EQ(with.explained, without.explained) << row.name << ", " << entries << " entries";
      }
      // Each token's score is in the block.
      const std::string after = Score(*off_, message, false).block;
      if (row.changes_scores) {
        EXPECT_NE(after, before) << row.name << "\n" << after;
      }
      before = after;
    }
  }
}

// The cache's slots are asked for a few tokens before they are read: messages shorter than that
// distance, as long as it and just past it are answered as without the cache.
TEST_F(CountCacheScoringTest, ShortMessagesScoreAsWithoutTheCache) {
  Open(TokenCountCache::kDefaultEntries);
  Change([](TokenDatabase& db, const std::string&) {
    db.AddTokens(true, Tokens{{"free", 3}, {"offer", 1}, {"a", 1}, {"12345", 2}}, 1);
    db.AddTokens(false, Tokens{{"Offer", 4}, {"hello", 2}, {"abc123", 1}}, 1);
  });
  const TokenMap message = Message();
  std::vector<std::string> texts;
  for (const TokenCount& entry : message) texts.emplace_back(entry.token);
  for (const std::size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17}) {
    TokenMap part;
    for (std::size_t k = 0; k < n && k < texts.size(); ++k) part.Add(texts[k], 3);
    for (int round = 0; round < 2; ++round) {
      const Scored with = Score(*on_, part, false);
      const Scored without = Score(*off_, part, false);
      EXPECT_EQ(with.score, without.score) << n << " tokens";
      EXPECT_EQ(with.block, without.block) << n << " tokens";
    }
  }
}

}  // namespace
