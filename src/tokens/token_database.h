// The filter's pair of token sets, Good and Spam ("g.db72" and "s.db72" in base + "data/"):
// opened and checked at start-up, changed by learning, saved on time and on demand with dated
// copies, backed up by hand, imported and merged, cleared and cleaned; new token texts are
// appended to "tokens.list". Also the one place where the counts of the two sets become a
// token's spam probability. The scanning thread, the learning threads, the Web workers and the
// command server's threads all use it at once: every operation runs under TokenDatabaseMutex.
//
// Failures: a set that cannot be created or is malformed ends the start with
// kel::ExitProgramException (code 10); everything else answers false.
//
// Lock order: the learn reader lock before TokenDatabaseMutex. Nothing of another subsystem is
// called while it is held; the settings reach this unit through SetOptions, without a lock.
#pragma once
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/data_options.h"
#include "core/scanner_options.h"
#include "kel/clock.h"
#include "kel/mutex.h"
#include "tokens/token_count_cache.h"
#include "tokens/token_set.h"

// The one process-wide recursive lock of the token sets, made on first use.
kel::MutexInterface& TokenDatabaseMutex();

// Seconds from the load to the first periodic save, and from each save to the next.
inline constexpr std::int64_t kFirstSaveDelay = 21600;
inline constexpr std::int64_t kSaveInterval = 3600;
// Exit code of a start that cannot use its token sets.
inline constexpr int kTokenDatabaseExitCode = 10;
// Below this many learned messages in either set the sets are too small to tell spam from good
// mail: the filter warns at its start, and the Home page says so.
inline constexpr std::uint32_t kTrainedMessages = 1000;

// The tokens GetTokenScore found in neither set: views of the caller's token texts, in the order
// they were asked about.
using NewTokens = std::vector<std::string_view>;

// True when the token begins with tag + "*".
inline bool TokenHasTag(std::string_view token, std::string_view tag) {
  return token.size() > tag.size() && token.substr(0, tag.size()) == tag &&
         token[tag.size()] == '*';
}
// True when the token holds the wide-character mark (byte 0xA4).
inline bool HasWideCharMark(std::string_view token) {
  return token.find(static_cast<char>(0xA4)) != std::string_view::npos;
}
// True when the token holds "*".
inline bool IsContextualToken(std::string_view token) {
  return token.find('*') != std::string_view::npos;
}

// Bounds of the probability of a known token: no count ever makes a token certain.
inline constexpr double kMinKnownProbability = 0.01;
inline constexpr double kMaxKnownProbability = 0.99;

// The probability of known tokens for one pair of message counts and one settings snapshot: the
// terms that do not depend on the token are worked out once, and Probability runs inline in the
// scoring loop. The steps are those of TokenDatabase::TokenProbability (which uses this), in the
// same precision and order, so that every probability comes out the same to the last bit.
class KnownTokenOdds {
 public:
  KnownTokenOdds(std::uint32_t spam_messages, std::uint32_t good_messages,
                 const ScannerOptions& options);

  double Probability(std::int32_t s, std::int32_t g) const {
    double ps = s / spamMessages_;
    double pg = goodImportance_ * g / goodMessages_;
    if (ps > 1.0) ps = 1.0;
    if (pg > 1.0) pg = 1.0;
    // Neither frequency counts (a token seen only in good mail while good mail has no weight):
    // the ratio would be 0/0, so the token is neutral.
    double p = pg + ps > 0 ? ps / (pg + ps) : 0.5;
    if (blend_) {
      // The blend toward the start score runs its two steps in single precision, like the
      // settings it combines.
      const std::int32_t n = std::max(s, 0) + std::max(g, 0);
      const float d = static_cast<float>(n) + confidence_;
      if (d > 0) p = (static_cast<double>(prior_) + n * p) / d;
    }
    if (p > kMaxKnownProbability) p = kMaxKnownProbability;
    if (p < kMinKnownProbability) p = kMinKnownProbability;
    return p;
  }
  // Whether both were made from the same message counts and settings, bit for bit, so that they
  // give every pair of counts the same probability.
  bool SameAs(const KnownTokenOdds& other) const {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    const auto bits32 = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    return bits(spamMessages_) == bits(other.spamMessages_) &&
           bits(goodMessages_) == bits(other.goodMessages_) &&
           bits(goodImportance_) == bits(other.goodImportance_) && blend_ == other.blend_ &&
           bits32(confidence_) == bits32(other.confidence_) &&
           bits32(prior_) == bits32(other.prior_);
  }

