// Token probability: the look-ups of a token and its variants in the two token sets, and the
// spam probability made from their counts (members of TokenDatabase, see token_database.h).
//
// The settings arrive in single precision. Every step is computed in double precision except the
// two steps of the rare-token blend, which are single precision like the settings they combine;
// the probabilities are what the stored sets mean, so each step is kept exactly as it is.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kel/log.h"
#include "kel/strings.h"
#include "tokens/token_database.h"

namespace {

// A chained token (several words) that neither set holds says nothing.
constexpr double kNeutralProbability = 0.5;
// An unknown token written with a bar where a letter belongs ("v|agra").
constexpr double kBarTokenProbability = 1.0;
constexpr char kWideCharMark = static_cast<char>(0xA4);
constexpr char kBrokenBar = static_cast<char>(0xA6);

// What a byte tells the shape rules of an unknown word; one walk over the token gathers them all.
constexpr std::uint8_t kDigit = 1;       // '0' to '9'
constexpr std::uint8_t kNumberMark = 2;  // a byte of a number: digits and "-()[]:"
constexpr std::uint8_t kVowel = 4;       // "aeiouy" in either case ("y" counts as a vowel only)
constexpr std::uint8_t kConsonant = 8;   // any other ASCII letter
constexpr std::uint8_t kBar = 16;        // '|' or the broken bar
constexpr std::uint8_t kStar = 32;       // a contextual tag's end
constexpr std::uint8_t kWide = 64;       // the wide-character mark
constexpr std::uint8_t kBlank = 128;     // ' ': a chain of words
constexpr std::array<std::uint8_t, 256> kShapeClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit | kNumberMark;
  for (const char c : std::string_view("-()[]:"))
    classes[static_cast<unsigned char>(c)] = kNumberMark;
  for (int c = 'a'; c <= 'z'; ++c) {
    const bool vowel =
        std::string_view("aeiouy").find(static_cast<char>(c)) != std::string_view::npos;
    classes[c] = vowel ? kVowel : kConsonant;
    classes[c - 'a' + 'A'] = classes[c];
  }
  classes['|'] = kBar;
  classes[static_cast<unsigned char>(kBrokenBar)] = kBar;
  classes['*'] = kStar;
  classes[static_cast<unsigned char>(kWideCharMark)] = kWide;
  classes[' '] = kBlank;
  return classes;
}();

// The classes of a token's bytes: those any byte has, those every byte has, and the number of
// wide-character marks.
struct ShapeClasses {
  std::uint8_t any = 0;
  std::uint8_t all = 0xFF;
  std::int64_t marks = 0;
};

// A byte's classes in the low eight bits and those it lacks in the next eight, so that one OR
// a byte gathers both what any byte has and what not every byte has.
constexpr std::array<std::uint16_t, 256> kShapeSeen = [] {
  std::array<std::uint16_t, 256> seen{};
  for (std::size_t c = 0; c < seen.size(); ++c) {
    const unsigned b = kShapeClass[c];
    seen[c] = static_cast<std::uint16_t>(b | (~b & 0xFFu) << 8);
  }
  return seen;
}();

ShapeClasses ClassesOf(std::string_view token) {
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  const std::size_t n = token.size();
  // Four bytes a step: the loop's own steps cost as much as a byte's. The bytes past the last
  // four are taken with the three before them, as the last four of the token: a byte seen twice
  // adds nothing.
  const auto four = [p](std::size_t at) -> unsigned {
    return kShapeSeen[p[at]] | kShapeSeen[p[at + 1]] | kShapeSeen[p[at + 2]] |
           kShapeSeen[p[at + 3]];
  };
  unsigned seen = 0;
  if (n >= 4) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) seen |= four(i);
    if (i < n) seen |= four(n - 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) seen |= kShapeSeen[p[i]];
  }
  ShapeClasses classes;
  classes.any = static_cast<std::uint8_t>(seen);
  classes.all = static_cast<std::uint8_t>(~(seen >> 8));
  // Marks are counted only in the few tokens that hold one.
  if ((classes.any & kWide) != 0)
    classes.marks = std::count(token.begin(), token.end(), kWideCharMark);
  return classes;
}

