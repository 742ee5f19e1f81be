// Untrusted text for a log line or a header value (kel/safe_text.h).
#include "kel/safe_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kel {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Per byte of a word, its top bit set when the byte is a control byte (TAB left out when
// keep_tab). A byte is zero where ((b & 0x7F) + 0x7F) | b | 0x7F lacks its top bit, and below
// 0x20 where it is under 0x80 and (b & 0x7F) + 0x60 is too; no sum carries into the next byte.
template <class Word>
Word ControlBits(Word word, bool keep_tab) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101);
  constexpr Word kLow = kOnes * 0x7F;
  constexpr Word kTop = kOnes * 0x80;
  const auto zero_bytes = [](Word w) {
    return static_cast<Word>(~(((w & kLow) + kLow) | w | kLow));
  };
  Word control = static_cast<Word>(~((word & kLow) + kOnes * 0x60) & ~word & kTop);
  if (keep_tab) control &= static_cast<Word>(~zero_bytes(word ^ (kOnes * '\t')));
  return control | zero_bytes(word ^ kLow);
}

// ControlBits of the first and the last bytes of the text as two words that may overlap.
template <class Word>
bool EndsHoldControlByte(const unsigned char* bytes, std::size_t size, bool keep_tab) {
  Word first;
  Word last;
  std::memcpy(&first, bytes, sizeof first);
  std::memcpy(&last, bytes + size - sizeof last, sizeof last);
  return (ControlBits(first, keep_tab) | ControlBits(last, keep_tab)) != 0;
}

// Whether the text holds a control byte, TAB left out when keep_tab. Most texts hold none and are
// read whole without a branch per byte: sixteen bytes at a time and the rest as the last sixteen,
// again over some; a shorter text as two words that may overlap, or its first, middle and last
// bytes.
bool HoldsControlByte(std::string_view text, bool keep_tab) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
#ifdef __SSE2__
  constexpr std::size_t kBlock = 16;
  if (size >= kBlock) {
    // The bytes up to 0x1F are the ones the unsigned minimum with 0x1F leaves as they are.
    const __m128i last_low = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i tab = _mm_set1_epi8('\t');
    const auto holds = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      __m128i counted =
          _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, last_low), v), _mm_cmpeq_epi8(v, del));
      if (keep_tab) counted = _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), counted);
      return _mm_movemask_epi8(counted) != 0;
    };
    std::size_t i = 0;
    for (; i + kBlock <= size; i += kBlock) {
      if (holds(i)) return true;
    }
    return i < size && holds(size - kBlock);
  }
#endif
  if (size >= 8) {
    // Without SSE2 a longer text too: eight bytes at a time, and the rest as two words.
    std::size_t i = 0;
    for (; i + 16 <= size; i += 8) {
      if (EndsHoldControlByte<std::uint64_t>(bytes + i, 8, keep_tab)) return true;
    }
    return EndsHoldControlByte<std::uint64_t>(bytes + i, size - i, keep_tab);
  }
  if (size >= 4) return EndsHoldControlByte<std::uint32_t>(bytes, size, keep_tab);
  if (size == 0) return false;
  const auto control = [keep_tab](unsigned char c) {
    return IsControl(c) && !(keep_tab && c == '\t');
  };
  return control(bytes[0]) || control(bytes[size / 2]) || control(bytes[size - 1]);
}

void AppendEntry(const ByteEscapes& table, char c, std::string& out) {
  if (const char* entry = table.Find(c))
    out += entry;
  else
    out += c;
}

}  // namespace

bool IsSafeAsIs(std::string_view text, const SafeTextForm& form) {
  return form.table == nullptr && (form.maxBytes == 0 || text.size() <= form.maxBytes) &&
         (form.maxWritten == 0 || text.size() <= form.maxWritten) &&
         (form.controls == ControlBytes::kKeep || !HoldsControlByte(text, form.keepTab));
}

std::string SafeText(const std::string& text, const SafeTextForm& form) {
  // Most texts (header values, names) need nothing done. They are returned as they are without
  // the byte-by-byte copies below.
  if (IsSafeAsIs(text, form)) return text;
  // The table, with the runs of line ends.
  std::string tabled;
  if (form.table == nullptr) {
    tabled = text;
  } else {
    tabled.reserve(text.size() + text.size() / 8 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (form.oneMarkPerLineEndRun && (text[i] == '\r' || text[i] == '\n')) {
        std::size_t end = i;
        bool lf = false;
        while (end < text.size() && (text[end] == '\r' || text[end] == '\n'))
          lf |= text[end++] == '\n';
        if (lf) {
          AppendEntry(*form.table, '\n', tabled);
        } else {
          for (std::size_t j = i; j < end; ++j) AppendEntry(*form.table, text[j], tabled);
        }
        i = end - 1;
        continue;
      }
      AppendEntry(*form.table, text[i], tabled);
    }
  }
  bool cut = false;
  if (form.maxBytes != 0 && tabled.size() > form.maxBytes) {
    tabled.resize(form.maxBytes);
    cut = true;
  }

  // The control bytes the table left.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(tabled.size() + 4);
  for (const char c : tabled) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsControl(byte) || (form.keepTab && c == '\t') || form.controls == ControlBytes::kKeep) {
      out += c;
    } else if (form.controls == ControlBytes::kHex) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  if (cut) out += kSafeTextCutMark;

  if (form.maxWritten != 0 && out.size() > form.maxWritten) {
    std::size_t end = form.maxWritten;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    out += kSafeTextCutMark;
  }
  return out;
}

}  // namespace kel
