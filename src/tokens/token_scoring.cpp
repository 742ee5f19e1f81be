// Token scoring (see token_scoring.h) and the token scorer's two entry points that run it.
#include "tokens/token_scoring.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cgp/core_values.h"
#include "core/applied_settings.h"
#include "core/controller_requests.h"
#include "core/data_stores.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "parser/mailbox.h"
#include "tokens/telling_scores.h"
#include "tokens/token_count_cache.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/tokenizer.h"

namespace {

// Each line of a log block begins with it; the text pass replaces it with the request's number.
constexpr char kLinePlaceholder[] = "%i";
// The neutral score, and the line between header tokens that count and those that do not.
constexpr double kNeutral = 0.5;
// Added when a look-alike-folded token scored higher and above neutral.
constexpr double kFoldedTextAdd = 0.46;
// Added for a word with doubled apostrophes or a disguised drug name.
constexpr double kObfuscatedWordAdd = 0.6;
// Scores below this are 0; above the ceiling 1.
constexpr double kScoreFloor = 0.001;
constexpr double kScoreCeiling = 1.0;
// Words up to this length are lowered on the stack for the drug-name check.
constexpr std::size_t kShortWord = 64;
// The folding check needs a word of at least this many characters.
constexpr std::size_t kMinFoldedWord = 4;
// A Date header whose year is more than this many years away from the current one is wrong.
constexpr int kMaxDateYears = 1;
// Added by the text pass when the reader dropped an overlong decoded line.
constexpr double kOverlongLineAdd = 1.0;

std::string Decimals(double value, int decimals) { return kel::Double(value, decimals).Str(); }

// A token probability held within the combination's bounds; a value that is not a number says
// nothing either way.
double Bounded(double p) {
  if (std::isnan(p)) return kNeutral;
  return std::clamp(p, kMinCombinedProbability, kMaxCombinedProbability);
}

// The full year: a date header's fields may carry it tens of thousands of years on, past what the
// 16-bit year of a date value holds, and a wrapped year could land on this one.
int YearOf(std::int64_t seconds) { return kel::DateTime(seconds).Tm().tm_year + 1900; }

// YearOf, kept for the day last asked about: a year (in UTC) changes only where a day does, and
// each message asks for the year of the present and of a date that is most often close to it.
class DayYear {
 public:
  int Of(std::int64_t seconds) {
    // Before 1970 the division would put two days together.
    if (seconds < 0) return YearOf(seconds);
    const std::int64_t day = seconds / kSecondsPerDay;
    if (day != day_) {
      day_ = day;
      year_ = YearOf(seconds);
    }
    return year_;
  }

 private:
  static constexpr std::int64_t kSecondsPerDay = 86400;
  std::int64_t day_ = -1;
  int year_ = 0;
};

// The scoring with settings read from the current ones (before the scoring lock: the settings
// lock is never taken under it), the token sets and the scoring lock.
double ScoreLocally(const ScoringSettings& settings, const DataStores& stores,
                    kel::MutexInterface& scoring_lock, const ScoringInput& input,
                    std::string& log_block) {
  TokenDatabase* database = stores.GetTokenDatabase();
  if (database == nullptr) throw kel::Exception("The token sets are not open");
  kel::MutexLock lock(scoring_lock);
  return ScoreTokenMap(*database, settings, input, log_block);
}

}  // namespace

ScoringSettings ScoringSettings::Current(const AppliedSettings& settings) {
  ScoringSettings current;
  const std::shared_ptr<const SettingsSnapshot> snapshot = settings.Snapshot();
  current.scanner = {snapshot, &snapshot->scanner};
  current.logs = {snapshot, &snapshot->logs};
  current.max_lines = snapshot->switches.maxlines;
  return current;
}

double CombineProbabilities(const double* probabilities, std::size_t count) {
  if (count == 0) return kNeutral;
  // P / (P + Q) = 1 / (1 + Q / P). With many telling tokens P and Q both fall below the smallest
  // double and the quotient would be 0/0; their logarithms never do.
  double log_p = 0;
  double log_q = 0;
  // The most telling probabilities come in runs of the same value (most often a bound), so the
  // logarithms of the one before are kept: the same value gives the same logarithms, and the
  // sums are made in the same order.
  double last = -1;  // below the bounds: no probability held within them
  double last_log_p = 0;
  double last_log_q = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double p = Bounded(probabilities[i]);
    if (p != last) {
      last = p;
      last_log_p = std::log(p);
      last_log_q = std::log1p(-p);
    }
    log_p += last_log_p;
    log_q += last_log_q;
  }
  return 1.0 / (1.0 + std::exp(log_q - log_p));
}

namespace {

// Appends one line of the log block; a fixed text is appended as it is, without a copy, and the
// block grows once for the whole line.
void AddLine(std::string& lines, std::string_view text) {
  lines.reserve(lines.size() + sizeof kLinePlaceholder + text.size() + 1);
  lines.append(kLinePlaceholder).append(" ").append(text).append("\n");
}

// What the pass over the message's tokens finds.
struct TokenPass {
  NewTokens new_tokens;
  NewTokens folded_new_tokens;
  bool obfuscated_by_folding = false;
  bool obfuscated_word = false;
  std::int64_t counted_tokens = 0;
  // The scored entries, in the order in which the message's tokens first occurred (which breaks
  // ties between equally telling entries). Only the first entries count: the array only grows,
  // and a token that counts twice writes two entries without a branch.
  std::vector<double> scores;
  std::size_t entries = 0;
  // The entries of tokens reported new by the token database (in the new-token set), in
  // order: a few a message, where a mark for every entry would be written for every token. The
  // first unknown_count count; the array only grows, and each token writes two without a
  // branch, as the scores.
  std::vector<std::uint32_t> unknown;
  std::size_t unknown_count = 0;
  // Scratch texts, kept between tokens so that their room is reused.
  std::string folded;
  std::string lowered;
  // The choice of the most telling entries, and their scores.
  TellingRoom telling;
  std::vector<double> chosen;

  // Ready for the next message; the room of the lists is kept unless it is far beyond what a
  // message needs.
  void Reset() {
    constexpr std::size_t kKeptEntries = std::size_t{1} << 16;
    if (scores.size() > kKeptEntries) *this = TokenPass();
    new_tokens.clear();
    folded_new_tokens.clear();
    obfuscated_by_folding = false;
    obfuscated_word = false;
    counted_tokens = 0;
    entries = 0;
    unknown_count = 0;
    chosen.clear();
  }
};

// The probabilities of known tokens by their counts, kept for the thread's next message while the
// sets' message counts and the settings stay the same: most tokens of a message have counts that
// tokens scored before had too (a word seen once in spam and never in good mail), and looking
// one up costs a fraction of working it out. Each probability is the one the odds give.
class ProbabilityMemo {
 public:
  // Holds nothing until the first Use, which writes every entry: writing them here as well
  // would cost the thread's first message a second pass over the whole memo.
  ProbabilityMemo() = default;

  // Starts a message, before any look-up: what was kept for other odds is forgotten.
  void Use(const KnownTokenOdds& odds) {
    if (odds_.has_value() && odds_->SameAs(odds)) return;
    odds_ = odds;
    Forget();
  }
  // The probability of a token the sets know with these counts.
  double Probability(std::int32_t s, std::int32_t g) {
    return OfCounts(static_cast<std::uint64_t>(static_cast<std::uint32_t>(s)) << 32 |
                    static_cast<std::uint32_t>(g));
  }
  // The same for the counts of an answer, read as one number.
  double Probability(const TokenCountCache::Answer& answer) {
    static_assert(offsetof(TokenCountCache::Answer, spam) == 0 &&
                  offsetof(TokenCountCache::Answer, good) == sizeof(std::int32_t));
    std::uint64_t counts;
    std::memcpy(&counts, &answer, sizeof counts);
    // The spam count in the high half (the order the memo's slots were spread for).
    return OfCounts(std::rotl(counts, 32));
  }

 private:
  // 256 KB: the counts of nearly all tokens of a message and of the messages before it. A
  // smaller memo keeps less than the count pairs a run of messages brings back (at 64 KB one
  // look-up in fifteen missed, here one in fifty), and each pair it lost is a miss the
  // hit-or-miss branch rarely foresees. Forgetting writes it whole, once for each change of the
  // odds (a message learned), a fraction of what learning the message costs.
  static constexpr unsigned kBits = 14;
  static constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15ull;
  // Counts no known token has (both -1) mark an entry that holds nothing, and its probability
  // is theirs: a look-up of them finds what working it out would give, with no test of its own.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Entry {
    std::uint64_t counts;
    double probability;
  };