// The start score plus the penalties for the shape of an unknown word.
double ShapeScore(std::string_view token, const ShapeClasses& classes, double score,
                  const ScannerOptions& options) {
  // The setting is an unsigned count: a negative value written in the file never makes every
  // token very long.
  const std::int64_t very_long = static_cast<std::uint32_t>(options.m_verylongtoken);
  const std::int64_t marks = classes.marks;
  if (marks > 0) {
    // A wide character is written as a two-letter code, a mark, its hexadecimal code and a
    // mark; this estimates the number of characters. Signed: a token of marks alone would
    // otherwise wrap around to a huge length and be penalised as very long.
    const std::int64_t characters = (static_cast<std::int64_t>(token.size()) - 3 * marks) / 4;
    if (characters > very_long) score += options.m_verylongtokenadd;
    return score;
  }
  if ((classes.any & kStar) != 0) return score;
  // Numbers, phone numbers and the like carry no penalty.
  if ((classes.all & kNumberMark) != 0) return score;

  if (static_cast<std::int64_t>(token.size()) > very_long) score += options.m_verylongtokenadd;
  const bool vowel = (classes.any & kVowel) != 0;
  const bool consonant = (classes.any & kConsonant) != 0;
  const bool digit = (classes.any & kDigit) != 0;
  const bool letter = vowel || consonant;
  if (options.m_vowelsorconsonantsonlyadd > 0 && !(vowel && consonant) && !digit) {
    score += options.m_vowelsorconsonantsonlyadd;
  }
  if (options.m_letterdigitmixedadd > 0 && letter && digit) score += options.m_letterdigitmixedadd;
  if ((classes.any & kBar) != 0) score = kBarTokenProbability;
  return score;
}

// The log line of a new token, out of line: the scoring of every unknown token calls what holds
// it, and most scorings log nothing.
[[gnu::noinline, gnu::cold]] void LogNewToken(std::string_view token, double score) {
  kel::logline("Database") << "New Token (" << kel::Double(score, 2) << ") " << token;
}

// What UnknownTokenScore does with a new token when it logs it, keeps no list or its list has no
// room left, out of line: the steps that call out are kept apart from the usual ones.
[[gnu::noinline]] void NoteNewTokenAside(std::string_view token, double score,
                                         NewTokens* new_tokens, bool log_new_token) {
  if (log_new_token) LogNewToken(token, score);
  if (new_tokens != nullptr) new_tokens->push_back(token);
}

// Where the token's first "*" is; its size when it has none.
std::size_t StarOf(std::string_view token) {
  const void* hit = std::memchr(token.data(), '*', token.size());
  return hit == nullptr ? token.size() : static_cast<const char*>(hit) - token.data();
}

}  // namespace

bool TokenDatabase::LookupToken(std::string_view token, std::int32_t& spam, std::int32_t& good) {
  const std::uint64_t key = TokenKey(token);
  kel::MutexLock lock(TokenDatabaseMutex());
  spam = spam_.GetCountByKey(key);
  good = good_.GetCountByKey(key);
  return std::int64_t{spam} + good > 0;
}

void TokenDatabase::LookupKeys(const std::uint64_t* keys, std::size_t count, std::int32_t* spam,
                               std::int32_t* good, bool prefetched) {
  kel::MutexLock lock(TokenDatabaseMutex());
  CountKeys(keys, count, spam, good, prefetched);
}

void TokenDatabase::LookupScrambledKeys(const std::uint64_t* keys, const std::uint64_t* scrambled,
                                        std::size_t count, std::int32_t* spam, std::int32_t* good) {
  kel::MutexLock lock(TokenDatabaseMutex());
  // PrefetchKey scrambles with the Good set's key.
  if (spam_.Table().Key() == good_.Table().Key()) {
    TokenSet::GetCountsByScrambled(spam_, good_, scrambled, count, spam, good);
  } else {
    spam_.GetCountsByKey(keys, count, spam);
    good_.GetCountsByKey(keys, count, good);
  }
}