 private:
  double spamMessages_;  // at least 1
  double goodMessages_;
  double goodImportance_;  // "m_goodimportance"
  bool blend_;             // "m_confidenceonrareenabled"
  float confidence_;       // "m_newwordconfidenceonrare"
  float prior_;            // confidence times "m_newwordinitialscore"
};

class TokenDatabase : private kel::noncopyable {
 public:
  // The keys of a text (TokenKey) and of its upper-case, lower-case (a tag keeps its case) and
  // capitalised forms, as the case search looks them up.
  struct CaseForms {
    std::uint64_t key = 0;
    std::uint64_t upper = 0;
    std::uint64_t lower = 0;
    std::uint64_t capital = 0;
    bool known = false;  // worked out (see FindCaseVariants)
  };

  // The cache of the sets' answers that the scoring of a message reads first
  // (TokenCountCache): on unless turned off, of a power of two entries.
  struct CountCacheOptions {
    bool enabled = true;
    std::size_t entries = TokenCountCache::kDefaultEntries;
  };

  // The clock is the wall clock unless a test gives its own.
  explicit TokenDatabase(const TokenDatabaseOptions& options = {}, kel::Clock clock = {});
  // Saves a last time; errors are swallowed.
  ~TokenDatabase();

  // Takes effect at the next change or save; safe from any thread.
  void SetOptions(const TokenDatabaseOptions& options);
  // Turns the count cache on or off and sizes it; what it held is forgotten, and it is made anew
  // at its next use.
  void SetCountCache(const CountCacheOptions& options);
  // The count cache, up to date with the sets as they are now (a new generation when either has
  // changed since its last use), made on first use, so that a process that never scores pays
  // nothing for it; null when it is turned off. The caller holds TokenDatabaseMutex for as long
  // as it uses it.
  TokenCountCache* HeldCountCache() {
    if (!countCacheOptions_.enabled) return nullptr;
    if (countCache_ == nullptr) {
      countCache_ = std::make_unique<TokenCountCache>(countCacheOptions_.entries);
    }
    countCache_->Follow(good_.ChangeNumber(), spam_.ChangeNumber());
    return countCache_.get();
  }

  // Makes the data folder, removes its old "autobackup" folder, loads both sets and warns about
  // sets in the old layout. The sets are placed in memory with the installation's table key
  // (LoadOrMakeTableKey in the data folder) unless SetTableKey gave one.
  void Open(const std::string& base);
  // The key both sets place their tokens with; before Open, it replaces the installation's.
  void SetTableKey(const TableKey& key);
  void Load();
  // Saves both sets and appends the queued new token texts to "tokens.list" (whole or not at
  // all); the caller holds the lock. True when everything was written; the paths of the files
  // that could not be are added to unsaved. Texts that could not be listed wait for the next
  // save.
  bool Save(std::vector<std::string>* unsaved = nullptr);
  // Save under the lock; false before Open.
  bool SaveLocked(std::vector<std::string>* unsaved = nullptr);
  // SaveLocked when the next-save time has passed.
  void SaveIfDue();
  std::int64_t GetNextSaveTime() const { return nextSave_; }