  // counts: the spam count in the high half, the good count in the low one.
  double OfCounts(std::uint64_t counts) {
    Entry& entry = entries_[(counts * kSpread) >> (64 - kBits)];
    if (entry.counts != counts) [[unlikely]] {
      entry.counts = counts;
      entry.probability = odds_->Probability(static_cast<std::int32_t>(counts >> 32),
                                             static_cast<std::int32_t>(counts));
    }
    return entry.probability;
  }

  void Forget() {
    const double empty = odds_.has_value() ? odds_->Probability(-1, -1) : 0.0;
    for (Entry& entry : entries_) entry = Entry{kEmpty, empty};
  }

  std::optional<KnownTokenOdds> odds_;
  Entry entries_[std::size_t{1} << kBits];  // written by the first Use
};

// The look-alike folding leaves "*", the wide-character mark and blanks alone and makes none of
// them, so a folded copy has its token's tag and shape.
constexpr bool FoldingKeepsMarks() {
  for (std::size_t c = 0; c < kLookAlikeFold.size(); ++c) {
    const char folded = kLookAlikeFold[c];
    if (folded == 0) continue;
    for (const char mark : {'*', static_cast<char>(0xA4), ' '}) {
      if (static_cast<char>(c) == mark || folded == mark) return false;
    }
  }
  return true;
}
static_assert(FoldingKeepsMarks());

// Each byte's look-alike fold, or the byte itself where it has none: one read a byte and no
// branch, as whether a byte folds changes from byte to byte.
constexpr std::array<char, 256> kFoldedByte = [] {
  std::array<char, 256> folded{};
  for (std::size_t c = 0; c < folded.size(); ++c) {
    folded[c] = kLookAlikeFold[c] != 0 ? kLookAlikeFold[c] : static_cast<char>(c);
  }
  return folded;
}();

// The ASCII bytes the folding changes and the difference each makes (byte ^ folded), for a short
// copy folded sixteen bytes at once.
struct AsciiFold {
  char from;
  char change;
};
constexpr std::size_t kAsciiFolds = [] {
  std::size_t count = 0;
  for (std::size_t c = 1; c < 0x80; ++c) count += kLookAlikeFold[c] != 0;
  return count;
}();
constexpr std::array<AsciiFold, kAsciiFolds> kAsciiFold = [] {
  std::array<AsciiFold, kAsciiFolds> folds{};
  std::size_t k = 0;
  for (std::size_t c = 1; c < 0x80; ++c) {
    if (kLookAlikeFold[c] == 0) continue;
    folds[k++] = AsciiFold{static_cast<char>(c), static_cast<char>(c ^ kLookAlikeFold[c])};
  }
  return folds;
}();
// A zero byte stays one: a short text's zero bytes past its end fold to themselves.
static_assert(kLookAlikeFold[0] == 0);

#ifdef __SSE2__
// Each fold's steps spelled out with its bytes as constants: a loop over the table would broadcast
// them anew in every round.
template <std::size_t... k>
__m128i FoldAsciiBytes(__m128i v, std::index_sequence<k...>) {
  __m128i folded = v;
  ((folded =
        _mm_xor_si128(folded, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(kAsciiFold[k].from)),
                                            _mm_set1_epi8(kAsciiFold[k].change)))),
   ...);
  return folded;
}
#endif
// Folds a text of up to sixteen bytes that lies as the token map keeps it (sixteen bytes may be
// read, zero past its end) into the sixteen bytes of room, in a few steps for the whole text;
// false, with room untouched, for a text holding a byte above 0x7F, which the table folds byte
// by byte. Each byte is at most one of the folded ones, so each change applies where its byte
// stands.
bool FoldShortAscii(const char* text, char* room) {
#ifdef __SSE2__
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  if (_mm_movemask_epi8(v) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(room),
                   FoldAsciiBytes(v, std::make_index_sequence<kAsciiFolds>{}));
  return true;
#else
  static_cast<void>(text);
  static_cast<void>(room);
  return false;
#endif
}

// The variant search of a folded copy, which holds no wide-character mark (star: where its first
// "*" is, its size when none), answered by the count cache when it has the answer and kept there
// when not: the same copies come back message after message, as the tokens they fold do. A copy
// of up to kLongestText bytes lies in that many, zero past its end (the cache reads them so); a
// longer one is read in place and is never kept.
bool FindFoldedVariants(TokenDatabase& database, const TokenCountCache::View& cache,
                        std::string_view folded, std::size_t star, bool alike, std::int32_t& spam,
                        std::int32_t& good) {
  static_assert(TokenCountCache::kLongestText >= TokenDatabase::kPaddedText);
  const bool fits = folded.size() <= TokenCountCache::kLongestText;
  const TokenCountCache::Text text = cache.TextOf(folded);
  // The key only when the cache does not answer: most copies come back. A short copy is keyed
  // from its padded room.
  const auto key_of = [&] {
    return fits ? TokenKeySteps::Get().ReadableKey(folded) : TokenKey(folded);
  };
  static_assert(TokenCountCache::kLongestText >= TokenKeySteps::kReadAhead);
  TokenCountCache::Answer answer;
  std::uint64_t key = 0;
  bool keyed = false;
  if (!cache.Find(text, answer)) {
    key = key_of();
    keyed = true;
    if (!cache.Keeps(text)) {
      return database.FindTokenVariants(folded, key, star, false, false, alike, spam, good, fits);
    }
    // The copy as it is first, which is what the search would find first too: one key, looked
    // up under the lock the scoring holds.
    answer.spam = database.GetSet(true).GetCountByKey(key);
    answer.good = database.GetSet(false).GetCountByKey(key);
    answer.kind = std::int64_t{answer.spam} + answer.good > 0 ? TokenCountCache::kKnown
                                                              : TokenCountCache::kAbsent;
    cache.Store(text, answer);
  }
  if (answer.kind == TokenCountCache::kAbsent) {
    // Kept as absent by an earlier message, which did not search its variants.
    if (!keyed) key = key_of();
    const bool found =
        star == folded.size()
            ? database.FindUntaggedVariants(folded, key, alike, spam, good, fits)
            : database.FindTokenVariants(folded, key, star, false, true, alike, spam, good, fits);
    cache.StoreVariant(text, found, spam, good);
    return found;
  }
  spam = answer.spam;
  good = answer.good;
  return answer.kind != TokenCountCache::kNoVariant;
}

// Whether a folded copy holds a blank. One made in a room of sixteen bytes, zero past its end
// (room: it lies there), has them compared at once; a longer one is searched.
inline bool HoldsBlank(std::string_view folded, bool room) {
#ifdef __SSE2__
  static_assert(TokenCountCache::kLongestText == sizeof(__m128i));
  if (room) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(folded.data()));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))) != 0;
  }
#else
  static_cast<void>(room);
#endif
  return folded.find(' ') != std::string_view::npos;
}

// A token that looks the same folded to ASCII is scored again so; the higher score counts, and
// one above neutral marks the message as obfuscated. Asked only of a token the folding changes,
// which holds no wide-character mark and lies as the token map keeps its texts; star: where its
// first "*" is (its size when none).
void CheckFoldedToken(TokenDatabase& database, const TokenCountCache::View& cache,
                      const ScannerOptions& o, const LogFlags& logs, ProbabilityMemo& odds,
                      std::string_view t, std::size_t star, bool alike, double& s, TokenPass& pass,
                      std::string& lines) {
  // AsciifyToken, without its test of whether the folding changes the token: the caller knows
  // it does. A short copy is made in the sixteen bytes that its look-ups read, zero past its
  // end; a long one, or one that the sets' search may list as new, in pass.folded.
  char padded[TokenCountCache::kLongestText] = {};
  std::string_view folded;
  if (t.size() <= sizeof padded && o.m_polymorphictokensenabled) {
    static_assert(sizeof padded == TokenMap::kPaddedText);
    if (!FoldShortAscii(t.data(), padded)) {
      for (std::size_t i = 0; i < t.size(); ++i) {
        padded[i] = kFoldedByte[static_cast<unsigned char>(t[i])];
      }
    }
    folded = std::string_view(padded, t.size());
  } else {
    pass.folded.assign(t);
    for (char& c : pass.folded) c = kFoldedByte[static_cast<unsigned char>(c)];
    folded = pass.folded;
  }
  if (logs.log_debug) {
    AddLine(lines, "Double-checking with ASCIIfication (" + std::string(folded) + ")");
  }
  double folded_score;
  if (o.m_polymorphictokensenabled) {
    // What GetHeldTokenScore gives, without working out the score of an unknown copy, which is
    // forgotten; the scoring holds the token-set lock across the message.
    std::int32_t spam = 0;
    std::int32_t good = 0;
    if (FindFoldedVariants(database, cache, folded, star, alike, spam, good)) {
      folded_score = odds.Probability(spam, good);
    } else if (HoldsBlank(folded, folded.data() == padded)) {
      // An unknown chain of words: neutral, and never new.
      folded_score = TokenDatabase::UnknownTokenScore(folded, o, nullptr, false, false);
    } else {
      return;
    }
  } else {
    pass.folded_new_tokens.clear();
    folded_score =
        database.GetHeldTokenScore(folded, o, &pass.folded_new_tokens, false, false, false);
    if (!pass.folded_new_tokens.empty()) return;
  }
  if (logs.log_debug) AddLine(lines, "ASCIIfication gave " + Decimals(folded_score, 3));
  if (folded_score > s) {
    s = folded_score;
    if (folded_score > kNeutral) pass.obfuscated_by_folding = true;
    // The explanation counts the token as the copy that gave its score.
    if (folded.data() != pass.folded.data()) pass.folded.assign(folded);
  }
}

