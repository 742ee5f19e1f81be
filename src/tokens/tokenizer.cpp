// The tokeniser and its word helpers (see tokenizer.h).
#include "tokens/tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/applied_settings.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "parser/abstract_mailbox.h"
#include "parser/byte_masks.h"
#include "parser/html_text_reader.h"
#include "store/list_database.h"
#include "tokens/token_bytes.h"
#include "tokens/token_database.h"

namespace {

// A subject of more than this many words whose words average fewer characters than the ratio
// below looks split into pieces to slip past word matching.
constexpr std::uint32_t kObfuscatedSubjectMinWords = 4;
constexpr float kObfuscatedSubjectMaxAverage = 3.5f;

// Font sizes too small to read: the text they style is hidden from the reader of the mail. Asked
// of the token as it is, in any case.
bool IsInvisibleSize(std::string_view token) {
  if (token.size() != 3) return false;
  // The three bytes lower-cased into one number, compared with each size at once.
  const auto lower = [token](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(kel::ToLowerChar(token[i])));
  };
  const std::uint32_t key = lower(0) | lower(1) << 8 | lower(2) << 16;
  constexpr auto kKey = [](std::string_view size) {
    return static_cast<std::uint32_t>(size[0]) | static_cast<std::uint32_t>(size[1]) << 8 |
           static_cast<std::uint32_t>(size[2]) << 16;
  };
  return key == kKey("1pt") || key == kKey("3px") || key == kKey("4px");
}

bool MayBeColourCode(std::string_view token) { return token.size() == 7 && token[0] == '#'; }

// Every near-white code IsLightColour knows begins "#e" or "#f" (in any case): the dark ones that
// text is mostly given need no lower-cased copy and no look-up. token is a MayBeColourCode.
bool MayBeLightColour(std::string_view token) {
  const char second = kel::ToLowerChar(token[1]);
  return second == 'e' || second == 'f';
}

// For each first byte, the sizes (bit n: n bytes) of a new token in which CheckNewToken may find
// something without a white list: a font size too small to read ("1pt", "3px", "4px"; no other
// byte lowers to their first ones) or a colour code ("#rrggbb").
constexpr std::array<std::uint64_t, 256> kNewTokenCheckSizes = [] {
  std::array<std::uint64_t, 256> sizes{};
  for (const char c : {'1', '3', '4'}) sizes[static_cast<unsigned char>(c)] |= 1u << 3;
  sizes['#'] |= 1u << 7;
  return sizes;
}();

// No sizes for any first byte: the table of a message read without its text statistics.
constexpr std::array<std::uint64_t, 256> kNoNewTokenChecks{};

// False when CheckNewToken finds nothing in the token but what it asks of a white list: two
// look-ups in kNewTokenCheckSizes (or kNoNewTokenChecks), no branch. Its first byte is read
// whatever its size (the tokens here are lent with some reach, kPaddedReach); a size past 63 may
// pass.
bool MayNeedNewTokenCheck(std::string_view token, const std::array<std::uint64_t, 256>& checks) {
  const std::uint64_t sizes = checks[static_cast<unsigned char>(*token.data())];
  return ((sizes >> (token.size() & 63)) & 1) != 0;
}

// TokenWhitelistForm, inline: asked of nearly every new word of a message when the token white
// list is on.
[[gnu::always_inline]] inline bool WhitelistForm(std::string_view token,
                                                 const ScannerOptions& options,
                                                 std::string_view& form) {
  form = token;
  if (!options.m_contextualtokentagsenabled) return true;
  constexpr std::size_t kSubjectPrefix = 5;  // "SUBJ*"
  // The first star, which every case asks about, found by a loop: a word is a few bytes, and a
  // tag's star stands within its first five.
  std::size_t star = 0;
  while (star < token.size() && token[star] != '*') ++star;
  const bool contextual = star < token.size();
  // "SUBJ" holds no star: the subject's tag is the one whose first star is its fifth byte.
  const bool subject = contextual && star == 4 && token.substr(0, 4) == "SUBJ";
  switch (options.m_tokenwhitematch) {
    case 1:
      return !contextual;
    case 2:
      if (!subject) return false;
      form = token.substr(kSubjectPrefix);
      return true;
    case 3:
      if (subject) {
        form = token.substr(kSubjectPrefix);
        return true;
      }
      return !contextual;
    default:
      if (contextual) form = token.substr(star + 1);
      return true;
  }
}