  // Adds each (token text, count) of the tokens to the chosen set, then the message delta to
  // its message count (never below 0). Learning passes +1, unlearning -1.
  template <typename Tokens>
  void AddTokens(bool spam, const Tokens& tokens, std::int32_t delta) {
    kel::MutexLock lock(TokenDatabaseMutex());
    TokenSet& set = GetSet(spam);
    for (const auto& [token, count] : tokens) set.AddToken(token, count);
    set.AddMessageCount(delta);
  }
  // The same for a message's map, its counts negated when subtract (unlearning), its keys
  // worked out as the scan does.
  void AddTokens(bool spam, const TokenMap& tokens, bool subtract, std::int32_t delta) {
    kel::MutexLock lock(TokenDatabaseMutex());
    TokenSet& set = GetSet(spam);
    set.AddTokens(tokens, subtract);
    set.AddMessageCount(delta);
  }

  // Moves both files to dated copies with ".manual" and writes them anew; answers the Good and
  // the Spam copy's names ("g.db72" / "s.db72" plus what the backup added).
  std::pair<std::string, std::string> ManualBackup();
  // Replaces the set by the file's contents, or merges the file into it; false, with the set as
  // its own file has it, when the file is missing or malformed.
  bool ImportSet(bool spam, bool merge, const std::string& file);
  void ClearSpamSet();
  void ClearGoodSet();
  // Removes chained tokens seen once and neutral recipient tokens (listed in "tokens.list") from
  // the Spam set, showing progress on the stream, then empties the Good set and saves.
  void CleanSpamSet(std::ostream& progress);

  // ---- Token probability ------------------------------------------------------------------
  // The spam probability of a token. Known to either set: from its frequencies in the two sets
  // (the Good one weighted by "m_goodimportance"), blended toward the start score while it has
  // been seen only a few times, between 0.01 and 0.99. Unknown: the start score plus penalties
  // for the shape of the word (very long, no vowel-and-consonant mix, letters mixed with
  // digits; a bar makes it 1.0) unless they are suppressed, not clamped; it is logged when
  // asked and added to new_tokens when given. An unknown token holding a blank (a chain of
  // words) is 0.5 and never new; an empty token 0.0. Options is the caller's settings snapshot.
  // Takes the lock per look-up.
  double GetTokenScore(std::string_view token, const ScannerOptions& options, NewTokens* new_tokens,
                       bool suppress_penalties, bool log_new_token);
  // GetTokenScore for a caller that holds TokenDatabaseMutex already (the scoring of a message
  // holds it across all its tokens). With as_is_absent the token itself is known to be in neither
  // set (LookupKeys has just found so) and only its variants are looked up.
  double GetHeldTokenScore(std::string_view token, const ScannerOptions& options,
                           NewTokens* new_tokens, bool suppress_penalties, bool log_new_token,
                           bool as_is_absent);
  // The same with the token's key (TokenKey), which the caller has worked out already.
  double GetHeldTokenScore(std::string_view token, std::uint64_t key, const ScannerOptions& options,
                           NewTokens* new_tokens, bool suppress_penalties, bool log_new_token,
                           bool as_is_absent);
  // The two halves of GetHeldTokenScore, for the scoring of a message, which knows the shape of
  // each token and works out the probability of a known one itself. FindTokenVariants is the
  // variant search (LookupTokenVariants): key is the token's TokenKey, star where its first "*"
  // is (its size when it has none), wide whether it holds the wide-character mark; with
  // as_is_absent the token itself is known to be in neither set and is not looked up. The caller
  // holds TokenDatabaseMutex. UnknownTokenScore is the score of a token that search did not find.
  // With padded, kPaddedText bytes from the token's start may be read (as the token map keeps
  // its texts), which lets a short token's case forms be keyed in a few steps.
  static constexpr std::size_t kPaddedText = 16;
  bool FindTokenVariants(std::string_view token, std::uint64_t key, std::size_t star, bool wide,
                         bool as_is_absent, std::int32_t& spam, std::int32_t& good,
                         bool padded = false) const;
  // The same with alike as ScrambledAlike answers it under the lock the caller holds, which the
  // scoring of a message asks once for all of its searches.
  bool FindTokenVariants(std::string_view token, std::uint64_t key, std::size_t star, bool wide,
                         bool as_is_absent, bool alike, std::int32_t& spam, std::int32_t& good,
                         bool padded) const;
  // FindTokenVariants for a token known absent as it is that holds neither a "*" nor the
  // wide-character mark: most of the words seen for the first time, whose search is their case
  // forms alone, in fewer steps than the whole search takes.
  bool FindUntaggedVariants(std::string_view token, std::uint64_t key, bool alike,
                            std::int32_t& spam, std::int32_t& good, bool padded) const;
  // Whether the variant search of a token known absent as it is has nothing else to look up: it
  // holds no "*", neither begins nor ends with "$" or "!", and each of its case forms is itself
  // (no ASCII letter, no "{", which the upper-case table changes, no byte above 0x7F): a number
  // with marks in it ("2026-03-14", "1-737-710-1780"), most of them seen once. Such a search
  // finds nothing. Told for a token of 1 to kPaddedText bytes that lies as the token map keeps
  // its texts (kPaddedText bytes may be read, zero past its end); false for any other.
  static bool HasNoOtherVariant(std::string_view token, std::size_t star) {
    const std::size_t n = token.size();
    if (n - 1 >= kPaddedText || star != n) return false;
    const auto mark = [](char c) { return c == '$' || c == '!'; };
    if (mark(token.front()) || mark(token.back())) return false;
#ifdef __SSE2__
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(token.data()));
    // An ASCII letter in either case is one in lower case; bytes above 0x7F are below 'a' as
    // signed numbers, and their top bit tells them apart.
    const __m128i lowered = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lowered, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lowered, _mm_set1_epi8('z' + 1)));
    const __m128i brace = _mm_cmpeq_epi8(v, _mm_set1_epi8('{'));
    const __m128i changed = _mm_or_si128(_mm_or_si128(letter, brace), v);
    return _mm_movemask_epi8(changed) == 0;