// The shape flags among a token's byte flags: a tag's end, the wide-character mark and an
// apostrophe, each of which the scoring looks at more closely.
constexpr unsigned kShapeBytes = kHoldsStar | kHoldsWideMark | kHoldsApostrophe;

// The first four bytes of a text as a number, and the recipient and sender tags so.
std::uint32_t LoadTag(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
constexpr std::uint32_t TagNumber(const char (&tag)[5]) {
  return std::bit_cast<std::uint32_t>(std::array<char, 4>{tag[0], tag[1], tag[2], tag[3]});
}
constexpr std::uint32_t kTagTocc = TagNumber("TOCC");
constexpr std::uint32_t kTagFrom = TagNumber("FROM");
// The "URL" tag, in the first three bytes.
constexpr std::uint32_t kTagMask3 = TagNumber("\xFF\xFF\xFF\0");
constexpr std::uint32_t kTagUrl = TagNumber("URL\0");
static_assert(TokenMap::kTextReadAhead >= sizeof(std::uint32_t));

}  // namespace

unsigned TokenShapeBytes(std::string_view token) { return TokenBytes(token) & kShapeBytes; }

namespace {

// A word with doubled apostrophes or a disguised drug name marks the message (once).
void CheckObfuscatedWord(const LogFlags& logs, std::string_view w, bool doubled_apostrophe,
                         TokenPass& pass, std::string& lines) {
  if (doubled_apostrophe) {
    pass.obfuscated_word = true;
    // The text of this line is what administrators' log filters look for; it stays.
    if (logs.log_scoringvalues) AddLine(lines, "Found obfuscated uint16_t: " + std::string(w));
  } else if (MayBeObfuscatedDrugName(w)) {
    // Lowered on the stack: the check runs for a good share of the words of every message.
    char room[kShortWord];
    std::string_view lowered;
    if (w.size() <= sizeof room) {
      for (std::size_t i = 0; i < w.size(); ++i) room[i] = kel::ToLowerChar(w[i]);
      lowered = std::string_view(room, w.size());
    } else {
      pass.lowered.assign(w);
      lowered = kel::ToLower(pass.lowered);
    }
    if (IsObfuscatedDrugName(lowered)) {
      pass.obfuscated_word = true;
      if (logs.log_scoringvalues) {
        AddLine(lines, "Found obfuscated drug name: " + std::string(lowered));
      }
    }
  }
}

// Records one scored token for an explanation. counted is the text whose counts gave the score
// (the folded copy when that scored higher); when the first look-up found it, its counts are
// those, else the variant search finds them again.
[[gnu::noinline]] void ExplainToken(TokenDatabase& database, TokenScoreExplanation& explanation,
                                    std::string_view t, std::string_view counted, bool search,
                                    std::int32_t spam, std::int32_t good, double s, bool unknown,
                                    bool twice) {
  ExplainedToken token;
  token.token.assign(t);
  token.probability = s;
  token.unknown = unknown;
  token.twice = twice;
  if (search || counted != t) {
    database.LookupTokenVariants(std::string(counted), token.spam, token.good);
  } else {
    token.spam = spam;
    token.good = good;
  }
  explanation.scored.push_back(std::move(token));
}

// The tokens that weighed most, for an explanation: the entries the combination took, most
// telling first, each token once.
void PickExplainedTokens(const ScannerOptions& o, bool threshold_exceeded,
                         TokenScoreExplanation& explanation) {
  std::vector<ExplainedToken*> order;
  for (ExplainedToken& token : explanation.scored) {
    if (token.dropped) continue;
    if (threshold_exceeded && token.unknown) token.probability += o.m_newwordsadd;
    order.push_back(&token);
  }
  // As the combination takes them: farther from neutral first, the first scored first.
  std::stable_sort(
      order.begin(), order.end(), [](const ExplainedToken* a, const ExplainedToken* b) {
        return std::fabs(kNeutral - a->probability) > std::fabs(kNeutral - b->probability);
      });
  std::size_t entries = 0;
  for (const ExplainedToken* token : order) {
    if (explanation.tokens.size() == kExplainedTokens) break;
    if (o.m_interestingthresholdenabled) {
      if (!(std::fabs(kNeutral - token->probability) > o.m_interestingthreshold)) break;
    } else if (entries >= static_cast<std::size_t>(o.m_interestingcount)) {  // a count: >= 0
      break;
    }
    entries += token->twice ? 2 : 1;
    explanation.tokens.push_back(*token);
  }
  explanation.scored.clear();
}

// What the first pass over a message's tokens finds for each: the answer of the count cache or
// of the sets, and the batch of look-ups in the sets for the tokens the cache did not answer.
struct LookupRoom {
  // For each token: the answer, and the text the cache compared.
  std::vector<TokenCountCache::Answer> answers;
  std::vector<TokenCountCache::Text> texts;
  // For each token looked up in the sets, in the order of the tokens: which token it is, its
  // key, the key as the sets' tables place it (PrefetchKey) and the counts found.
  std::vector<std::uint32_t> looked;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> scrambled;
  std::vector<std::int32_t> spam;
  std::vector<std::int32_t> good;
  // For each token looked up in the sets: which look-up it was (its place in looked). The
  // others' entries hold what earlier messages left, which looked tells apart.
  std::vector<std::uint32_t> place;
  // Room for n tokens. The arrays only grow: what a smaller message leaves past its tokens is
  // never read, and is not cleared for nothing.
  void Resize(std::size_t n) {
    if (answers.size() >= n) return;
    answers.resize(n);
    texts.resize(n);
    looked.resize(n);
    keys.resize(n);
    scrambled.resize(n);
    spam.resize(n);
    good.resize(n);
    place.resize(n);
  }
};

// What the scoring keeps on each thread for the thread's next message, so that none allocates
// or works it out anew.
struct ScoringRooms {
  LookupRoom lookups;
  TokenPass pass;
  // Its memory is taken on the first message a thread scores (or when the thread is prepared),
  // not by every thread there is.
  std::unique_ptr<ProbabilityMemo> memo;