// Whether CheckNewToken may find the token on the white list: false when its form can equal no
// entry (filter), which tells nearly every word with one bit and no call. A token that
// CheckNewToken asks about in lower case (three bytes, a colour code) always goes there.
[[gnu::always_inline]] inline bool MayBeWhitelisted(std::string_view token,
                                                    const ScannerOptions& options,
                                                    const ListDatabase::TokenFilter& filter) {
  if (token.size() == 3 || MayBeColourCode(token)) return true;
  std::string_view form;
  return WhitelistForm(token, options, form) && filter.MayHold(form);
}

// The checks made once for each token the message has not had before (a scan only).
void CheckNewToken(std::string_view token, bool text_colour, const ScannerOptions& options,
                   ListDatabase* whitelist, TextStats& stats) {
  // A token that the invisibility test looks at is asked of the white list in lower case (the
  // map keeps the token as it was added); the lowered copy is made only where it is used.
  const bool lowered_form = options.m_invisibilitydetection && !stats.invisibleTextFound &&
                            (token.size() == 3 || MayBeColourCode(token));
  std::string lowered;
  if (lowered_form) {
    if (token.size() == 3) {
      if (IsInvisibleSize(token)) stats.invisibleTextFound = true;
    } else if (text_colour && MayBeLightColour(token)) {
      // A near-white colour given to text hides that text on the usual white page. Only a colour
      // the reader saw given to text counts: newsletters give table cells pale backgrounds
      // ("bgcolor", "background-color"), and those hide nothing. The pass reads on: the words
      // after the colour are still scored, so it cannot hide the rest of the message either.
      lowered = kel::ToLowerCopy(token);
      if (IsLightColour(lowered)) stats.invisibleTextFound = true;
    }
  }
  if (whitelist != nullptr && !stats.whitelistedTokenFound) {
    if (lowered_form && lowered.empty()) lowered = kel::ToLowerCopy(token);
    const std::string_view tested = lowered_form ? std::string_view(lowered) : token;
    std::string_view form;
    if (TokenWhitelistForm(tested, options, form)) {
      if (whitelist->IsWhitelistedToken(form)) {
        stats.whitelistedTokenFound = true;
        stats.whitelistedToken.assign(form);
      }
    }
  }
}

// A colour code the message had before (as a background, say) counts again where it colours
// text.
void CheckSeenTextColour(std::string_view token, const ScannerOptions& options, TextStats& stats) {
  if (options.m_invisibilitydetection && !stats.invisibleTextFound && MayBeColourCode(token) &&
      MayBeLightColour(token) && IsLightColour(kel::ToLowerCopy(token))) {
    stats.invisibleTextFound = true;
  }
}

// Lowers a lent word in place, as kel::ToLowerChar does each byte. A word of up to sixteen
// ASCII bytes, nearly every word, is lowered as one block: the reader lends kLentWordReach bytes
// from its start, and those past the word are written back as they were. Longer words and those
// with a byte above 0x7F (whose lowering is no fixed distance) go byte by byte.
[[gnu::always_inline]] inline void LowerWord(std::span<char> text) {
#ifdef __SSE2__
  constexpr std::size_t kBlock = 16;
  static_assert(kBlock <= kLentWordReach);
  if (text.size() <= kBlock) {
    auto* at = reinterpret_cast<__m128i*>(text.data());
    const __m128i v = _mm_loadu_si128(at);
    const __m128i in_word =
        _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                       _mm_set1_epi8(static_cast<char>(text.size())));
    // The bytes of the word above 0x7F: their sign bits.
    if (_mm_movemask_epi8(_mm_and_si128(v, in_word)) == 0) {
      const __m128i capitals =
          _mm_and_si128(Parser::byte_masks_detail::InRange(v, 'A', 'Z'), in_word);
      _mm_storeu_si128(at, _mm_add_epi8(v, _mm_and_si128(capitals, _mm_set1_epi8(0x20))));
      return;
    }
  }