#else
    for (const char c : token) {
      const auto byte = static_cast<unsigned char>(c);
      const unsigned char lowered = byte | 0x20;
      if (byte > 0x7F || c == '{' || (lowered >= 'a' && lowered <= 'z')) return false;
    }
    return true;
#endif
  }
  // Whether both sets can be read and place keys alike, so that a key scrambled once serves both
  // (Open gives them one key). The caller holds TokenDatabaseMutex.
  bool ScrambledAlike() const;
  static double UnknownTokenScore(std::string_view token, const ScannerOptions& options,
                                  NewTokens* new_tokens, bool suppress_penalties,
                                  bool log_new_token);
  // Looks the token up through its variants: case, trailing and leading "$" and "!", and with
  // its contextual tags peeled off one by one. True when a variant is known; the counts are
  // that variant's (untouched for an empty token).
  bool LookupTokenVariants(std::string token, std::int32_t& spam, std::int32_t& good);
  // The token as it is, else the best known of its upper-case, lower-case (a tag keeps its
  // case) and capitalised forms: the largest total wins, lower case before upper case and the
  // capitalised form before either on equal totals.
  bool LookupCaseVariants(std::string token, std::int32_t& spam, std::int32_t& good);
  // The keys of the token's forms that the case search looks up (see FindCaseVariants): key is
  // its TokenKey, star where its first "*" is (its size when it has none). With padded (see
  // FindTokenVariants), a short plain token's are worked out by a few steps on its letters, the
  // others' byte by byte; the two ways give the same keys, which the tests hold them to. With
  // peeled, a tagged token's walk also works out the keys of the word after its tag.
  static CaseForms CaseKeysOf(std::string_view token, std::uint64_t key, std::size_t star,
                              bool padded, CaseForms* peeled = nullptr);
  // Makes the tables that keying a token and its case forms reads, which the first token keyed
  // would make otherwise.
  static void MakeKeyTables();
  // The token's counts in each set (0 when absent or when the set is not usable); true when
  // their sum is above 0.
  bool LookupToken(std::string_view token, std::int32_t& spam, std::int32_t& good);
  // The counts of many tokens by their keys (TokenKey), under one hold of the lock. The look-ups
  // run side by side instead of one after another, which is most of what it costs to score a
  // message against large sets. prefetched: the caller has given every key to PrefetchKey.
  void LookupKeys(const std::uint64_t* keys, std::size_t count, std::int32_t* spam,
                  std::int32_t* good, bool prefetched = false);
  // Starts reading what a look-up of the key will read, so that the look-up itself finds it in
  // the cache; answers the key as the sets' tables scramble it, for LookupScrambledKeys. The
  // caller holds TokenDatabaseMutex.
  std::uint64_t PrefetchKey(std::uint64_t key) const {
    // Both sets place keys with the same table key (Open), so one scramble serves both. A
    // prefetch only asks for memory: were the keys different, it would ask for the wrong line,
    // never give a wrong count.
    const std::uint64_t scrambled = good_.Table().Scramble(key);
    spam_.PrefetchScrambled(scrambled);
    good_.PrefetchScrambled(scrambled);
    return scrambled;
  }
  // LookupKeys for keys given to PrefetchKey, with what it answered for each (scrambled): the
  // keys are not scrambled again where both sets place them alike.
  void LookupScrambledKeys(const std::uint64_t* keys, const std::uint64_t* scrambled,
                           std::size_t count, std::int32_t* spam, std::int32_t* good);
  // The probability of a token that the sets know with these counts: what GetTokenScore gives
  // when its look-up finds them. The second form takes the sets' message counts from the caller
  // (who read them under the lock it holds).
  double KnownTokenScore(std::int32_t spam, std::int32_t good, const ScannerOptions& options);
  static double TokenProbability(std::int32_t spam, std::int32_t good, std::uint32_t spam_messages,
                                 std::uint32_t good_messages, const ScannerOptions& options);

  std::size_t GetTokenCount(bool spam);
  std::uint32_t GetMessageCount(bool spam);
  bool IsCaseSensitive();
  bool HasContextualTokens();
  bool IsLayoutCurrent(bool spam);

  // For code that reads or changes a set directly; it holds TokenDatabaseMutex around that use.
  TokenSet& GetSet(bool spam) { return spam ? spam_ : good_; }
  const std::string& GetFolder() const { return folder_; }

 private:
  // Reads both set files at once; for files that look whole.
  void LoadBothAtOnce();
  // The case search behind LookupCaseVariants and FindTokenVariants, with the same arguments
  // and alike (ScrambledAlike); the caller holds TokenDatabaseMutex. With peeled, a tagged token's
  // walk also works out the keys of the word after its tag, for the search that peels the tag off
  // (peeled->known says whether it could: a word that holds a "*" of its own, or a long one, has
  // them worked out then). Both run for every token the sets do not hold and are inline in the
  // search (defined where it is).
  [[gnu::always_inline]] inline bool FindCaseVariants(std::string_view token, std::uint64_t key,
                                                      std::size_t star, bool as_is_absent,
                                                      bool alike, std::int32_t& spam,
                                                      std::int32_t& good,
                                                      CaseForms* peeled = nullptr,
                                                      bool padded = false) const;
  // The look-ups of the case search, for the keys of a text and of its forms.
  [[gnu::always_inline]] inline bool FindCaseForms(const CaseForms& forms, bool as_is_absent,
                                                   bool alike, std::int32_t& spam,
                                                   std::int32_t& good) const;
  void CountKeys(const std::uint64_t* keys, std::size_t count, std::int32_t* spam,
                 std::int32_t* good, bool prefetched) const;
  std::string folder_;
  std::optional<TableKey> givenKey_;  // from SetTableKey
  TokenSet good_;
  TokenSet spam_;
  std::atomic<std::int64_t> nextSave_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> saveFullTokens_{true};
  // Texts of tokens new to a set since the last save; guarded by TokenDatabaseMutex.
  NewTokenQueue newTokens_;
  // Guarded by TokenDatabaseMutex.
  CountCacheOptions countCacheOptions_;
  std::unique_ptr<TokenCountCache> countCache_;
  kel::Clock clock_;
};