  ProbabilityMemo& Memo() {
    if (memo == nullptr) memo = std::make_unique<ProbabilityMemo>();
    return *memo;
  }
};
ScoringRooms& ThreadScoringRooms() {
  thread_local ScoringRooms rooms;
  return rooms;
}

// The answers the cache has for the tokens, in answers, and the texts it compares, in texts; the
// tokens it has none for are listed in looked, and their number returned. Whether the cache
// answers a token is as unforeseeable as the token: the list is written without a branch. Out
// of line, so that the loops have the registers to themselves.
// How many tokens ahead FindCachedAnswers asks for a slot.
constexpr std::size_t kFetchAhead = 8;

[[gnu::noinline]] std::size_t FindCachedAnswers(const TokenCountCache::View& cache,
                                                const TokenMap& tokens,
                                                TokenCountCache::Text* texts,
                                                TokenCountCache::Answer* answers,
                                                std::uint32_t* looked) {
  static_assert(TokenMap::kPaddedText == TokenCountCache::kLongestText);
  static_assert(TokenMap::kPaddedText >= TokenDatabase::kPaddedText);
  const TokenCountCache::View view = cache;
  const TokenCount* const entries = tokens.begin();
  const std::size_t n = tokens.size();
  // The slots lie anywhere in a cache larger than the processor's nearer caches: each one is
  // asked for kFetchAhead tokens before it is read, so that several are on their way at once.
  const auto ask = [&](std::size_t k) {
    texts[k] = view.TextOf(entries[k].token);
    view.Prefetch(texts[k]);
  };
  for (std::size_t k = 0; k < std::min(kFetchAhead, n); ++k) ask(k);
  std::size_t missed = 0;
  const auto read = [&](std::size_t i) {
    looked[missed] = static_cast<std::uint32_t>(i);
    missed += !view.Find(texts[i], answers[i]);
  };
  // The tokens with one kFetchAhead places on each ask for it, the last ones only read, so that
  // no token tests whether there is one to ask for.
  std::size_t i = 0;
  for (; i + kFetchAhead < n; ++i) {
    ask(i + kFetchAhead);
    read(i);
  }
  for (; i < n; ++i) read(i);
  return missed;
}

// A byte flag that no token has (BytesAt holds eight bits): a mask that asks for it matches none.
constexpr unsigned kNoTokenBytes = 0x100;
static_assert((kShapeBytes | kHoldsFoldable | kHoldsNonDigit) < kNoTokenBytes);

// Whether a token with the byte flags held goes to the full steps: when it holds one of
// other_bytes, or all of folded_bytes.
constexpr bool SentToFullSteps(unsigned held, unsigned other_bytes, unsigned folded_bytes) {
  return (held & other_bytes) != 0 || (held & folded_bytes) == folded_bytes;
}

// The byte flags that send a token to the full steps when it holds one of them: a wide-character
// mark when polymorphic tokens are on. (An apostrophe sends only a word with two in a row, which
// the usual tokens' loop tells itself.)
constexpr unsigned OtherBytes(bool polymorphic) { return polymorphic ? kHoldsWideMark : 0u; }
// Those that do when it holds them all: the bytes that make folding change a token, when the
// folding check runs; else a flag no token has.
constexpr unsigned FoldedBytes(bool fold_check) {
  return fold_check ? kHoldsFoldable | kHoldsNonDigit : kNoTokenBytes;
}

// SentToFullSteps of every value of the byte flags, for each setting of the two switches, so
// that the usual tokens' loop tells with one read and one test. Row: polymorphic, fold check
// << 1.
using FullStepsRow = std::array<std::uint8_t, 256>;
constexpr std::array<FullStepsRow, 4> kSentToFullSteps = [] {
  std::array<FullStepsRow, 4> rows{};
  for (unsigned row = 0; row < rows.size(); ++row) {
    const unsigned other_bytes = OtherBytes((row & 1) != 0);
    const unsigned folded_bytes = FoldedBytes((row & 2) != 0);
    for (unsigned held = 0; held < 256; ++held) {
      rows[row][held] = SentToFullSteps(held, other_bytes, folded_bytes) ? 1 : 0;
    }
  }
  return rows;
}();
const std::uint8_t* FullStepsRowOf(bool polymorphic, bool fold_check) {
  return kSentToFullSteps[(polymorphic ? 1u : 0u) | (fold_check ? 2u : 0u)].data();
}

// Whether a text may hold two apostrophes in a row: exactly so for one of up to
// TokenMap::kPaddedText bytes, all of which are read at once (zero past its end); true for a
// longer one, which the full steps search. Most words with an apostrophe have one (a contraction,
// a possessive), and telling them here keeps them out of the full steps.
inline bool MayHoldDoubledApostrophe(const char* text, std::size_t size) {
  if (size > TokenMap::kPaddedText) return true;
#ifdef __SSE2__
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const auto apostrophes =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\''))));
  return (apostrophes & apostrophes >> 1) != 0;
#else
  return std::string_view(text, size).find("''") != std::string_view::npos;
#endif
}

// drug_names::kByteHints of each byte's lower-case form, so that the quick test of a word reads
// one table. Made on first use: kByteHints is made when the program starts, in another unit.
const std::uint64_t* DrugNameHints() {
  static const std::array<std::uint64_t, 256> hints = [] {
    std::array<std::uint64_t, 256> lowered{};
    for (std::size_t c = 0; c < lowered.size(); ++c) {
      lowered[c] = drug_names::kByteHints[static_cast<unsigned char>(
          kel::ToLowerChar(static_cast<char>(c)))];
    }
    return lowered;
  }();
  return hints.data();
}

// Hints that no word fits: MayBeDrugName answers false for every word with them.
const std::uint64_t* NoDrugNameHints() {
  static constexpr std::array<std::uint64_t, 256> kNone{};
  return kNone.data();
}

// The names whose first and last letters a word has (kByteHints' bits), when it is longer than
// the shortest of them, with the hints of DrugNameHints: none for most words.
inline std::uint32_t HintedDrugNames(const std::uint64_t* hints, std::string_view word) {
  if (word.empty()) return 0;
  const std::uint64_t first = hints[static_cast<unsigned char>(word.front())];
  const std::uint64_t last = hints[static_cast<unsigned char>(word.back())];
  // One number: the names that fit, all of them dropped when the word is too short (which of
  // the two says no changes from word to word).
  const std::uint64_t long_enough = word.size() > (first & drug_names::kShortestMask);
  const std::uint64_t names_fit =
      (first >> drug_names::kBeginsShift) & (last >> drug_names::kEndsShift) & 0xFFFF;
  return static_cast<std::uint32_t>(names_fit & (0 - long_enough));
}

// The first test of MayBeObfuscatedDrugName, by the first and last letters and the size, with
// the hints of DrugNameHints. The usual tokens' loop leaves the rest of the test to the steps
// after it: inline, its reads would take registers the loop holds its values in.
inline bool MayBeDrugName(const std::uint64_t* hints, std::string_view word) {
  return HintedDrugNames(hints, word) != 0;
}

// What the steps of each token read, and what they add to: the scored entries, the counted
// tokens and the disguised-word mark.
struct TokenSteps {
  TokenDatabase& database;
  const ScannerOptions& o;
  const LogFlags& logs;
  const ScoringInput& input;
  const TokenMap& tokens;
  const TokenCountCache::View& cache;
  const TokenKeySteps& key_steps;
  ProbabilityMemo& odds;
  NewTokens* new_tokens;
  TokenPass& pass;
  std::string& lines;
  const TokenCountCache::Answer* answers;
  // The texts the cache compared, for each token.
  const TokenCountCache::Text* texts;
  double* scores;
  // The entries of new tokens (TokenPass::unknown).
  std::uint32_t* unknown_entries;
  bool polymorphic;
  bool fold_check;
  bool high_tocc_only;
  bool log_debug;
  bool multiple_weight;
  TokenScoreExplanation* explanation;
  // Whether anything is written for each token (its log line or its explanation).
  bool per_token;
  // The tokens looked up in the sets, their keys and which look-up each token was (LookupRoom):
  // the key of a token that goes on to its variant search is taken from there rather than
  // worked out again.
  const std::uint32_t* looked;
  const std::uint64_t* looked_keys;
  const std::uint32_t* place;
  std::size_t lookups;
  // What the usual tokens' loop holds in registers, worked out once a message (see
  // ScoreUsualTokens): which byte flags send a token to the full steps (kSentToFullSteps).
  const std::uint8_t* full_steps = nullptr;
  // kHoldsApostrophe while no word was found disguised, when a word with two apostrophes in a
  // row goes to the full steps; 0 after.
  unsigned apostrophes = 0;
  // The drug-name hints while no word was found disguised, and none after.
  const std::uint64_t* hints = nullptr;
  // The usual token that the loop left only for its drug-name hints (npos: none), and the one
  // whose letters near its ends ruled out every name hinted, which the loop then takes.
  std::size_t hinted = std::string_view::npos;
  std::size_t ruled_out = std::string_view::npos;
  // The score of a number neither set holds (UnknownTokenScore's for any token of digits alone),
  // and whether such a number is scored by ScoreNewNumber: not while each token is logged or
  // explained, nor while new tokens are logged.
  double new_number_score = 0;
  bool new_numbers = false;
  // Whether both sets place keys alike (TokenDatabase::ScrambledAlike), asked once a message.
  bool alike = false;
  // Whether a token the cache did not answer as known may be scored by ScoreToken<true>
  // (IsPlainNewToken): with polymorphic tokens on, when nothing is written for each token.
  bool plain_new = false;
  // A token that occurs more often than this counts twice.
  std::int32_t twice_above = 0;
  std::size_t entries = 0;
  std::size_t unknown_count = 0;
  std::int64_t counted_tokens = 0;
  bool obfuscated_word = false;
};

// The key of token i, which the full steps score (in the order of the tokens).
std::uint64_t KeyOf(const TokenSteps& steps, std::size_t i) {
  const std::size_t j = steps.place[i];
  if (j < steps.lookups && steps.looked[j] == i) return steps.looked_keys[j];
  return steps.key_steps.ReadableKey(steps.tokens[i].token);
}