void TokenDatabase::CountKeys(const std::uint64_t* keys, std::size_t count, std::int32_t* spam,
                              std::int32_t* good, bool prefetched) const {
  // The reads of the next keys are started while earlier ones are looked up, so that many are on
  // their way at any time. A caller that has asked for them all already is not asked again; a
  // few keys are asked for all at once.
  constexpr std::size_t kAhead = 12;
  if (!prefetched && count > kAhead) {
    for (std::size_t i = 0; i < kAhead; ++i) PrefetchKey(keys[i]);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) PrefetchKey(keys[i + kAhead]);
      spam[i] = spam_.GetCountByKey(keys[i]);
      good[i] = good_.GetCountByKey(keys[i]);
    }
    return;
  }
  if (!prefetched) {
    for (std::size_t i = 0; i < count; ++i) PrefetchKey(keys[i]);
  }
  const TokenTable& spam_table = spam_.Table();
  const TokenTable& good_table = good_.Table();
  if (spam_table.Key() == good_table.Key()) {
    // Both sets place keys alike (Open gives them one key): each key is scrambled once. The
    // room is the thread's, kept for its next message.
    thread_local std::vector<std::uint64_t> scrambled;
    scrambled.resize(count);
    for (std::size_t i = 0; i < count; ++i) scrambled[i] = spam_table.Scramble(keys[i]);
    TokenSet::GetCountsByScrambled(spam_, good_, scrambled.data(), count, spam, good);
    return;
  }
  spam_.GetCountsByKey(keys, count, spam);
  good_.GetCountsByKey(keys, count, good);
}

bool TokenDatabase::LookupCaseVariants(std::string token, std::int32_t& spam, std::int32_t& good) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return FindCaseVariants(token, TokenKey(token), StarOf(token), false, ScrambledAlike(), spam,
                          good);
}