#endif
  for (char& c : text) c = kel::ToLowerChar(c);
}

// A tagged token ("SUBJ*word") built in place: the tag and '*' stay at the front from one word
// to the next while the tag stays the same, and only the word is copied in.
class TaggedToken {
 public:
  // Inline: a call for each tagged word costs more than the bytes. kLentWordReach bytes from
  // the word's start may be read: a word of up to sixteen bytes is copied as sixteen, with no
  // branch on its size.
  [[gnu::always_inline]] std::string_view Make(std::string_view tag, std::string_view word) {
    const std::size_t prefix = tag.size() + 1;
    // Longer than the words the reader hands out.
    if (prefix + std::max(word.size(), kWordPiece) > kBytes) [[unlikely]]
      return MakeLong(tag, word);
    if (prefix != prefix_ || !HoldsTag(tag)) {
      std::memcpy(bytes_, tag.data(), tag.size());
      bytes_[tag.size()] = '*';
      prefix_ = prefix;
    }
    if (word.size() <= kWordPiece) [[likely]] {
      std::memcpy(bytes_ + prefix, word.data(), kWordPiece);
    } else {
      token_bytes_detail::CopyShort(bytes_ + prefix, word);
    }
    return {bytes_, prefix + word.size()};
  }

 private:
  static constexpr std::size_t kBytes = 128;

  std::string_view MakeLong(std::string_view tag, std::string_view word) {
    long_.assign(tag).append(1, '*').append(word);
    prefix_ = 0;
    return long_;
  }

  // Tags are a few bytes: compared in place as one number, without a call.
  bool HoldsTag(std::string_view tag) const {
    using token_bytes_detail::LoadShort;
    if (tag.size() <= 8) return LoadShort(bytes_, tag.size()) == LoadShort(tag.data(), tag.size());
    return std::string_view(bytes_, tag.size()) == tag;
  }

  static constexpr std::size_t kWordPiece = 16;
  static_assert(kWordPiece <= kLentWordReach);
  static_assert(kBytes >= TokenMap::kPaddedReach);  // every token made here may be read so
  char bytes_[kBytes] = {};
  std::size_t prefix_ = 0;  // bytes of the tag and '*' at the front of bytes_; 0: none
  std::string long_;
};

constexpr std::string_view kDrugNames[] = {"viagra", "vlagra", "v1agra", "cialis",  "clalis",
                                           "clal1s", "valium", "soma",   "propecia"};

}  // namespace

namespace drug_names {

const std::array<std::uint64_t, 256> kByteHints = [] {
  static_assert(std::size(kDrugNames) <= 16);
  std::array<std::uint64_t, 256> hints{};
  for (std::size_t n = 0; n < std::size(kDrugNames); ++n) {
    const std::string_view name = kDrugNames[n];
    std::uint64_t& first = hints[static_cast<unsigned char>(name.front())];
    const std::uint64_t shortest = first & kShortestMask;
    if (shortest == 0 || name.size() < shortest) first = (first & ~kShortestMask) | name.size();
    first |= std::uint64_t{1} << (kBeginsShift + n);
    hints[static_cast<unsigned char>(name.back())] |= std::uint64_t{1} << (kEndsShift + n);
  }
  return hints;
}();

const std::array<std::uint32_t, 256> kNearHints = [] {
  std::array<std::uint32_t, 256> hints{};
  for (std::size_t n = 0; n < std::size(kDrugNames); ++n) {
    const std::string_view name = kDrugNames[n];
    hints[static_cast<unsigned char>(name[1])] |= std::uint32_t{1} << n;
    hints[static_cast<unsigned char>(name[name.size() - 2])] |= std::uint32_t{1}
                                                                << (kNextToLastShift + n);
  }
  return hints;
}();

}  // namespace drug_names