// Every step of the scoring of token i, for any token. Out of line: the loop that scores the
// usual tokens calls it for the others only, and keeps its own values in registers. With
// kPlainNew, for a token IsPlainNewToken picked: the steps that cannot apply to it (the known
// token's, the folded copy, the disguised word, the per-token lines) are left out, so that the
// tokens seen for the first time, about one in ten, pay only for their variant search and score.
template <bool kPlainNew>
[[gnu::noinline]] void ScoreToken(TokenSteps& steps, std::size_t i) {
  TokenDatabase& database = steps.database;
  const ScannerOptions& o = steps.o;
  const ScoringInput& input = steps.input;
  const TokenMap& tokens = steps.tokens;
  const TokenCountCache::View& cache = steps.cache;
  TokenPass& pass = steps.pass;
  std::string& lines = steps.lines;
  const TokenCount& entry = tokens[i];
  const std::string_view t = entry.token;
  const unsigned held = tokens.BytesAt(i);
  const bool wide = (held & kHoldsWideMark) != 0;
  const TokenCountCache::Answer& answer = steps.answers[i];
  const bool absent = kPlainNew || answer.kind != TokenCountCache::kKnown;
  // Chosen without a branch (npos is all ones): the tokens that come here hold a star or not
  // as often as not.
  static_assert(std::string_view::npos == ~std::size_t{0});
  std::size_t star = tokens.NearStarAt(i) | (std::size_t{0} - ((held & kHoldsStar) == 0));
  if (star == TokenMap::kPaddedText) [[unlikely]]
    star = tokens.StarAt(i);
  double s;
  bool unknown = false;
  if (!kPlainNew && !absent && !t.empty() && (!steps.polymorphic || !wide)) {
    s = steps.odds.Probability(answer.spam, answer.good);
  } else {
    const std::size_t new_before = pass.new_tokens.size();
    // The key of a token the cache did not answer is the one its look-up in the sets took;
    // the others' is worked out again rather than kept for every token.
    const auto key = [&] { return KeyOf(steps, i); };
    if (kPlainNew || (absent && !t.empty() && steps.polymorphic && !wide)) {
      // What GetHeldTokenScore gives. A token of digits alone has no variant but itself (no
      // case, no marks, no tag), which the first pass found absent.
      const std::size_t star_or_size = star == std::string::npos ? t.size() : star;
      std::int32_t variant_spam = answer.spam;
      std::int32_t variant_good = answer.good;
      bool found = false;
      if ((held & kHoldsNonDigit) != 0) {
        if (answer.kind == TokenCountCache::kAbsent) {
          if (TokenDatabase::HasNoOtherVariant(t, star_or_size)) {
            found = false;
          } else if (star == std::string::npos) {
            found = database.FindUntaggedVariants(t, key(), steps.alike, variant_spam, variant_good,
                                                  true);
          } else {
            found = database.FindTokenVariants(t, key(), star_or_size, false, true, steps.alike,
                                               variant_spam, variant_good, true);
          }
          cache.StoreVariant(steps.texts[i], found, variant_spam, variant_good);
        } else {
          // An earlier message searched already, against the same sets.
          found = answer.kind == TokenCountCache::kVariant;
        }
      }
      if (found) {
        s = steps.odds.Probability(variant_spam, variant_good);
      } else {
        s = TokenDatabase::UnknownTokenScore(t, o, steps.new_tokens, input.pgp_found,
                                             input.log_new_tokens);
      }
    } else {
      s = database.GetHeldTokenScore(t, key(), o, steps.new_tokens, input.pgp_found,
                                     input.log_new_tokens, absent);
    }
    unknown = pass.new_tokens.size() > new_before;
  }
  // After the star, or 0 when there is none (npos + 1 wraps round to 0), without a branch.
  const std::size_t word_start = star + 1;
  const std::string_view w(t.data() + word_start, t.size() - word_start);

  [[maybe_unused]] const double unfolded = s;
  // One test: a good share of the tokens that come here do so to be folded.
  const bool url = (star == 3) & ((LoadTag(t.data()) & kTagMask3) == kTagUrl);
  const bool long_word = w.size() >= kMinFoldedWord;
  if (!kPlainNew && (FoldingWouldChange(held) & steps.fold_check & !wide & !url & long_word)) {
    const std::size_t star_or_size = star == std::string::npos ? t.size() : star;
    CheckFoldedToken(database, cache, o, steps.logs, steps.odds, t, star_or_size, steps.alike, s,
                     pass, lines);
  }
  if (!kPlainNew && !steps.obfuscated_word &&
      (((held & kHoldsApostrophe) != 0) | MayBeObfuscatedDrugName(w))) {
    // The word lies at the token's end: a token of up to sixteen bytes without two apostrophes
    // in a row, told at once, spares the word its search.
    const bool doubled = (held & kHoldsApostrophe) != 0 &&
                         MayHoldDoubledApostrophe(t.data(), t.size()) &&
                         w.find("''") != std::string_view::npos;
    CheckObfuscatedWord(steps.logs, w, doubled, pass, lines);
    steps.obfuscated_word = pass.obfuscated_word;
    // Once a word was found disguised, no other is looked at.
    if (steps.obfuscated_word) {
      steps.apostrophes = 0;
      steps.hints = NoDrugNameHints();
    }
  }

  // Recipient and sender words are everywhere in good mail too; only spam-like ones tell.
  const std::uint32_t tag = LoadTag(t.data());
  const bool recipient = (star == 4) & ((tag == kTagTocc) | (tag == kTagFrom));
  steps.counted_tokens += !recipient;
  const bool dropped = recipient & steps.high_tocc_only & (s <= kNeutral);
  const bool twice = steps.multiple_weight & (entry.count > 2);
  // Written twice, counted once, twice or (dropped) not at all.
  const std::size_t entries = steps.entries;
  steps.scores[entries] = s;
  steps.scores[entries + 1] = s;
  // Whether a token is new is as unforeseeable as the token: listed without a branch.
  steps.unknown_entries[steps.unknown_count] = static_cast<std::uint32_t>(entries);
  steps.unknown_entries[steps.unknown_count + 1] = static_cast<std::uint32_t>(entries + 1);
  steps.unknown_count += (unknown & !dropped) ? (twice ? 2 : 1) : 0;
  if (!kPlainNew && steps.per_token && !dropped) {
    if (steps.log_debug) {
      AddLine(lines, "Score: " + Decimals(s, 3) + " for \"" + std::string(t) + "\"");
    }
    if (steps.explanation != nullptr) {
      const std::string_view counted = s != unfolded ? std::string_view(pass.folded) : t;
      // The counts of a token the sets do not hold as it is are found again by the search.
      ExplainToken(database, *steps.explanation, t, counted, absent && counted == t, answer.spam,
                   answer.good, s, unknown, twice);
    }
  }
  steps.entries = entries + (dropped ? 0 : twice ? 2 : 1);
}

// Whether the word of usual token i, which the usual tokens' loop left for its drug-name hints,
// has the letters near its ends of a name hinted (see MayBeObfuscatedDrugName). Out of line: a
// few tokens in a hundred.
[[gnu::noinline]] bool DrugNamesNearEnds(const TokenSteps& steps, std::size_t i) {
  std::string_view word = steps.tokens[i].token;
  // The loop took a tagged token's star from the bytes read at once.
  if ((steps.tokens.BytesAt(i) & kHoldsStar) != 0) {
    word.remove_prefix(steps.tokens.NearStarAt(i) + 1);
  }
  // Longer than a name hinted: four bytes at least.
  return drug_names::NamesNearEnds(HintedDrugNames(steps.hints, word), word) != 0;
}

// Whether token i is a number neither set holds that ScoreNewNumber scores: digits alone (no
// case, no marks, no tag, nothing to fold), so that its variant search has nothing to look up and
// its score is the start score whatever the number. About one token in forty, where the full
// steps cost several times what this does.
inline bool IsNewNumber(const TokenSteps& steps, std::size_t i) {
  const TokenCount& entry = steps.tokens[i];
  return steps.new_numbers && (steps.tokens.BytesAt(i) & kHoldsNonDigit) == 0 &&
         steps.answers[i].kind != TokenCountCache::kKnown && !entry.token.empty() &&
         !MayBeDrugName(steps.hints, entry.token);
}