namespace {

// The marks a variant search strips from either end of a word.
bool IsStrippedMark(char c) { return c == '$' || c == '!'; }

char UpperChar(char c) {
  return static_cast<char>(kel::UpperCaseTable[static_cast<unsigned char>(c)]);
}

// Whether the token is a number after a tag that no case form changes ("URL*12345", star where
// its first "*" is): every case form of the token is the token, and every one of the number's
// is the number, so that a variant search of the token, known absent as it is, comes down to the
// number as it is. A mark the search strips in front of the tag makes it no such token.
bool IsTaggedNumber(std::string_view token, std::size_t star) {
  if (star + 1 >= token.size() || IsStrippedMark(token.front())) return false;
  // The number first: most tagged tokens hold a word, which its first byte tells.
  for (std::size_t i = star + 1; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
  }
  // The tag and its star keep their case in the upper-case form, the star in the lower-case one.
  for (std::size_t i = 0; i <= star; ++i) {
    if (UpperChar(token[i]) != token[i]) return false;
  }
  return kel::ToLowerChar(token[star]) == token[star];
}

// The keys of a text's upper-case, lower-case (all from lowered_from on) and capitalised (the
// lower-case form with the byte at first raised, when first < n) forms.
struct CaseFormKeys {
  std::uint64_t upper;
  std::uint64_t lower;
  std::uint64_t capital;
};

// The forms made and hashed one by one: for texts beyond the reach of the key's position tables.
CaseFormKeys HashCaseForms(std::string_view text, std::size_t lowered_from, std::size_t first) {
  const TokenKeySteps& steps = TokenKeySteps::Get();
  const std::size_t n = text.size();
  std::string room(text);
  for (char& c : room) c = UpperChar(c);
  CaseFormKeys keys;
  keys.upper = steps.Key(room);
  room.assign(text);
  for (std::size_t i = lowered_from; i < n; ++i) room[i] = kel::ToLowerChar(room[i]);
  keys.lower = steps.Key(room);
  keys.capital = keys.lower;
  if (first < n) {
    room[first] = UpperChar(room[first]);
    keys.capital = steps.Key(room);
  }
  return keys;
}

// The keys of the case forms in one walk over the text, without making the forms: a key is the
// sum of a term for each byte and its place (see TokenKeySteps), so each form's key sums the
// terms of its own bytes, and the capitalised form differs from the lower-case one in one term.
// A term depends on how far its byte stands from the end, which is the same in a tagged token
// and in its word alone: with peeled given, the word's terms (from first on, when first > 0)
// are summed apart as well, and the word's own keys are the sums on its own start.
CaseFormKeys CaseKeys(std::string_view text, std::size_t lowered_from, std::size_t first,
                      TokenDatabase::CaseForms* peeled = nullptr) {
  const std::size_t n = text.size();
  if (n > TokenKeySteps::kTableReach) return HashCaseForms(text, lowered_from, first);
  const TokenKeySteps& steps = TokenKeySteps::Get();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::uint64_t upper = steps.Start(n);
  std::uint64_t lower = upper;
  std::size_t i = 0;
  // The tag keeps its case in the lower-case forms.
  for (; i < lowered_from; ++i) {
    const std::uint64_t* const terms = steps.Terms(n - 1 - i);
    upper ^= terms[kel::UpperCaseTable[p[i]]];
    lower ^= terms[p[i]];
  }
  const bool peel = peeled != nullptr && first > 0 && first < n;
  if (peel) {
    // The "*" that ends the tag, in the lowered part.
    for (; i < first; ++i) {
      const std::uint64_t* const terms = steps.Terms(n - 1 - i);
      upper ^= terms[kel::UpperCaseTable[p[i]]];
      lower ^= terms[kel::LowerCaseTable[p[i]]];
    }
    std::uint64_t word = 0;
    std::uint64_t word_upper = 0;
    std::uint64_t word_lower = 0;
    bool star = false;
    for (; i < n; ++i) {
      const std::uint64_t* const terms = steps.Terms(n - 1 - i);
      word ^= terms[p[i]];
      word_upper ^= terms[kel::UpperCaseTable[p[i]]];
      word_lower ^= terms[kel::LowerCaseTable[p[i]]];
      star = star || p[i] == '*';
    }
    upper ^= word_upper;
    lower ^= word_lower;
    // A word with a tag of its own keeps that tag's case: its lower-case form is another sum.
    const std::uint64_t start = steps.Start(n - first);
    peeled->known = !star;
    peeled->key = start ^ word;
    peeled->upper = start ^ word_upper;
    peeled->lower = start ^ word_lower;
  } else {
    for (; i < n; ++i) {
      const std::uint64_t* const terms = steps.Terms(n - 1 - i);
      upper ^= terms[kel::UpperCaseTable[p[i]]];
      lower ^= terms[kel::LowerCaseTable[p[i]]];
    }
  }
  CaseFormKeys keys{upper, lower, lower};
  if (first < n) {
    // first lies in the lowered part: its byte in the lower-case form is the lowered one.
    const unsigned lowered = kel::LowerCaseTable[p[first]];
    const std::uint64_t* const terms = steps.Terms(n - 1 - first);
    const std::uint64_t raised = terms[lowered] ^ terms[kel::UpperCaseTable[lowered]];
    keys.capital ^= raised;
    // The word's capitalised form raises the same byte, its first.
    if (peel) peeled->capital = peeled->lower ^ raised;
  }
  return keys;
}

#ifdef __SSE2__
// The quick steps of CaseKeys for short plain texts. An ASCII letter's two cases differ in bit
// 0x20 alone, and a key is linear in each byte (see TokenKeySteps), so a form's key is the
// text's key plus the term of 0x20 at the place of each letter whose case it turns. The letters
// are found sixteen bytes at once and their places gathered into a mask; the terms of a mask's
// places come from two tables of all 256 masks of eight places.
constexpr std::size_t kQuickCaseText = TokenDatabase::kPaddedText;

// The terms of 0x20 at the places of the bits of a mask of sixteen places, bit b standing
// 15 - b places before a text's last byte.
class CaseTurns {
 public:
  static const CaseTurns& Get() {
    static const CaseTurns turns;
    return turns;
  }
  std::uint64_t Of(unsigned places) const { return far_[places & 0xFF] ^ near_[places >> 8]; }

