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
// Tokens up to this length have their case forms made on the stack.
constexpr std::size_t kShortToken = 64;

// What a variant look-up found.
struct Found {
  std::int32_t spam = 0;
  std::int32_t good = 0;
  bool found = false;
  std::int64_t Total() const { return std::int64_t{spam} + good; }
};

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

ShapeClasses ClassesOf(std::string_view token) {
  ShapeClasses classes;
  for (const char c : token) {
    const std::uint8_t b = kShapeClass[static_cast<unsigned char>(c)];
    classes.any |= b;
    classes.all &= b;
    classes.marks += b >> 6 & 1;  // kWide
  }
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
  spam_.GetCountsByKey(keys, count, spam);
  good_.GetCountsByKey(keys, count, good);
}

bool TokenDatabase::LookupCaseVariants(std::string token, std::int32_t& spam, std::int32_t& good) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return FindCaseVariants(token, false, spam, good);
}

namespace {

// Equality of two byte runs of one length, for the short texts that tokens are: a few word
// loads (overlapping at the end) instead of a library call.
bool SameBytes(const char* a, const char* b, std::size_t n) {
  const auto word64 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto word32 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word64(a + i) != word64(b + i)) return false;
    }
    return word64(a + n - 8) == word64(b + n - 8);
  }
  if (n >= 4) return word32(a) == word32(b) && word32(a + n - 4) == word32(b + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

bool TokenDatabase::FindCaseVariants(std::string_view token, bool as_is_absent, std::int32_t& spam,
                                     std::int32_t& good) const {
  if (token.empty()) return false;
  const std::size_t n = token.size();
  const char* text = token.data();
  std::size_t star = 0;
  while (star < n && text[star] != '*') ++star;
  // The token itself, then its upper-case, lower-case (a tag keeps its case) and capitalised
  // forms, all of the token's length. They are made side by side in one room, on the stack for
  // all but the longest tokens: the search runs for every token the sets do not hold as it is.
  char stack_room[3 * kShortToken];
  std::string heap_room;
  char* room = stack_room;
  if (n > kShortToken) {
    heap_room.resize(3 * n);
    room = heap_room.data();
  }
  char* upper = room;
  char* lower = room + n;
  char* capital = room + 2 * n;
  const std::size_t lowered_from = star == n ? 0 : star;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    upper[i] = static_cast<char>(kel::UpperCaseTable[c]);
    const char l = i < lowered_from ? text[i] : static_cast<char>(kel::LowerCaseTable[c]);
    lower[i] = l;
    capital[i] = l;
  }
  const std::size_t first = star == n ? 0 : star + 1;
  if (first < n) {
    capital[first] =
        static_cast<char>(kel::UpperCaseTable[static_cast<unsigned char>(capital[first])]);
  }
  const char* forms[4] = {text, upper, lower, capital};
  // A form spelled like an earlier one has the same counts and is not looked up again; nor is
  // the token itself (or a form spelled like it) when it is known to be absent.
  constexpr int kAbsent = -1;
  const TokenKeySteps& key_steps = TokenKeySteps::Get();
  int source[4];
  std::uint64_t keys[4];
  std::size_t distinct = 0;
  for (int i = 0; i < 4; ++i) {
    int same = 0;
    while (same < i && !SameBytes(forms[same], forms[i], n)) ++same;
    if (same < i) {
      source[i] = source[same];
    } else if (i == 0 && as_is_absent) {
      source[i] = kAbsent;
    } else {
      source[i] = static_cast<int>(distinct);
      keys[distinct++] = key_steps.Key(std::string_view(forms[i], n));
    }
  }
  // Nothing to look up: every form is the token, known to be absent.
  if (distinct == 0) {
    spam = good = 0;
    return false;
  }
  std::int32_t spam_counts[4];
  std::int32_t good_counts[4];
  CountKeys(keys, distinct, spam_counts, good_counts, false);
  Found found[4];
  for (int i = 0; i < 4; ++i) {
    if (source[i] == kAbsent) continue;
    found[i].spam = spam_counts[source[i]];
    found[i].good = good_counts[source[i]];
    found[i].found = found[i].Total() > 0;
  }
  if (found[0].found) {
    spam = found[0].spam;
    good = found[0].good;
    return true;
  }
  const Found& a = found[1];
  const Found& b = found[2];
  const Found& c = found[3];
  Found winner = a;
  if (b.Total() >= winner.Total()) winner = b;
  if (c.Total() >= winner.Total()) winner = c;
  spam = winner.spam;
  good = winner.good;
  return winner.found;
}

bool TokenDatabase::LookupTokenVariants(std::string token, std::int32_t& spam, std::int32_t& good) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return FindTokenVariants(token, false, spam, good);
}

bool TokenDatabase::FindTokenVariants(std::string_view token, bool as_is_absent, std::int32_t& spam,
                                      std::int32_t& good) const {
  if (token.empty()) return false;
  // Wide characters: their hexadecimal codes are compared in lower case and nothing else varies.
  if (HasWideCharMark(token)) {
    const std::uint64_t key = TokenKey(kel::ToLowerCopy(token));
    CountKeys(&key, 1, &spam, &good, false);
    return std::int64_t{spam} + good > 0;
  }
  if (FindCaseVariants(token, as_is_absent, spam, good)) return true;

  for (;;) {
    for (const char mark : {'$', '!'}) {
      if (!token.empty() && token.back() == mark) {
        std::string_view copy = token;
        while (!copy.empty() && copy.back() == mark) {
          copy.remove_suffix(1);
          if (FindCaseVariants(copy, false, spam, good)) return true;
        }
      }
    }
    for (const char mark : {'$', '!'}) {
      if (!token.empty() && token.front() == mark) {
        std::string_view copy = token;
        while (!copy.empty() && copy.front() == mark) {
          copy.remove_prefix(1);
          if (FindCaseVariants(copy, false, spam, good)) return true;
        }
      }
    }
    // Peel the contextual tag; the next round strips "$" and "!" from the untagged word and
    // peels a second tag.
    const std::size_t star = token.find('*');
    if (star == std::string_view::npos) return false;
    token.remove_prefix(star + 1);
    if (token.empty()) return false;
    if (FindCaseVariants(token, false, spam, good)) return true;
  }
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
  if (token.empty()) return 0.0;
  std::int32_t s = 0;
  std::int32_t g = 0;
  bool known;
  if (options.m_polymorphictokensenabled) {
    known = FindTokenVariants(token, as_is_absent, s, g);
  } else if (as_is_absent) {
    known = false;
  } else {
    const std::uint64_t key = TokenKey(token);
    CountKeys(&key, 1, &s, &g, false);
    known = std::int64_t{s} + g > 0;
  }
  if (known) {
    return TokenProbability(s, g, spam_.GetMessageCount(), good_.GetMessageCount(), options);
  }

  const ShapeClasses classes = ClassesOf(token);
  if ((classes.any & kBlank) != 0) return kNeutralProbability;
  double score = options.m_newwordinitialscore;
  if (!suppress_penalties) score = ShapeScore(token, classes, score, options);
  if (log_new_token) {
    kel::logline("Database") << "New Token (" << kel::Double(score, 2) << ") " << token;
  }
  if (new_tokens != nullptr) new_tokens->push_back(token);
  return score;
}