// Whether token i is one the cache did not answer as known whose scoring is its variant search
// and score alone (ScoreToken<true>), when steps.plain_new allows any: no byte that sends a
// known token to the full steps (a wide-character mark, what the look-alike folding changes),
// no apostrophe nor a drug name's first and last letters while no word was found disguised. A
// tagged token's word is told by the star among the bytes read at once; a later star sends it
// the whole way.
inline bool IsPlainNewToken(const TokenSteps& steps, std::size_t i) {
  const TokenMap& tokens = steps.tokens;
  const unsigned held = tokens.BytesAt(i);
  if (steps.answers[i].kind == TokenCountCache::kKnown ||
      (steps.full_steps[held] | (held & steps.apostrophes)) != 0) {
    return false;
  }
  const std::string_view t = tokens[i].token;
  std::size_t word_start = 0;
  if ((held & kHoldsStar) != 0) {
    const std::size_t star = tokens.NearStarAt(i);
    if (star >= TokenMap::kPaddedText) return false;
    word_start = star + 1;
  }
  return !t.empty() && !MayBeDrugName(steps.hints, std::string_view(t.data() + word_start,
                                                                    t.size() - word_start));
}

// ScoreToken for a token that is neither usual nor a new number, the plain new ones by their
// steps alone. Out of line, as ScoreToken: the tests inline would cost the usual tokens' loop
// the registers it keeps its values in.
[[gnu::noinline]] void ScoreOtherToken(TokenSteps& steps, std::size_t i) {
  if (steps.plain_new && IsPlainNewToken(steps, i)) {
    ScoreToken<true>(steps, i);
  } else {
    ScoreToken<false>(steps, i);
  }
}

// The steps of ScoreToken for a number IsNewNumber picked: its entries, counted, never dropped,
// and listed as new when new tokens are counted.
inline void ScoreNewNumber(TokenSteps& steps, std::size_t i) {
  const TokenCount& entry = steps.tokens[i];
  const std::size_t entries = steps.entries;
  const std::size_t twice = steps.multiple_weight & (entry.count > 2);
  const double s = steps.new_number_score;
  steps.scores[entries] = s;
  steps.scores[entries + 1] = s;
  ++steps.counted_tokens;
  if (steps.new_tokens != nullptr) {
    steps.new_tokens->push_back(entry.token);
    steps.unknown_entries[steps.unknown_count] = static_cast<std::uint32_t>(entries);
    steps.unknown_entries[steps.unknown_count + 1] = static_cast<std::uint32_t>(entries + 1);
    steps.unknown_count += 1 + twice;
  }
  steps.entries = entries + 1 + twice;
}

// 1 when a token that occurs count times counts twice (more often than twice_above), else 0:
// worked out as a sign rather than compared, which the compiler would make a branch of, and
// whether a token counts twice is as unforeseeable as the token.
inline std::size_t TwiceOf(std::int32_t count, std::int32_t twice_above) {
  return static_cast<std::size_t>((std::int64_t{twice_above} - count) >> 63) & 1;
}

// What the usual tokens' loop reads of the steps that stays the same for the whole message,
// copied once into a value the other tokens' steps are never given: what they write cannot
// change it, so that the loop, entered again after each of them, reads it from where the
// compiler keeps it rather than copying it anew from the steps (about 5 instructions a time).
struct UsualTokensView {
  const TokenMap& tokens;
  std::size_t n;
  const TokenCount* entry_of;
  const TokenCountCache::Answer* answers;
  ProbabilityMemo& odds;
  double* scores;
  const std::uint8_t* full_steps;
  bool high_tocc_only;
  bool per_token;
  std::int32_t twice_above;
};

UsualTokensView UsualTokensViewOf(const TokenSteps& steps) {
  const TokenMap& tokens = steps.tokens;
  return UsualTokensView{tokens,          tokens.size(),    tokens.begin(),   steps.answers,
                         steps.odds,      steps.scores,     steps.full_steps, steps.high_tocc_only,
                         steps.per_token, steps.twice_above};
}

// Scores the usual tokens from token i on: known as they are, neither folded, checked for a
// disguised word nor logged. Their steps run in a loop that calls nothing, so that what it holds
// stays in registers; the first other token ends it, and its index is returned (the number of
// tokens when there is none).
[[gnu::always_inline]] inline std::size_t ScoreUsualTokens(TokenSteps& steps,
                                                           const UsualTokensView& view,
                                                           std::size_t i) {
  // Held here rather than in the steps, which the compiler would read again after every write
  // the loop makes. The switches are taken into masks of the byte flags that send a token to
  // the full steps, so that the loop holds them in two registers.
  const TokenMap& tokens = view.tokens;
  const std::size_t n = view.n;
  const TokenCount* const entry_of = view.entry_of;
  const TokenCountCache::Answer* const answers = view.answers;
  ProbabilityMemo& odds = view.odds;
  double* const scores = view.scores;
  const std::uint8_t* const full_steps = view.full_steps;
  const unsigned apostrophes = steps.apostrophes;
  const std::uint64_t* const hints = steps.hints;
  const bool high_tocc_only = view.high_tocc_only;
  const std::int32_t twice_above = view.twice_above;
  std::size_t entries = steps.entries;
  std::int64_t counted_tokens = steps.counted_tokens;
  if (view.per_token) return i;
  for (; i < n; ++i) {
    const TokenCount& entry = entry_of[i];
    const char* const text = entry.token.data();
    const std::size_t size = entry.token.size();
    const unsigned held = tokens.BytesAt(i);
    const TokenCountCache::Answer& answer = answers[i];
    if (answer.kind != TokenCountCache::kKnown || size == 0) break;
    if (full_steps[held] != 0) break;
    // Read only for a token with an apostrophe, a few in a hundred.
    if ((held & apostrophes) != 0 && MayHoldDoubledApostrophe(text, size)) break;
    // Whether the token counts twice is asked where it is used, so that it is held in no
    // register (nor spilled from one) across the steps before.
    if ((held & kHoldsStar) == 0) [[likely]] {
      // A word without a tag, most tokens: neither a recipient nor a sender word, so it counts
      // and is never dropped. Most words begin or end with no letter a drug name does.
      if (MayBeDrugName(hints, std::string_view(text, size)) && i != steps.ruled_out) {
        steps.hinted = i;
        break;
      }
      const double s = odds.Probability(answer);
      ++counted_tokens;
      // Written twice, counted once or twice, without a branch.
      scores[entries] = s;
      scores[entries + 1] = s;
      entries += std::size_t{1} + TwiceOf(entry.count, twice_above);
      continue;
    }
    // A star past the bytes read at once is found by the full steps.
    const std::size_t star = tokens.NearStarAt(i);
    if (star >= TokenMap::kPaddedText) break;
    const std::string_view w(text + star + 1, size - star - 1);
    if (MayBeDrugName(hints, w) && i != steps.ruled_out) {
      steps.hinted = i;
      break;
    }
    const double s = odds.Probability(answer);
    // Recipient and sender words are everywhere in good mail too; only spam-like ones tell.
    // Told without a branch, as the other tokens: four bytes of every text may be read.
    const std::uint32_t tag = LoadTag(text);
    const bool recipient = (star == 4) & ((tag == kTagTocc) | (tag == kTagFrom));
    counted_tokens += !recipient;
    const bool dropped = recipient & high_tocc_only & (s <= kNeutral);
    // Written twice, counted once, twice or (dropped) not at all, without a branch.
    scores[entries] = s;
    scores[entries + 1] = s;
    entries += (std::size_t{1} + TwiceOf(entry.count, twice_above)) & (std::size_t{0} - !dropped);
  }
  steps.entries = entries;
  steps.counted_tokens = counted_tokens;
  return i;
}

