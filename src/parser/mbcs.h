// Charset decoders (byte string -> character codes) and interpreters (codes -> text in which every
// character beyond one byte is a self-contained token: two-letter charset code, 0xA4, lower-case
// hex code, 0xA4). Decoding stops at the first error; problems are notes of the owning reader.
// Nothing throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kel/mutex.h"
#include "parser/abstract_mailbox.h"

namespace Decoder::MBCS {

class Interface : private kel::noncopyable {
 public:
  explicit Interface(Parser::AbstractMailbox& owner) : owner_(owner) {}
  virtual void SkipRest() { position_ = text_->size(); }
  virtual ~Interface() = default;
  virtual std::string Name() const = 0;
  // The text is referenced, not copied: the caller keeps it alive while decoding.
  virtual void Init(const std::string& text) {
    text_ = &text;
    position_ = 0;
  }
  virtual void NoOperation() {}
  // A character code, or -1 at the end or after an error.
  virtual int NextCodePoint() = 0;
  virtual int NextByte() {
    if (position_ >= text_->size()) return -1;
    return static_cast<unsigned char>((*text_)[position_++]);
  }
  // True when every byte below 0x80 decodes to itself, so runs of them can be copied.
  virtual bool PassesAscii() const { return false; }
  // Appends the run of bytes below 0x80 at the position to out and moves past it.
  void CopyAscii(std::string& out) {
    const std::size_t start = position_;
    const std::size_t size = text_->size();
    while (position_ < size && static_cast<unsigned char>((*text_)[position_]) < 0x80) ++position_;
    out.append(*text_, start, position_ - start);
  }

 protected:
  void Note(const std::string& text) { owner_.AddNote(text); }

  const std::string* text_ = &kEmpty;
  std::size_t position_ = 0;
  Parser::AbstractMailbox& owner_;

 private:
  static inline const std::string kEmpty;
};

class EUC : public Interface {
 public:
  using Interface::Interface;
  std::string Name() const override { return "EU"; }
  bool PassesAscii() const override { return true; }
  int NextCodePoint() override;
};

class Big5 : public Interface {
 public:
  using Interface::Interface;
  std::string Name() const override { return "B5"; }
  bool PassesAscii() const override { return true; }
  int NextCodePoint() override;
};

class SJis : public Interface {
 public:
  using Interface::Interface;
  std::string Name() const override { return "SJ"; }
  int NextCodePoint() override;
};

class Unicode : public Interface {
 public:
  using Interface::Interface;
  std::string Name() const override { return "UN"; }
};

class UTF8 : public Unicode {
 public:
  using Unicode::Unicode;
  std::string Name() const override { return "U8"; }
  bool PassesAscii() const override { return true; }
  int NextCodePoint() override;
};

class UTF16 : public Unicode {
 public:
  explicit UTF16(Parser::AbstractMailbox& owner, bool bigEndian = true)
      : Unicode(owner), bigEndian_(bigEndian) {}
  std::string Name() const override { return "U6"; }
  int NextCodePoint() override;

 private:
  int NextUnit();
  bool bigEndian_;
};

}  // namespace Decoder::MBCS

namespace Interpreter::MBCS {

// Whether the text holds only ASCII bytes. Every decoded line of a part with a charset is asked,
// inline in the reader's loop. The bytes are or-ed together in loads that stay within the text,
// the last ones overlapping those before: a short line is two loads and no loop, a longer one 32
// bytes a step.
inline bool IsAscii(const std::string& text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const auto load8 = [](const char* at) {
    std::uint64_t chunk;
    std::memcpy(&chunk, at, 8);
    return chunk;
  };
  const char* const p = text.data();
  const std::size_t size = text.size();
  if (size < 8) {
    if (size < 4) {
      unsigned seen = 0;
      for (std::size_t i = 0; i < size; ++i) seen |= static_cast<unsigned char>(p[i]);
      return (seen & 0x80) == 0;
    }
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + size - 4, 4);
    return ((head | tail) & 0x80808080U) == 0;
  }
#ifdef __SSE2__
  if (size >= 16) {
    auto load = [](const char* at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    // The last 16 (or 32) bytes, and every whole step of 32 before them.
    __m128i seen = _mm_or_si128(load(p), load(p + size - 16));
    if (size > 32) {
      seen = _mm_or_si128(seen, load(p + size - 32));
      for (std::size_t at = 16; at + 32 < size; at += 32)
        seen = _mm_or_si128(seen, _mm_or_si128(load(p + at), load(p + at + 16)));
    }
    return _mm_movemask_epi8(seen) == 0;
  }
  return ((load8(p) | load8(p + size - 8)) & kHighBits) == 0;
#else
  std::uint64_t seen = load8(p + size - 8);
  for (std::size_t at = 0; at + 8 < size; at += 8) seen |= load8(p + at);
  return (seen & kHighBits) == 0;
#endif
}

class Interface : private kel::noncopyable {
 public:
  explicit Interface(Decoder::MBCS::Interface& decoder) : decoder_(decoder) {}
  virtual ~Interface() = default;
  virtual void Init(const std::string& text) { decoder_.Init(text); }
  virtual std::string Name() const = 0;
  // One byte for codes up to 254, a token for higher codes, empty at the end.
  virtual std::string NextToken();
  virtual std::string InterpretAll(const std::string& text);
  // text = InterpretAll(text), without a copy when the text cannot change (plain ASCII in a
  // charset whose ASCII bytes stand for themselves).
  void InterpretInPlace(std::string& text);
  // Whether plain ASCII stays as it is: a caller that knows its text is ASCII need not call.
  bool PassesAscii() const { return decoder_.PassesAscii(); }

 protected:
  Decoder::MBCS::Interface& decoder_;
};

#define TQ_INTERPRETER(Class, Code)                    \
  class Class : public Interface {                     \
   public:                                             \
    using Interface::Interface;                        \
    std::string Name() const override { return Code; } \
  };
TQ_INTERPRETER(GB2312, "GB")
TQ_INTERPRETER(Big5, "B5")
TQ_INTERPRETER(KR, "KR")
TQ_INTERPRETER(Unicode, "UN")
TQ_INTERPRETER(SJis, "SJ")
#undef TQ_INTERPRETER

}  // namespace Interpreter::MBCS