 private:
  CaseTurns() {
    const TokenKeySteps& steps = TokenKeySteps::Get();
    for (unsigned m = 0; m < 256; ++m) {
      far_[m] = near_[m] = 0;
      for (unsigned k = 0; k < 8; ++k) {
        if ((m >> k & 1) == 0) continue;
        far_[m] ^= steps.Terms(15 - k)[0x20];
        near_[m] ^= steps.Terms(7 - k)[0x20];
      }
    }
  }
  std::uint64_t far_[256];   // bit k: 15 - k places before the last byte
  std::uint64_t near_[256];  // bit k: 7 - k places before the last byte
};

// CaseKeys with the text's key (TokenKey) known, in a few steps with no walk over the word, for
// a text of 1 to kQuickCaseText bytes of ASCII without "{" (which the upper-case table maps
// elsewhere) of which kQuickCaseText bytes from its start may be read; false for any other
// text, which CaseKeys takes. Inline in the case search: a call would cost a good share of
// what its steps do.
[[gnu::always_inline]] inline bool QuickCaseKeys(std::string_view text, std::uint64_t key,
                                                 std::size_t lowered_from, std::size_t first,
                                                 CaseFormKeys& keys,
                                                 TokenDatabase::CaseForms* peeled) {
  const std::size_t n = text.size();
  if (n - 1 >= kQuickCaseText) return false;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
  // Masks of sixteen places: the byte at index i is bit 16 - n + i, so that bit b stands 15 - b
  // places before the last byte; the bytes read past the end fall above bit 15.
  const unsigned shift = static_cast<unsigned>(kQuickCaseText - n);
  const auto placed = [shift](__m128i bytes) {
    return static_cast<unsigned>(_mm_movemask_epi8(bytes)) << shift & 0xFFFFu;
  };
  // Signed comparisons: bytes from 0x80 up are below every letter.
  const auto between = [&v](char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  if (placed(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_set1_epi8('{')))) != 0) return false;
  const unsigned small = placed(between('a', 'z'));
  const unsigned capitals = placed(between('A', 'Z'));
  const auto from = [shift](std::size_t i) { return 0xFFFFu << (shift + i) & 0xFFFFu; };
  const CaseTurns& turns = CaseTurns::Get();
  keys.upper = key ^ turns.Of(small);
  // The tag keeps its case in the lower-case forms.
  keys.lower = key ^ turns.Of(capitals & from(lowered_from));
  keys.capital = keys.lower;
  std::uint64_t raised = 0;
  if (first < n) {
    // first lies in the lowered part: in the lower-case form a letter there is small.
    raised = turns.Of((small | capitals) & (1u << (shift + first)));
    keys.capital ^= raised;
  }
  if (peeled != nullptr && first > 0 && first < n) {
    // The word's terms are the token's without those of the tag, which is short.
    const TokenKeySteps& steps = TokenKeySteps::Get();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::uint64_t word = key ^ steps.Start(n);
    for (std::size_t i = 0; i < first; ++i) word ^= steps.Terms(n - 1 - i)[p[i]];
    const unsigned in_word = from(first);
    peeled->known = (placed(_mm_cmpeq_epi8(v, _mm_set1_epi8('*'))) & in_word) == 0;
    peeled->key = steps.Start(n - first) ^ word;
    peeled->upper = peeled->key ^ turns.Of(small & in_word);
    peeled->lower = peeled->key ^ turns.Of(capitals & in_word);
    // The word's capitalised form raises the same byte, its first.
    peeled->capital = peeled->lower ^ raised;
  }
  return true;
}
#else
bool QuickCaseKeys(std::string_view, std::uint64_t, std::size_t, std::size_t, CaseFormKeys&,
                   TokenDatabase::CaseForms*) {
  return false;
}
#endif

}  // namespace

void TokenDatabase::MakeKeyTables() {
  TokenKeySteps::Get();
  CaseTurns::Get();
}

namespace {

// CaseKeysOf, inline in the case search, which runs for every token the sets do not hold.
[[gnu::always_inline]] inline TokenDatabase::CaseForms CaseKeysIn(
    std::string_view token, std::uint64_t key, std::size_t star, bool padded,
    TokenDatabase::CaseForms* peeled) {
  const std::size_t n = token.size();
  const std::size_t lowered_from = star == n ? 0 : star;
  const std::size_t first = star == n ? 0 : star + 1;
  CaseFormKeys forms;
  if (!padded || !QuickCaseKeys(token, key, lowered_from, first, forms, peeled)) {
    forms = CaseKeys(token, lowered_from, first, peeled);
  }
  return TokenDatabase::CaseForms{key, forms.upper, forms.lower, forms.capital, true};
}

}  // namespace