TokenizerSettings TokenizerSettings::Current(const AppliedSettings& settings, ListDatabase* lists) {
  TokenizerSettings current;
  const std::shared_ptr<const SettingsSnapshot> snapshot = settings.Snapshot();
  current.scanner = {snapshot, &snapshot->scanner};
  current.log_debug = snapshot->logs.log_debug;
  current.learn_prefix = snapshot->tokenizer.learn_prefix;
  current.token_whitelist = lists;
  return current;
}

std::size_t TokenizeMessage(const TokenizerSettings& settings, int seq,
                            Parser::AbstractMailbox& message, TokenMap& tokens,
                            int& message_counter, TextStats* stats) {
  const ScannerOptions& options = *settings.scanner;
  HtmlTextReader reader(message);
  if (stats != nullptr) {
    stats->invisibleTextFound = false;
    stats->whitelistedTokenFound = false;
    stats->whitelistedToken.clear();
  }
  ListDatabase* whitelist =
      stats != nullptr && options.m_usetokenwhiteandblacklist ? settings.token_whitelist : nullptr;

  std::uint32_t subject_words = 0;
  std::uint32_t subject_chars = 0;
  // The reader lends each line's words, whose bytes are lowered in place.
  std::span<const HtmlTextReader::LentWord> words;
  TaggedToken tagged;
  // New tokens of the current message of a mailbox file, which a new message starts again (the
  // reader's count of messages changes). No bound is a bound no message reaches.
  const std::size_t max_new = settings.max_new_tokens_per_message != 0
                                  ? settings.max_new_tokens_per_message
                                  : ~std::size_t{0};
  int message_number = message.GetMessageCount();
  std::size_t dropped = 0;
  // The map refuses a new token itself once it holds the message's bound of new ones; the bound
  // counts from the entries it held when the message (of a mailbox file) began.
  const auto bound_from_here = [max_new](auto& map) {
    map.BoundEntries(map.size() + std::min(max_new, ~std::size_t{0} - map.size()));
  };
  // The loop is made for each setting of the two options that it asks about for every word, and
  // for a white list or none: they cannot change while the message is read, and the word's loop
  // then tests none of them.
  const auto read_words = [&](auto lower_case, auto contextual, auto listed_words) {
    // What every word reads or counts is held here for the loop: through the closure's
    // references it would be read again from memory after each look-up.
    TextStats* const word_stats = stats;
    // The checks are asked only where they may find something; without the statistics, none. A
    // white list is asked about a new token its filter lets through, until one is found.
    const std::array<std::uint64_t, 256>& new_checks =
        stats == nullptr ? kNoNewTokenChecks : kNewTokenCheckSizes;
    // The white list (listed_words: there is one to ask, which needs the statistics) is a third
    // setting the loop is made for: most scans have none, and their loop then asks nothing of it.
    ListDatabase* const word_list = listed_words ? whitelist : nullptr;
    const ListDatabase::TokenFilter listed =
        listed_words ? whitelist->TokenWhitelistFilter() : ListDatabase::TokenFilter();
    // A token of ASCII letters and stars is no size and no colour code: only a white list asks
    // about it.
    constexpr bool check_plain = listed_words;
    const bool check_colours = stats != nullptr;
    int last_message = message_number;
    std::size_t dropped_tokens = dropped;
    TokenMap::Filler filler(tokens);
    bound_from_here(filler);
    // The word's bytes, lowered in place where the case is not kept: a call per word costs more
    // than the bytes.
    const auto lower_word = [&](const HtmlTextReader::LentWord& word)
        __attribute__((always_inline)) {
      const std::span<char> text = word.Bytes();
      if constexpr (lower_case) LowerWord(text);
      return std::string_view(text.data(), text.size());
    };
    // A new token beyond the bound is left out: the map tells whether a token is new in the
    // look-up that adds it, so that a word it holds costs no look-up of its own. The word's
    // sixteen bytes from its start may be read (the reader lends it so, and a tagged token is
    // made in a buffer of more; one longer than the buffer is longer than sixteen).
    static_assert(TokenMap::kPaddedReach <= kLentWordReach);
    const auto add_token = [&](const HtmlTextReader::LentWord& word, std::string_view token)
        __attribute__((always_inline)) {
      const TokenMap::Added added = filler.Add(token);
      if (added == TokenMap::Added::kCounted) {
        if (word.TextColourValue() & check_colours)
          CheckSeenTextColour(token, options, *word_stats);
      } else if (added != TokenMap::Added::kNewPlain || check_plain) {
        if (added == TokenMap::Added::kRefused) [[unlikely]] {
          ++dropped_tokens;
          return;
        }
        // Most new tokens are no size, no colour code and not asked of a white list (and
        // without the statistics none is checked).
        if (MayNeedNewTokenCheck(token, new_checks) ||
            (listed_words && !word_stats->whitelistedTokenFound &&
             MayBeWhitelisted(token, options, listed)))
          CheckNewToken(token, word.TextColourValue(), options, word_list, *word_stats);
      }
    };
    while (reader.GetLineWords(words)) {
      // The line's tag and the count of messages hold for all of its words.
      const std::string& tag = reader.LineTag();
      const bool tagged_line = !tag.empty();
      const bool subject = std::string_view(tag) == "SUBJ";
      // The bound of new tokens starts again with each message of a mailbox file, from the
      // entries the map holds when its first line is read.
      if (reader.MessageCount() != last_message) [[unlikely]] {
        last_message = reader.MessageCount();
        bound_from_here(filler);
      }
      if (contextual && tagged_line) {
        // Every word of a tagged line is tagged: the lines of the body, most lines, are read by
        // the loop below, which asks no word about the line's tag.
        for (const HtmlTextReader::LentWord& word : words) {
          const std::string_view bare = lower_word(word);
          if (subject) {
            ++subject_words;
            subject_chars += static_cast<std::uint32_t>(bare.size());
          }
          add_token(word, tagged.Make(tag, bare));
        }
        continue;
      }
      for (const HtmlTextReader::LentWord& word : words) {
        const std::string_view bare = lower_word(word);
        std::string_view token = bare;
        if constexpr (contextual) {
          if (word.InsideLink()) token = tagged.Make("URL", bare);
        }
        add_token(word, token);
      }
    }
    message_number = last_message;
    dropped = dropped_tokens;
    filler.BoundEntries(~std::size_t{0});
  };
  using Yes = std::true_type;
  using No = std::false_type;
  const auto read_all = [&](auto lower_case, auto contextual) {
    if (whitelist != nullptr) {
      read_words(lower_case, contextual, Yes{});
    } else {
      read_words(lower_case, contextual, No{});
    }
  };
  if (options.m_keeptokencase) {
    if (options.m_contextualtokentagsenabled) {
      read_all(No{}, Yes{});
    } else {
      read_all(No{}, No{});
    }
  } else if (options.m_contextualtokentagsenabled) {
    read_all(Yes{}, Yes{});
  } else {
    read_all(Yes{}, No{});
  }

  if (stats != nullptr) {
    stats->htmlCommentCount = options.m_htmlcommentcountenabled ? reader.HtmlComments() : 0;
    stats->hiddenTextWords = options.m_htmlcommentcountenabled ? reader.HiddenWords() : 0;
    stats->longestUnpunctuatedRun =
        options.m_longtokensequencesenabled ? reader.LongestUnpunctuatedRun() : 0;
    stats->singleLetterWords =
        options.m_singlelettertokenscountenabled ? reader.OneLetterWords() : 0;
    stats->longestSingleLetterRun =
        options.m_singleletterseqenabled ? reader.LongestOneLetterRun() : 0;
    stats->wordCount = reader.BodyWords();
    stats->imageCount = options.m_checkabusivelinkedimages ? reader.Images() : 0;
    stats->linkedImageCount = options.m_checkabusivelinkedimages ? reader.LinkedImages() : 0;
    if (reader.SuspiciousTitle() || (reader.InvisibleStyle() && reader.WhiteBackground()) ||
        reader.TagOpeningsInsideTag() > 2) {
      stats->invisibleTextFound = true;
    }
    stats->pgpFound = options.m_pgptweak && reader.PgpBeginSeen() && reader.PgpEndSeen();
    if (stats->pgpFound && settings.log_debug) {
      kel::logline(static_cast<unsigned int>(seq))
          << "PGP found in message, skipping New Words check";
    }
    stats->obfuscatedSubject =
        subject_words > kObfuscatedSubjectMinWords &&
        static_cast<float>(subject_chars) / static_cast<float>(subject_words) <
            kObfuscatedSubjectMaxAverage;
    stats->overlongLineFound = reader.LongLineDropped();
  }

  // The learn prefix word in a subject (a training mail's marker) is never counted.
  tokens.Erase("SUBJ*" + settings.learn_prefix);
  message_counter += message.GetMessageCount();
  return dropped;
}