// The per-token scores, in the order the tokens first occurred, with the new tokens and the
// obfuscation marks found on the way.
void ScoreEachToken(TokenDatabase& database, const ScannerOptions& o, const LogFlags& logs,
                    const ScoringInput& input, bool count_new, TokenPass& pass,
                    std::string& lines) {
  // Every token is looked up as it is first: in the count cache, which answers most of them,
  // then the rest in the sets all at once, as the look-ups of a batch overlap in the memory
  // system where one by one each would wait for its own. What is found there is what the
  // variant search would find first (not so for wide characters, which it looks up in lower
  // case only); the rest goes through the full search, or takes the cache's answer of it.
  const TokenMap& tokens = *input.tokens;
  const std::size_t n = tokens.size();
  // Every element is written before it is read.
  ScoringRooms& rooms = ThreadScoringRooms();
  LookupRoom& room = rooms.lookups;
  room.Resize(n);
  TokenCountCache::Answer* const answers = room.answers.data();
  std::uint32_t* const looked = room.looked.data();
  // One hold of the token-set lock for the whole message: every token sees the same counts, and
  // a learning thread waits once instead of at every look-up.
  kel::MutexLock sets_lock(TokenDatabaseMutex());
  TokenCountCache* const count_cache = database.HeldCountCache();
  const TokenCountCache::View cache =
      count_cache != nullptr ? count_cache->Viewed() : TokenCountCache::View();
  const TokenCountCache::Text* const texts = room.texts.data();
  const std::size_t lookups = FindCachedAnswers(cache, tokens, room.texts.data(), answers, looked);
  // Each key's reads start as soon as it is known and run while the next keys are hashed.
  const TokenKeySteps& key_steps = TokenKeySteps::Get();
  static_assert(TokenMap::kTextReadAhead >= TokenKeySteps::kReadAhead);
  std::uint64_t* const keys = room.keys.data();
  std::uint64_t* const scrambled = room.scrambled.data();
  for (std::size_t j = 0; j < lookups; ++j) {
    keys[j] = key_steps.ReadableKey(tokens[looked[j]].token);
    scrambled[j] = database.PrefetchKey(keys[j]);
  }
  std::int32_t* const spam = room.spam.data();
  std::int32_t* const good = room.good.data();
  std::uint32_t* const place = room.place.data();
  database.LookupScrambledKeys(keys, scrambled, lookups, spam, good);
  for (std::size_t j = 0; j < lookups; ++j) {
    const std::size_t i = looked[j];
    place[i] = static_cast<std::uint32_t>(j);
    const TokenCountCache::Answer answer{
        spam[j], good[j],
        std::int64_t{spam[j]} + good[j] > 0 ? TokenCountCache::kKnown : TokenCountCache::kAbsent};
    answers[i] = answer;
    cache.Store(texts[i], answer);
  }
  ProbabilityMemo& odds = rooms.Memo();
  // The message counts as the sets hold them under the lock held here.
  odds.Use(KnownTokenOdds(database.GetSet(true).GetMessageCount(),
                          database.GetSet(false).GetMessageCount(), o));
  TokenSteps steps{database,
                   o,
                   logs,
                   input,
                   tokens,
                   cache,
                   key_steps,
                   odds,
                   count_new ? &pass.new_tokens : nullptr,
                   pass,
                   lines,
                   answers,
                   texts,
                   pass.scores.data(),
                   pass.unknown.data(),
                   o.m_polymorphictokensenabled,
                   !input.pgp_found && o.m_doublecheckwithoutaccents,
                   o.m_onlyallowhightocctokens,
                   logs.log_debug,
                   o.m_multipleweightenabled,
                   input.explanation,
                   logs.log_debug || input.explanation != nullptr,
                   looked,
                   keys,
                   place,
                   lookups};
  // Two apostrophes in a row send a word to the full steps while no word was found disguised yet
  // (ScoreToken drops the test then).
  steps.full_steps = FullStepsRowOf(steps.polymorphic, steps.fold_check);
  steps.apostrophes = kHoldsApostrophe;
  steps.hints = DrugNameHints();
  // Twice when the setting says so and the token occurs more than twice.
  steps.twice_above = o.m_multipleweightenabled ? 2 : std::numeric_limits<std::int32_t>::max();
  steps.new_number_score =
      TokenDatabase::UnknownTokenScore("0", o, nullptr, input.pgp_found, false);
  steps.new_numbers = !steps.per_token && !input.log_new_tokens;
  steps.alike = database.ScrambledAlike();
  steps.plain_new = steps.polymorphic && !steps.per_token;
  const UsualTokensView view = UsualTokensViewOf(steps);
  for (std::size_t i = ScoreUsualTokens(steps, view, 0); i < n;) {
    if (i == steps.hinted && !DrugNamesNearEnds(steps, i)) {
      // A usual token after all: the loop takes it without asking its hints again.
      steps.ruled_out = i;
      i = ScoreUsualTokens(steps, view, i);
      continue;
    }
    if (IsNewNumber(steps, i)) {
      ScoreNewNumber(steps, i);
    } else {
      ScoreOtherToken(steps, i);
    }
    i = ScoreUsualTokens(steps, view, i + 1);
  }
  pass.counted_tokens = steps.counted_tokens;
  pass.entries = steps.entries;
  pass.unknown_count = steps.unknown_count;
}

// Whether the message has more new tokens than the settings allow, by count and by share.
bool NewTokenThresholdExceeded(const ScannerOptions& o, const LogFlags& logs, const TokenPass& pass,
                               std::string& lines) {
  const std::size_t n = pass.new_tokens.size();
  const std::size_t total = pass.entries;
  // Every scored entry may have been a skipped header token: no entries, all of them new.
  const bool ratio_exceeded =
      total == 0 || static_cast<double>(n) / static_cast<double>(total) > o.m_newwordsminratio;
  if (static_cast<std::int64_t>(n) > o.m_newwordsminimum && ratio_exceeded) {
    if (logs.log_scoringvalues) {
      AddLine(lines, "Found " + std::to_string(n) + " new tokens in message (" +
                         std::to_string(total) + " total), threshold exceeded");
    }
    return true;
  }
  return false;
}

// The telling scores to combine, most telling first, into chosen (see telling_scores.h). The
// entries of unknown tokens first take the new-words amount when the threshold was exceeded.
void ChooseTellingScores(const ScannerOptions& o, TokenPass& pass, bool threshold_exceeded) {
  double* const scores = pass.scores.data();
  const std::size_t n = pass.entries;
  if (threshold_exceeded) {
    // The new-words amount, widened as the addition widens it.
    const double new_words_add = o.m_newwordsadd;
    for (std::size_t k = 0; k < pass.unknown_count; ++k) scores[pass.unknown[k]] += new_words_add;
  }
  std::vector<double>& chosen = pass.chosen;
  chosen.clear();
  if (o.m_interestingthresholdenabled) {
    struct Interest {
      double key;
      double score;
      std::size_t order;
    };
    const auto more_telling = [](const Interest& a, const Interest& b) {
      return a.key > b.key || (a.key == b.key && a.order < b.order);
    };
    std::vector<Interest> interest;
    interest.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      interest.push_back(Interest{std::fabs(kNeutral - scores[i]), scores[i], i});
    }
    std::sort(interest.begin(), interest.end(), more_telling);
    for (const Interest& e : interest) {
      if (!(e.key > o.m_interestingthreshold)) break;
      chosen.push_back(e.score);
    }
    return;
  }
  // A count from the settings, never below 0 (its row's rule).
  ChooseTelling(scores, n, static_cast<std::size_t>(o.m_interestingcount), pass.telling, chosen);
}

// The additions (and the PGP subtraction) that the message's traits make to the combined score.
double AddTraitScores(const ScannerOptions& o, const LogFlags& logs, const ScoringInput& input,
                      const TokenPass& pass, bool threshold_exceeded, double score,
                      std::string& lines) {
  // What an explanation records of each amount, in the order added.
  const auto explain = [&input](const char* check, double amount) {
    if (input.explanation != nullptr && amount != 0)
      input.explanation->additions.push_back(ScoreAddition{check, amount});
  };
  if (!input.ocr_pass && pass.counted_tokens < o.m_veryshortemail) {
    bool spam_types_only = true;
    if (input.attachment_types != nullptr) {
      for (const std::string& type : *input.attachment_types) {
        if (o.m_veryshortemailspamext.count(type) == 0) spam_types_only = false;
      }
    }
    if (spam_types_only) {
      if (logs.log_scoringvalues) AddLine(lines, "Very short email - most likely spam");
      score += o.m_veryshortemailadd;
      explain("Very short email - most likely spam", o.m_veryshortemailadd);
    }
  }
  if (threshold_exceeded) {
    score += o.m_newwordsadd;
    explain("Many new tokens in message, threshold exceeded", o.m_newwordsadd);
  }
  if (o.m_checkmessagedate && input.date > 0) {
    thread_local DayYear dated;
    thread_local DayYear today;
    const int years = dated.Of(input.date) - today.Of(kel::SystemTime());
    if (years > kMaxDateYears || years < -kMaxDateYears) {
      AddLine(lines, "Message Date seems very wrong");
      score += o.m_messagedateadd;
      explain("Message Date seems very wrong", o.m_messagedateadd);
    }
  }
  if (o.m_invisibilitydetection && input.invisible_text) {
    if (logs.log_scoringvalues) AddLine(lines, "Found hidden text - most likely spam");
    score += o.m_invisibilityadd;
    explain("Found hidden text - most likely spam", o.m_invisibilityadd);
  }
  if (pass.obfuscated_by_folding) {
    if (logs.log_scoringvalues) AddLine(lines, "Found obfuscated text");
    score += kFoldedTextAdd;
    explain("Found obfuscated text (look-alike characters)", kFoldedTextAdd);
  }
  if (pass.obfuscated_word) {
    if (logs.log_scoringvalues) AddLine(lines, "Found obfuscated text");
    score += kObfuscatedWordAdd;
    explain("Found obfuscated text (disguised word)", kObfuscatedWordAdd);
  }
  if (input.pgp_found) {
    score -= o.m_pgpsub;
    explain("PGP content found", -o.m_pgpsub);
  }
  return score;
}

}  // namespace

