// String escaping of the data syntax and the External Filter protocol.
#include "cgp/escape.h"

#include <cstring>

#include "kel/log.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace cgp {

// One pass of kDataEscapes gives the same result as replacing backslash, CR, LF, tab, quote and
// NUL in turn: no replacement inserts a byte that a later replacement would touch again.
std::string Escape(const std::string& text) { return kDataEscapes.Apply(text); }

namespace {

// Whether a byte may have an entry in kDataEscapes: all of them lie at or below CR, or are the
// quote or the backslash, which lets a block of bytes be checked with three comparisons.
constexpr bool MayBeEscaped(unsigned char c) { return c <= '\r' || c == '"' || c == '\\'; }
constexpr bool EscapesAreAmongTheChecked() {
  for (int c = 0; c < 256; ++c) {
    if (kDataEscapes.Find(static_cast<char>(c)) != nullptr &&
        !MayBeEscaped(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}
static_assert(EscapesAreAmongTheChecked());

constexpr bool NoEscapeLongerThanTheGrowth() {
  for (int c = 0; c < 256; ++c) {
    const char* escape = kDataEscapes.Find(static_cast<char>(c));
    if (escape != nullptr && std::char_traits<char>::length(escape) > kMaxEscapeGrowth)
      return false;
  }
  return true;
}
static_assert(NoEscapeLongerThanTheGrowth());

// Bytes whose size is counted at once when none of them may be escaped.
constexpr std::size_t kSizeBlock = 16;

#ifdef __SSE2__
// One bit for each byte of the block at bytes that may be escaped.
unsigned MayBeEscapedBits(const char* bytes) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8('\r')), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}
#endif

}  // namespace

std::size_t EscapedSize(std::string_view text) {
  // Answers are mostly plain text: a block none of whose bytes may be escaped keeps its size, and
  // only the other blocks are counted byte by byte.
#ifdef __SSE2__
  if (text.size() >= kSizeBlock) {
    std::size_t size = 0;
    std::size_t i = 0;
    for (; i + kSizeBlock <= text.size(); i += kSizeBlock) {
      const std::string_view block = text.substr(i, kSizeBlock);
      size += MayBeEscapedBits(block.data()) == 0 ? kSizeBlock : kDataEscapes.AppliedSize(block);
    }
    if (i == text.size()) return size;
    // The bytes left are the end of the block that ends with the text.
    const std::size_t left = text.size() - i;
    const bool plain =
        MayBeEscapedBits(text.data() + text.size() - kSizeBlock) >> (kSizeBlock - left) == 0;
    return size + (plain ? left : kDataEscapes.AppliedSize(text.substr(i)));
  }
#endif
  return kDataEscapes.AppliedSize(text);
}

void AppendEscaped(std::string& out, const std::string& text) {
#ifdef __SSE2__
  // Answer lines mostly hold no byte to escape: one whose blocks all say so is copied whole.
  if (text.size() >= kSizeBlock) {
    std::size_t i = 0;
    while (i + kSizeBlock <= text.size() && MayBeEscapedBits(text.data() + i) == 0) i += kSizeBlock;
    const std::size_t left = text.size() - i;
    if (left < kSizeBlock &&
        MayBeEscapedBits(text.data() + text.size() - kSizeBlock) >> (kSizeBlock - left) == 0) {
      out.append(text);
      return;
    }
  }
#endif
  kDataEscapes.AppendTo(out, text);
}

namespace {

// The size of text without a UTF-8 character cut off at its end.
std::size_t WholeCharacters(const std::string& text) {
  std::size_t lead = text.size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    const auto byte = static_cast<unsigned char>(text[--lead]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    if (byte < 0xC0) return text.size();
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return text.size() - lead < length ? lead : text.size();
  }
  return text.size();
}

}  // namespace

std::string EscapeToFit(const std::string& text, std::size_t room) {
  if (EscapedSize(text) <= room) return Escape(text);
  const std::size_t keep = room > kel::kLineCutMark.size() ? room - kel::kLineCutMark.size() : 0;
  std::string out;
  for (char c : text) {
    const char* replacement = kDataEscapes.Find(c);
    const std::size_t size = replacement == nullptr ? 1 : std::strlen(replacement);
    if (out.size() + size > keep) break;
    if (replacement == nullptr)
      out += c;
    else
      out += replacement;
  }
  // A character cut in the middle would leave a broken byte before the mark.
  out.resize(WholeCharacters(out));
  out += kel::kLineCutMark;
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (char c : text) {
    if (!pending) {
      if (c == '\\')
        pending = true;
      else
        out += c;
      continue;
    }
    pending = false;
    switch (c) {
      case '"':
        out += '"';
        break;
      case '0':
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case 'e':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += '\\';
        out += c;
        break;
    }
  }
  if (pending) out += '\\';
  return out;
}

namespace {
bool IsBareByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
}  // namespace

std::string Quote(const std::string& text) {
  std::string e = Escape(text);
  bool bare = !e.empty();
  for (char c : e) {
    if (!IsBareByte(c)) {
      bare = false;
      break;
    }
  }
  if (bare) return e;
  return "\"" + e + "\"";
}

}  // namespace cgp
