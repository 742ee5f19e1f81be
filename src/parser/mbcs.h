// Charset decoders (byte string -> character codes) and interpreters (codes -> text in which every
// character beyond one byte is a self-contained token: two-letter charset code, 0xA4, lower-case
// hex code, 0xA4). Decoding stops at the first error; problems are notes of the owning reader.
// Nothing throws.
#pragma once
#include <cstddef>
#include <string>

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
