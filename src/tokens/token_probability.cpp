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
// The keys of the case forms of tokens up to this length come from the token's key; longer ones
// are hashed form by form.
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
  return FindCaseVariants(token, TokenKey(token), StarOf(token), false, spam, good);
}

namespace {

char UpperChar(char c) {
  return static_cast<char>(kel::UpperCaseTable[static_cast<unsigned char>(c)]);
}

// The case forms of a text differ from it mostly by bit 0x20 of a few letters, and a token key
// is linear over GF(2) in the bytes of a text of given length (see TokenKeySteps): flipping bit
// 0x20 of the byte m places before the last changes the key by a fixed value. This table holds
// those values, so that the keys of the forms come from the text's key without hashing each form.
class CaseFlipKeys {
 public:
  static constexpr std::size_t kReach = kShortToken;  // texts up to this length
  static constexpr unsigned kFlip = 0x20;

  static const CaseFlipKeys& Get() {
    static const CaseFlipKeys flips;
    return flips;
  }
  // What the case tables do to a byte: kUpperFlips, kLowerFlips (bit 0x20 flips), kOtherChange.
  static constexpr std::uint8_t kUpperFlips = 1;
  static constexpr std::uint8_t kLowerFlips = 2;
  static constexpr std::uint8_t kOtherChange = 4;

  // The change to the key when bit 0x20 of the byte m places before the last flips; m < kReach.
  const std::uint64_t* At(std::size_t m) const { return change_ + m; }
  std::uint8_t CaseOf(unsigned char c) const { return case_[c]; }

 private:
  CaseFlipKeys() {
    const auto flips = [](unsigned c, unsigned to, std::uint8_t flag) -> std::uint8_t {
      if (to == c) return 0;
      return (to ^ c) == kFlip ? flag : kOtherChange;
    };
    for (unsigned c = 0; c < 256; ++c) {
      case_[c] = flips(c, kel::UpperCaseTable[c], kUpperFlips) |
                 flips(c, kel::LowerCaseTable[c], kLowerFlips);
    }
    for (std::size_t m = 0; m < kReach; ++m) {
      std::string text(m + 1, '\0');
      text[0] = static_cast<char>(kFlip);
      change_[m] = TokenKey(text) ^ TokenKey(std::string(m + 1, '\0'));
    }
  }
  std::uint64_t change_[kReach];
  std::uint8_t case_[256];
};

// The keys of a text's upper-case, lower-case (all from lowered_from on) and capitalised (the
// lower-case form with the byte at first raised, when first < n) forms.
struct CaseFormKeys {
  std::uint64_t upper;
  std::uint64_t lower;
  std::uint64_t capital;
};

// The forms made and hashed one by one: for texts with bytes whose case changes otherwise than by
// bit 0x20, and for long texts.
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

// The keys of the case forms from the key of the text: one walk over its bytes.
CaseFormKeys CaseKeys(std::string_view text, std::uint64_t key, std::size_t lowered_from,
                      std::size_t first) {
  const std::size_t n = text.size();
  if (n > CaseFlipKeys::kReach) return HashCaseForms(text, lowered_from, first);
  const CaseFlipKeys& flips = CaseFlipKeys::Get();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::uint64_t* change = flips.At(n - 1);  // *(change - i): that of byte i
  CaseFormKeys keys{key, key, key};
  unsigned held = 0;
  // The tag's bytes are raised but never lowered.
  std::size_t i = 0;
  for (; i < lowered_from; ++i) {
    const unsigned k = flips.CaseOf(p[i]) & ~unsigned{CaseFlipKeys::kLowerFlips};
    held |= k;
    keys.upper ^= *(change - i) & (std::uint64_t{0} - (k & CaseFlipKeys::kUpperFlips));
  }
  for (; i < n; ++i) {
    const unsigned k = flips.CaseOf(p[i]);
    held |= k;
    const std::uint64_t flip = *(change - i);
    keys.upper ^= flip & (std::uint64_t{0} - (k & CaseFlipKeys::kUpperFlips));
    keys.lower ^= flip & (std::uint64_t{0} - ((k & CaseFlipKeys::kLowerFlips) >> 1));
  }
  if ((held & CaseFlipKeys::kOtherChange) != 0) return HashCaseForms(text, lowered_from, first);
  keys.capital = keys.lower;
  if (first < n) {
    const unsigned l = kel::LowerCaseTable[p[first]];
    const unsigned flip = kel::UpperCaseTable[l] ^ l;
    if (flip == CaseFlipKeys::kFlip) {
      keys.capital ^= *flips.At(n - 1 - first);
    } else if (flip != 0) {
      return HashCaseForms(text, lowered_from, first);
    }
  }
  return keys;
}

}  // namespace