TokenDatabase::CaseForms TokenDatabase::CaseKeysOf(std::string_view token, std::uint64_t key,
                                                   std::size_t star, bool padded,
                                                   CaseForms* peeled) {
  return CaseKeysIn(token, key, star, padded, peeled);
}

bool TokenDatabase::FindCaseVariants(std::string_view token, std::uint64_t key, std::size_t star,
                                     bool as_is_absent, bool alike, std::int32_t& spam,
                                     std::int32_t& good, CaseForms* peeled, bool padded) const {
  if (token.empty()) return false;
  // The token itself, then its upper-case, lower-case (a tag keeps its case) and capitalised
  // forms; the search runs for every token the sets do not hold as it is.
  return FindCaseForms(CaseKeysIn(token, key, star, padded, peeled), as_is_absent, alike, spam,
                       good);
}

bool TokenDatabase::ScrambledAlike() const {
  return !spam_.LoadFailed() && !spam_.IsReadOnly() && !good_.LoadFailed() && !good_.IsReadOnly() &&
         spam_.Table().Key() == good_.Table().Key();
}

bool TokenDatabase::FindCaseForms(const CaseForms& forms, bool as_is_absent, bool alike,
                                  std::int32_t& spam, std::int32_t& good) const {
  const std::uint64_t key = forms.key;
  // A form with the key of an earlier one (spelled alike, or a rare hash collision) has the same
  // counts and is not looked up again; nor is the token itself when it is known to be absent.
  // Entry 0 of the counts stays 0 for it.
  std::uint64_t keys[5];
  int distinct = 1;
  const auto add = [&](std::uint64_t k) {
    keys[distinct] = k;
    return distinct++;
  };
  int source[4];
  source[0] = as_is_absent ? 0 : add(key);
  source[1] = forms.upper == key ? source[0] : add(forms.upper);
  source[2] = forms.lower == key           ? source[0]
              : forms.lower == forms.upper ? source[1]
                                           : add(forms.lower);
  source[3] = forms.capital == forms.lower   ? source[2]
              : forms.capital == key         ? source[0]
              : forms.capital == forms.upper ? source[1]
                                             : add(forms.capital);
  // Nothing to look up: every form is the token, known to be absent.
  if (distinct == 1) {
    spam = good = 0;
    return false;
  }
  // Both sets place keys alike (alike: Open gives them one key) and can be read: each key is
  // scrambled once for both. Nearly every form is one neither set holds, which their presence
  // filters tell without a walk, so no slot is asked for ahead.
  const TokenTable& spam_table = spam_.Table();
  const TokenTable& good_table = good_.Table();
  // The counts of each distinct key; held: any of them, as counts are never negative.
  std::int32_t spam_counts[5];
  std::int32_t good_counts[5];
  spam_counts[0] = good_counts[0] = 0;
  std::int32_t held = 0;
  // One loop for each way, so that the loop the search nearly always takes asks nothing else.
  if (alike) [[likely]] {
    for (int i = 1; i < distinct; ++i) {
      const std::uint64_t scrambled = spam_table.Scramble(keys[i]);
      spam_counts[i] = spam_table.FindScrambled(scrambled);
      good_counts[i] = good_table.FindScrambled(scrambled);
      held |= spam_counts[i] | good_counts[i];
    }
  } else {
    for (int i = 1; i < distinct; ++i) {
      spam_counts[i] = spam_.GetCountByKey(keys[i]);
      good_counts[i] = good_.GetCountByKey(keys[i]);
      held |= spam_counts[i] | good_counts[i];
    }
  }
  // Neither set holds any form, as for most tokens that come here: nothing to choose.
  if (held == 0) {
    spam = good = 0;
    return false;
  }
  const auto total = [&](int i) { return std::int64_t{spam_counts[i]} + good_counts[i]; };
  // The token as it is wins; else the largest total, lower case before upper case and the
  // capitalised form before either on equal totals. The winner is the distinct key the form
  // has: forms that share one share their counts.
  int winner = source[0];
  if (total(winner) <= 0) {
    winner = source[1];
    if (total(source[2]) >= total(winner)) winner = source[2];
    if (total(source[3]) >= total(winner)) winner = source[3];
  }
  spam = spam_counts[winner];
  good = good_counts[winner];
  return total(winner) > 0;
}

