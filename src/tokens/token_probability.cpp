// Token probability: the look-ups of a token and its variants in the two token sets, and the
// spam probability made from their counts (members of TokenDatabase, see token_database.h).
//
// The settings arrive in single precision. Every step is computed in double precision except the
// two steps of the rare-token blend, which are single precision like the settings they combine;
// the probabilities are what the stored sets mean, so each step is kept exactly as it is.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "kel/log.h"
#include "kel/strings.h"
#include "tokens/token_database.h"

namespace {

// Bounds of the probability of a known token: no count ever makes a token certain.
constexpr double kMinKnownProbability = 0.01;
constexpr double kMaxKnownProbability = 0.99;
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

// The start score plus the penalties for the shape of an unknown word.
double ShapeScore(std::string_view token, double score, const ScannerOptions& options) {
  // The setting is an unsigned count: a negative value written in the file never makes every
  // token very long.
  const std::int64_t very_long = static_cast<std::uint32_t>(options.m_verylongtoken);
  const auto marks =
      static_cast<std::int64_t>(std::count(token.begin(), token.end(), kWideCharMark));
  if (marks > 0) {
    // A wide character is written as a two-letter code, a mark, its hexadecimal code and a
    // mark; this estimates the number of characters. Signed: a token of marks alone would
    // otherwise wrap around to a huge length and be penalised as very long.
    const std::int64_t characters = (static_cast<std::int64_t>(token.size()) - 3 * marks) / 4;
    if (characters > very_long) score += options.m_verylongtokenadd;
    return score;
  }
  if (IsContextualToken(token)) return score;
  // Numbers, phone numbers and the like carry no penalty.
  if (token.find_first_not_of("0123456789-()[]:") == std::string_view::npos) return score;

  if (static_cast<std::int64_t>(token.size()) > very_long) score += options.m_verylongtokenadd;
  bool vowel = false, consonant = false, digit = false, letter = false;
  for (const char c : token) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      // "y" counts as a vowel only.
      if (std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos) {
        vowel = true;
      } else {
        consonant = true;
      }
    }
  }
  if (options.m_vowelsorconsonantsonlyadd > 0 && !(vowel && consonant) && !digit) {
    score += options.m_vowelsorconsonantsonlyadd;
  }
  if (options.m_letterdigitmixedadd > 0 && letter && digit) score += options.m_letterdigitmixedadd;
  if (token.find('|') != std::string_view::npos ||
      token.find(kBrokenBar) != std::string_view::npos) {
    score = kBarTokenProbability;
  }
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
                               std::int32_t* good) {
  kel::MutexLock lock(TokenDatabaseMutex());
  CountKeys(keys, count, spam, good);
}

void TokenDatabase::CountKeys(const std::uint64_t* keys, std::size_t count, std::int32_t* spam,
                              std::int32_t* good) const {
  // The reads of the next keys are started while this one is looked up, so that many are on
  // their way at any time.
  constexpr std::size_t kAhead = 12;
  for (std::size_t i = 0; i < count && i < kAhead; ++i) {
    spam_.Prefetch(keys[i]);
    good_.Prefetch(keys[i]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      spam_.Prefetch(keys[i + kAhead]);
      good_.Prefetch(keys[i + kAhead]);
    }
    spam[i] = spam_.GetCountByKey(keys[i]);
    good[i] = good_.GetCountByKey(keys[i]);
  }
}

bool TokenDatabase::LookupCaseVariants(std::string token, std::int32_t& spam, std::int32_t& good) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return FindCaseVariants(token, false, spam, good);
}