bool TokenDatabase::FindCaseVariants(std::string_view token, std::uint64_t key, std::size_t star,
                                     bool as_is_absent, std::int32_t& spam,
                                     std::int32_t& good) const {
  if (token.empty()) return false;
  const std::size_t n = token.size();
  // The token itself, then its upper-case, lower-case (a tag keeps its case) and capitalised
  // forms. Their keys come from the token's key (see CaseFlipKeys); the search runs for every
  // token the sets do not hold as it is.
  const CaseFormKeys forms = CaseKeys(token, key, star == n ? 0 : star, star == n ? 0 : star + 1);
  // A form with the key of an earlier one (spelled alike, or a rare hash collision) has the same
  // counts and is not looked up again; nor is the token itself when it is known to be absent.
  constexpr int kAbsent = -1;
  std::uint64_t keys[4];
  int distinct = 0;
  const auto add = [&](std::uint64_t k) {
    keys[distinct] = k;
    return distinct++;
  };
  int source[4];
  source[0] = as_is_absent ? kAbsent : add(key);
  source[1] = forms.upper == key ? source[0] : add(forms.upper);
  source[2] = forms.lower == key           ? source[0]
              : forms.lower == forms.upper ? source[1]
                                           : add(forms.lower);
  source[3] = forms.capital == forms.lower   ? source[2]
              : forms.capital == key         ? source[0]
              : forms.capital == forms.upper ? source[1]
                                             : add(forms.capital);
  // Nothing to look up: every form is the token, known to be absent.
  if (distinct == 0) {
    spam = good = 0;
    return false;
  }
  std::int32_t spam_counts[4];
  std::int32_t good_counts[4];
  CountKeys(keys, static_cast<std::size_t>(distinct), spam_counts, good_counts, false);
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
  return FindTokenVariants(token, TokenKey(token), false, spam, good);
}

bool TokenDatabase::FindTokenVariants(std::string_view token, std::uint64_t key, bool as_is_absent,
                                      std::int32_t& spam, std::int32_t& good) const {
  if (token.empty()) return false;
  // Wide characters: their hexadecimal codes are compared in lower case and nothing else varies.
  if (HasWideCharMark(token)) {
    const std::uint64_t lowered = TokenKey(kel::ToLowerCopy(token));
    CountKeys(&lowered, 1, &spam, &good, false);
    return std::int64_t{spam} + good > 0;
  }
  // Where the token's first "*" is (its size when none): the walks below keep it in step with
  // the text they look up rather than searching each text again.
  std::size_t star = StarOf(token);
  if (FindCaseVariants(token, key, star, as_is_absent, spam, good)) return true;
  // Fetched only when a variant below needs hashing: most tokens end the search here.
  const auto key_of = [](std::string_view text) { return TokenKeySteps::Get().Key(text); };

  for (;;) {
    for (const char mark : {'$', '!'}) {
      if (!token.empty() && token.back() == mark) {
        std::string_view copy = token;
        while (!copy.empty() && copy.back() == mark) {
          copy.remove_suffix(1);
          const std::size_t copy_star = std::min(star, copy.size());
          if (FindCaseVariants(copy, key_of(copy), copy_star, false, spam, good)) return true;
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
          if (FindCaseVariants(copy, key_of(copy), copy_star, false, spam, good)) return true;
        }
      }
    }
    // Peel the contextual tag; the next round strips "$" and "!" from the untagged word and
    // peels a second tag.
    if (star == token.size()) return false;
    token.remove_prefix(star + 1);
    if (token.empty()) return false;
    star = StarOf(token);
    if (FindCaseVariants(token, key_of(token), star, false, spam, good)) return true;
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
    known = FindTokenVariants(token, key, as_is_absent, s, g);
  } else if (as_is_absent) {
    known = false;
  } else {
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