bool TokenWhitelistForm(std::string_view token, const ScannerOptions& options,
                        std::string_view& form) {
  return WhitelistForm(token, options, form);
}

bool AsciifyWouldChange(std::string_view token) { return FoldingWouldChange(TokenBytes(token)); }

bool AsciifyToken(std::string& token) {
  if (!AsciifyWouldChange(token)) return false;
  for (char& c : token) {
    const char folded = kLookAlikeFold[static_cast<unsigned char>(c)];
    if (folded != 0) c = folded;
  }
  return true;
}

bool FuzzyWordMatch(std::string_view word, std::string_view pattern) {
  if (word.size() <= pattern.size() || pattern.empty()) return false;
  if (word.front() != pattern.front() || word.back() != pattern.back()) return false;
  constexpr int kMaxInsertedInARow = 2;
  std::size_t i = 1;
  std::size_t skipped = 0;
  int mismatches = 0;
  while (i < pattern.size() && i + skipped < word.size()) {
    if (word[i + skipped] == pattern[i]) {
      mismatches = 0;
      ++i;
    } else {
      if (mismatches == kMaxInsertedInARow) return false;
      ++skipped;
      ++mismatches;
    }
  }
  // The whole pattern must have been walked, its last character being the word's last: a word
  // that only shares a start with the pattern ("vanilla" and "viagra") or runs on past it
  // ("somalia" and "soma") is no disguised form of it.
  return i == pattern.size() && i + skipped == word.size();
}

bool IsObfuscatedDrugName(std::string_view word) {
  // An ordinary Swedish word ("usual") that the tolerant match takes for a disguised name.
  if (word == "vanliga" || word.empty()) return false;
  // A name matches only a longer word with its first and its last letter: the hints of those two
  // letters leave the names worth the walk (seldom more than one), not all of them.
  using namespace drug_names;
  std::uint64_t names = (kByteHints[static_cast<unsigned char>(word.front())] >> kBeginsShift) &
                        (kByteHints[static_cast<unsigned char>(word.back())] >> kEndsShift) &
                        0xFFFF;
  for (; names != 0; names &= names - 1) {
    if (FuzzyWordMatch(word, kDrugNames[std::countr_zero(names)])) return true;
  }
  return false;
}