double ScoreTokenMap(TokenDatabase& database, const ScoringSettings& settings,
                     const ScoringInput& input, std::string& log_block) {
  const ScannerOptions& o = *settings.scanner;
  const LogFlags& logs = *settings.logs;
  // The lines are appended to the block as they come; it is trimmed at the end.
  std::string& lines = log_block;

  const bool count_new = !input.pgp_found && o.m_newwordscountenabled;
  TokenPass& pass = ThreadScoringRooms().pass;
  pass.Reset();
  // Room for every token counting twice.
  const std::size_t most_entries = 2 * input.tokens->size();
  if (pass.scores.size() < most_entries) {
    pass.scores.resize(most_entries);
    pass.unknown.resize(most_entries);
  }
  ScoreEachToken(database, o, logs, input, count_new, pass, lines);

  if (settings.max_lines > 0 && input.line_count > static_cast<std::uint64_t>(settings.max_lines)) {
    if (logs.log_miscellaneous) {
      AddLine(lines,
              "Bad MIME encoding found in a message with big attachment, or Maximum Lines count "
              "reached.");
      AddLine(lines, "Only partial message filtered, new words ignored.");
    }
    std::size_t kept = 0;
    std::size_t next_unknown = 0;
    for (std::size_t i = 0; i < pass.entries; ++i) {
      if (next_unknown < pass.unknown_count && pass.unknown[next_unknown] == i) {
        ++next_unknown;
        continue;
      }
      pass.scores[kept++] = pass.scores[i];
    }
    pass.unknown_count = 0;
    pass.entries = kept;
    pass.new_tokens.clear();
    if (input.explanation != nullptr) {
      for (ExplainedToken& token : input.explanation->scored) token.dropped = token.unknown;
    }
  }

  const bool threshold_exceeded = count_new && NewTokenThresholdExceeded(o, logs, pass, lines);
  ChooseTellingScores(o, pass, threshold_exceeded);
  double score = CombineProbabilities(pass.chosen.data(), pass.chosen.size());
  if (input.explanation != nullptr) {
    input.explanation->combined = score;
    input.explanation->combined_entries = pass.chosen.size();
    PickExplainedTokens(o, threshold_exceeded, *input.explanation);
  }
  score = AddTraitScores(o, logs, input, pass, threshold_exceeded, score, lines);

  // An amount that is not a number (a setting written so) leaves the score neutral rather than
  // undefined.
  if (std::isnan(score)) score = kNeutral;
  const double sum = score;
  if (score < kScoreFloor) score = 0.0;
  if (score > kScoreCeiling) score = kScoreCeiling;
  if (input.explanation != nullptr && score != sum) {
    input.explanation->clamped = true;
    input.explanation->unclamped = sum;
  }

  kel::Trim(log_block);
  return score;
}

double TokenScorer::ScoreTokens(const TokenMap& tokens, std::uint64_t line_count,
                                const std::set<std::string>& attachment_types, std::int64_t date,
                                bool pgp_found, bool invisible_text, bool log_new_tokens,
                                bool ocr_pass, std::string& log_block) {
  ScoringInput input;
  input.tokens = &tokens;
  input.line_count = line_count;
  input.attachment_types = &attachment_types;
  input.date = date;
  input.pgp_found = pgp_found;
  input.invisible_text = invisible_text;
  input.log_new_tokens = log_new_tokens;
  input.ocr_pass = ocr_pass;
  return ScoreLocally(ScoringSettings::Current(settings_), stores_, scoringLock_, input, log_block);
}

void PrepareScoringThread(TokenDatabase& database, const ScoringSettings& settings) {
  TokenDatabase::MakeKeyTables();
  // Room for a message of this many distinct tokens (a few hundred is usual) without a
  // reallocation; a larger one grows the room as it does on any thread.
  constexpr std::size_t kPreparedTokens = 1024;
  // Room for the new tokens of a message that holds many (most hold a few dozen).
  constexpr std::size_t kPreparedNewTokens = 256;
  // The memo's pairs of counts worked out ahead: each count below this, 1,024 pairs.
  constexpr std::int32_t kPreparedCounts = 32;
  ScoringRooms& rooms = ThreadScoringRooms();
  rooms.lookups.Resize(kPreparedTokens);
  if (rooms.pass.scores.size() < 2 * kPreparedTokens) {
    rooms.pass.scores.resize(2 * kPreparedTokens);
    rooms.pass.unknown.resize(2 * kPreparedTokens);
  }
  rooms.pass.new_tokens.reserve(kPreparedNewTokens);
  // The choice of the most telling among them, and the chosen.
  const auto take = static_cast<std::size_t>(std::max(0, settings.scanner->m_interestingcount));
  // Most messages hold a token seen only in good mail, whose score is the known tokens' floor:
  // the farthest from neutral a known token lies.
  PrepareTellingRoom(rooms.pass.telling, 2 * kPreparedTokens, take, kMinKnownProbability);
  rooms.pass.chosen.reserve(take);
  kel::MutexLock sets_lock(TokenDatabaseMutex());
  ProbabilityMemo& memo = rooms.Memo();
  memo.Use(KnownTokenOdds(database.GetMessageCount(true), database.GetMessageCount(false),
                          *settings.scanner));
  // Most tokens are rare: the pairs of small counts are the ones a first message meets most,
  // and each is worked out here once rather than there.
  for (std::int32_t spam = 0; spam < kPreparedCounts; ++spam) {
    for (std::int32_t good = 0; good < kPreparedCounts; ++good) memo.Probability(spam, good);
  }
}

void TokenScorer::PrepareThread() {
  // A client's tokens are scored by its controller.
  TokenDatabase* database = stores_.GetTokenDatabase();
  if (ClientMode || database == nullptr) return;
  const ScoringSettings settings = ScoringSettings::Current(settings_);
  kel::MutexLock lock(scoringLock_);
  PrepareScoringThread(*database, settings);
}

std::int64_t MessageDate(const Parser::Mailbox& message) {
  // Asked of the name's slot, as the table would answer, without hashing the name.
  const std::vector<std::string>* const found = message.FindHeader("date");
  if (found == nullptr || found->empty() || found->front().empty()) return 0;
  return kel::DateTime::ParseSeconds(found->front()).value_or(0);
}

double TokenScorer::ScoreText(int seq, Parser::Mailbox& message, const TokenMap& tokens,
                              const TextStats& stats, bool ocr_pass,
                              TokenScoreExplanation* explanation) {
  const std::int64_t date = MessageDate(message);
  const auto line_count = static_cast<std::uint64_t>(std::max(message.GetLineCount(), 0));

  ScoringInput input;
  input.tokens = &tokens;
  input.line_count = line_count;
  input.attachment_types = &message.GetAttachments();
  input.date = date;
  input.pgp_found = stats.pgpFound;
  input.invisible_text = stats.invisibleTextFound;
  input.ocr_pass = ocr_pass;
  input.explanation = explanation;
  std::string log_block;
  double score;
  if (ClientMode) {
    score = ControllerGetScore(input, log_block);
  } else {
    // One snapshot of the settings for the whole scoring.
    const ScoringSettings settings = ScoringSettings::Current(settings_);
    input.log_new_tokens = settings.logs->log_newwords;
    score = ScoreLocally(settings, stores_, scoringLock_, input, log_block);
  }

  if (stats.overlongLineFound) {
    if (!log_block.empty()) log_block += "\n";
    log_block += kLinePlaceholder;
    log_block +=
        " Ridiculously long decoded line (over 16k characters) skipped and scored as spam.";
    // Returned as it is, above 1.0 when the tokens already scored: the rules that follow clamp.
    score += kOverlongLineAdd;
    if (explanation != nullptr) {
      explanation->additions.push_back(ScoreAddition{
          "Ridiculously long decoded line (over 16k characters) skipped and scored as spam.",
          kOverlongLineAdd});
    }
  }
  if (!log_block.empty()) {
    kel::ReplaceAll(log_block, kLinePlaceholder, "* [" + std::to_string(seq) + "]");
    // What an output stream would write, without setting one up for a text that is whole.
    kel::WriteLine(log_block);
  }
  return score;
}