bool TokenDatabase::LookupTokenVariants(std::string token, std::int32_t& spam, std::int32_t& good) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return FindTokenVariants(token, TokenKey(token), StarOf(token), HasWideCharMark(token), false,
                           spam, good);
}

bool TokenDatabase::FindTokenVariants(std::string_view token, std::uint64_t key, std::size_t star,
                                      bool wide, bool as_is_absent, std::int32_t& spam,
                                      std::int32_t& good, bool padded) const {
  return FindTokenVariants(token, key, star, wide, as_is_absent, ScrambledAlike(), spam, good,
                           padded);
}

bool TokenDatabase::FindTokenVariants(std::string_view token, std::uint64_t key, std::size_t star,
                                      bool wide, bool as_is_absent, bool alike, std::int32_t& spam,
                                      std::int32_t& good, bool padded) const {
  if (token.empty()) return false;
  // Wide characters: their hexadecimal codes are compared in lower case and nothing else varies.
  if (wide) {
    const std::uint64_t lowered = TokenKey(kel::ToLowerCopy(token));
    spam = spam_.GetCountByKey(lowered);
    good = good_.GetCountByKey(lowered);
    return std::int64_t{spam} + good > 0;
  }
  if (as_is_absent && star < token.size() && IsTaggedNumber(token, star)) {
    const std::uint64_t number = TokenKeySteps::Get().Key(token.substr(star + 1));
    spam = spam_.GetCountByKey(number);
    good = good_.GetCountByKey(number);
    return std::int64_t{spam} + good > 0;
  }
  // The word after the tag is looked up on its own last: its keys are worked out in the same
  // walk as the token's.
  CaseForms peeled;
  if (FindCaseVariants(token, key, star, as_is_absent, alike, spam, good, &peeled, padded)) {
    return true;
  }
  // Fetched only when a variant below needs hashing: most tokens end the search here. The walks
  // below keep star in step with the text they look up rather than searching each text again.
  const auto key_of = [](std::string_view text) { return TokenKeySteps::Get().Key(text); };

  for (;;) {
    // The token is not empty here. Most words neither begin nor end with a mark, and a look at
    // both ends skips the searches for them.
    if (IsStrippedMark(token.front()) || IsStrippedMark(token.back())) {
      for (const char mark : {'$', '!'}) {
        if (!token.empty() && token.back() == mark) {
          std::string_view copy = token;
          while (!copy.empty() && copy.back() == mark) {
            copy.remove_suffix(1);
            const std::size_t copy_star = std::min(star, copy.size());
            // The copy starts where the token does: what may be read of one may be of the other.
            if (FindCaseVariants(copy, key_of(copy), copy_star, false, alike, spam, good, nullptr,
                                 padded)) {
              return true;
            }
          }
        }
      }
      for (const char mark : {'$', '!'}) {
        if (!token.empty() && token.front() == mark) {
          std::string_view copy = token;
          while (!copy.empty() && copy.front() == mark) {
            copy.remove_prefix(1);
            // The marks stripped come before any "*".
            const std::size_t copy_star = star - (token.size() - copy.size());
            if (FindCaseVariants(copy, key_of(copy), copy_star, false, alike, spam, good)) {
              return true;
            }
          }
        }
      }
    }
    // Peel the contextual tag; the next round strips "$" and "!" from the untagged word and
    // peels a second tag.
    if (star == token.size()) return false;
    token.remove_prefix(star + 1);
    // The word starts past the token's start: what may be read past its end is no longer known.
    padded = false;
    if (token.empty()) return false;
    if (peeled.known) {
      // The word holds no "*": the search after this one peels nothing more.
      peeled.known = false;
      star = token.size();
      if (FindCaseForms(peeled, false, alike, spam, good)) return true;
      continue;
    }
    star = StarOf(token);
    if (FindCaseVariants(token, key_of(token), star, false, alike, spam, good)) return true;
  }
}