bool TokenDatabase::FindCaseVariants(std::string_view token, bool as_is_absent, std::int32_t& spam,
                                     std::int32_t& good) const {
  if (token.empty()) return false;
  const std::size_t n = token.size();
  const std::size_t star = token.find('*');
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
  const std::size_t lowered_from = star == std::string_view::npos ? 0 : star;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(token[i]);
    upper[i] = static_cast<char>(kel::UpperCaseTable[c]);
    lower[i] = i < lowered_from ? token[i] : static_cast<char>(kel::LowerCaseTable[c]);
  }
  std::memcpy(capital, lower, n);
  const std::size_t first = star == std::string_view::npos ? 0 : star + 1;
  if (first < n) {
    capital[first] =
        static_cast<char>(kel::UpperCaseTable[static_cast<unsigned char>(capital[first])]);
  }
  const char* forms[4] = {token.data(), upper, lower, capital};
  // A form spelled like an earlier one has the same counts and is not looked up again; nor is
  // the token itself (or a form spelled like it) when it is known to be absent.
  constexpr int kAbsent = -1;
  int source[4];
  std::uint64_t keys[4];
  std::size_t distinct = 0;
  for (int i = 0; i < 4; ++i) {
    int same = 0;
    while (same < i && std::memcmp(forms[same], forms[i], n) != 0) ++same;
    if (same < i) {
      source[i] = source[same];
    } else if (i == 0 && as_is_absent) {
      source[i] = kAbsent;
    } else {
      source[i] = static_cast<int>(distinct);
      keys[distinct++] = TokenKey(std::string_view(forms[i], n));
    }
  }
  std::int32_t spam_counts[4];
  std::int32_t good_counts[4];
  CountKeys(keys, distinct, spam_counts, good_counts);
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
    CountKeys(&key, 1, &spam, &good);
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

double TokenDatabase::TokenProbability(std::int32_t s, std::int32_t g, std::uint32_t spam_messages,
                                       std::uint32_t good_messages, const ScannerOptions& options) {
  const double ns = spam_messages == 0 ? 1.0 : spam_messages;
  const double ng = good_messages == 0 ? 1.0 : good_messages;
  double ps = s / ns;
  double pg = static_cast<double>(options.m_goodimportance) * g / ng;
  if (ps > 1.0) ps = 1.0;
  if (pg > 1.0) pg = 1.0;
  // Neither frequency counts (a token seen only in good mail while good mail has no weight): the
  // ratio would be 0/0, so the token is neutral.
  double p = pg + ps > 0 ? ps / (pg + ps) : kNeutralProbability;
  if (options.m_confidenceonrareenabled) {
    const std::int32_t n = std::max(s, 0) + std::max(g, 0);
    const float d = static_cast<float>(n) + options.m_newwordconfidenceonrare;
    if (d > 0) {
      const float prior = options.m_newwordconfidenceonrare * options.m_newwordinitialscore;
      p = (static_cast<double>(prior) + n * p) / d;
    }
  }
  if (p > kMaxKnownProbability) p = kMaxKnownProbability;
  if (p < kMinKnownProbability) p = kMinKnownProbability;
  return p;
}

double TokenDatabase::GetTokenScore(std::string_view token, const ScannerOptions& options,
                                    NewTokens* new_tokens, bool suppress_penalties,
                                    bool log_new_token) {
  return ScoreToken(token, options, new_tokens, suppress_penalties, log_new_token, false);
}

double TokenDatabase::GetUnfoundTokenScore(std::string_view token, const ScannerOptions& options,
                                           NewTokens* new_tokens, bool suppress_penalties,
                                           bool log_new_token) {
  return ScoreToken(token, options, new_tokens, suppress_penalties, log_new_token, true);
}

double TokenDatabase::ScoreToken(std::string_view token, const ScannerOptions& options,
                                 NewTokens* new_tokens, bool suppress_penalties, bool log_new_token,
                                 bool as_is_absent) {
  if (token.empty()) return 0.0;
  std::int32_t s = 0;
  std::int32_t g = 0;
  bool known;
  std::uint32_t spam_messages;
  std::uint32_t good_messages;
  {
    // One hold for the whole search and the message counts that go with what it found.
    kel::MutexLock lock(TokenDatabaseMutex());
    if (options.m_polymorphictokensenabled) {
      known = FindTokenVariants(token, as_is_absent, s, g);
    } else if (as_is_absent) {
      known = false;
    } else {
      const std::uint64_t key = TokenKey(token);
      CountKeys(&key, 1, &s, &g);
      known = std::int64_t{s} + g > 0;
    }
    spam_messages = spam_.GetMessageCount();
    good_messages = good_.GetMessageCount();
  }
  if (known) return TokenProbability(s, g, spam_messages, good_messages, options);

  if (token.find(' ') != std::string_view::npos) return kNeutralProbability;
  double score = options.m_newwordinitialscore;
  if (!suppress_penalties) score = ShapeScore(token, score, options);
  if (log_new_token) {
    kel::logline("Database") << "New Token (" << kel::Double(score, 2) << ") " << token;
  }
  if (new_tokens != nullptr) new_tokens->push_back(token);
  return score;
}