bool TokenDatabase::FindUntaggedVariants(std::string_view token, std::uint64_t key, bool alike,
                                         std::int32_t& spam, std::int32_t& good,
                                         bool padded) const {
  if (token.empty()) return false;
  // Without a "$" or "!" at either end and without a tag to peel, nothing follows the case forms.
  if (IsStrippedMark(token.front()) || IsStrippedMark(token.back())) {
    return FindTokenVariants(token, key, token.size(), false, true, alike, spam, good, padded);
  }
  return FindCaseVariants(token, key, token.size(), true, alike, spam, good, nullptr, padded);
}

double TokenDatabase::KnownTokenScore(std::int32_t s, std::int32_t g,
                                      const ScannerOptions& options) {
  std::uint32_t spam_messages;
  std::uint32_t good_messages;
  {
    kel::MutexLock lock(TokenDatabaseMutex());
    spam_messages = spam_.GetMessageCount();
    good_messages = good_.GetMessageCount();
  }
  return TokenProbability(s, g, spam_messages, good_messages, options);
}

KnownTokenOdds::KnownTokenOdds(std::uint32_t spam_messages, std::uint32_t good_messages,
                               const ScannerOptions& options)
    : spamMessages_(spam_messages == 0 ? 1.0 : spam_messages),
      goodMessages_(good_messages == 0 ? 1.0 : good_messages),
      goodImportance_(static_cast<double>(options.m_goodimportance)),
      blend_(options.m_confidenceonrareenabled),
      confidence_(options.m_newwordconfidenceonrare),
      prior_(options.m_newwordconfidenceonrare * options.m_newwordinitialscore) {}

double TokenDatabase::TokenProbability(std::int32_t s, std::int32_t g, std::uint32_t spam_messages,
                                       std::uint32_t good_messages, const ScannerOptions& options) {
  return KnownTokenOdds(spam_messages, good_messages, options).Probability(s, g);
}

double TokenDatabase::GetTokenScore(std::string_view token, const ScannerOptions& options,
                                    NewTokens* new_tokens, bool suppress_penalties,
                                    bool log_new_token) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return GetHeldTokenScore(token, options, new_tokens, suppress_penalties, log_new_token, false);
}

double TokenDatabase::GetHeldTokenScore(std::string_view token, const ScannerOptions& options,
                                        NewTokens* new_tokens, bool suppress_penalties,
                                        bool log_new_token, bool as_is_absent) {
  return GetHeldTokenScore(token, TokenKey(token), options, new_tokens, suppress_penalties,
                           log_new_token, as_is_absent);
}

double TokenDatabase::GetHeldTokenScore(std::string_view token, std::uint64_t key,
                                        const ScannerOptions& options, NewTokens* new_tokens,
                                        bool suppress_penalties, bool log_new_token,
                                        bool as_is_absent) {
  if (token.empty()) return 0.0;
  std::int32_t s = 0;
  std::int32_t g = 0;
  bool known;
  if (options.m_polymorphictokensenabled) {
    known =
        FindTokenVariants(token, key, StarOf(token), HasWideCharMark(token), as_is_absent, s, g);
  } else if (as_is_absent) {
    known = false;
  } else {
    s = spam_.GetCountByKey(key);
    g = good_.GetCountByKey(key);
    known = std::int64_t{s} + g > 0;
  }
  if (known) {
    return TokenProbability(s, g, spam_.GetMessageCount(), good_.GetMessageCount(), options);
  }
  return UnknownTokenScore(token, options, new_tokens, suppress_penalties, log_new_token);
}

double TokenDatabase::UnknownTokenScore(std::string_view token, const ScannerOptions& options,
                                        NewTokens* new_tokens, bool suppress_penalties,
                                        bool log_new_token) {
  const ShapeClasses classes = ClassesOf(token);
  if ((classes.any & kBlank) != 0) return kNeutralProbability;
  double score = options.m_newwordinitialscore;
  if (!suppress_penalties) score = ShapeScore(token, classes, score, options);
  if (log_new_token || new_tokens == nullptr || new_tokens->size() == new_tokens->capacity())
      [[unlikely]] {
    NoteNewTokenAside(token, score, new_tokens, log_new_token);
    return score;
  }
  // The list has room: nothing here calls out, so the usual new token saves no registers.
  new_tokens->push_back(token);
  return score;
}
