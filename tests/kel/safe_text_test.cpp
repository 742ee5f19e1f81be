// Safe text: texts that need nothing done come back as they are, and every form still escapes,
// drops, keeps or cuts what it names.
#include "kel/safe_text.h"

#include <gtest/gtest.h>

#include <string>

#include "kel/byte_escapes.h"

namespace {

kel::SafeTextForm Form(kel::ControlBytes controls, bool keepTab = false, std::size_t maxBytes = 0,
                       std::size_t maxWritten = 0) {
  kel::SafeTextForm form;
  form.controls = controls;
  form.keepTab = keepTab;
  form.maxBytes = maxBytes;
  form.maxWritten = maxWritten;
  return form;
}

// A table of a few entries finds its bytes many at a time; one of many looks at each byte. Both
// must write what a byte-by-byte look-up writes, zero bytes inside the text included.
TEST(ByteEscapes, AppendToWritesEachByteAsItsEntry) {
  static constexpr kel::ByteEscapes kFew{
      {'\\', "\\\\"}, {'\r', ""}, {'\n', "\\e"}, {'"', "\\\""}, {'\0', "\\0"}};
  static constexpr kel::ByteEscapes kFewWithoutZero{{'a', "A"}, {'\xFF', "<ff>"}};
  static constexpr kel::ByteEscapes kMany{
      {'\x01', "1"}, {'\x02', "2"}, {'\x03', "3"}, {'\x04', "4"}, {'\x05', "5"}, {'\x06', "6"},
      {'\x07', "7"}, {'\x08', "8"}, {'\t', "t"},   {'\n', "n"},   {'\x0B', "b"}, {'\x0C', "c"},
      {'\r', ""},    {'\x0E', "e"}, {'\x0F', "f"}, {'\x10', "0"}, {'\0', "z"}};
  using namespace std::string_literals;
  const std::string texts[] = {
      "",
      "plain text",
      "\n",
      "ends with\r",
      "\"starts",
      "a\0b"s,
      "\0"s,
      "x\0"s,
      "\r\n\r\n",
      "\x01\x10\x11\t",
      "aaaa",
      "caf\xE9 \xFF\xFF",
      "a\0a\0\xFF"s,
      std::string(100, 'q') + "\\" + std::string(40, 'r'),
  };
  for (const kel::ByteEscapes* table : {&kFew, &kFewWithoutZero, &kMany}) {
    for (const std::string& text : texts) {
      std::string expected = "<";
      for (const char c : text) {
        const char* entry = table->Find(c);
        if (entry != nullptr) {
          expected += entry;
        } else {
          expected += c;
        }
      }
      std::string out = "<";
      table->AppendTo(out, text);
      EXPECT_EQ(out, expected) << text;
      EXPECT_EQ(table->Apply(text), expected.substr(1)) << text;
    }
  }
}

// A text is safe as it is when no byte is a control byte (TAB kept when the form keeps it): found
// for a control byte at every place of texts around the sixteen bytes looked at together, among
// high bytes and the bytes next to the control ranges, as a byte-by-byte look says.
TEST(SafeText, SafeAsIsFindsEveryControlByteAsAPlainLook) {
  const auto plain = [](const std::string& text, bool keep_tab) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 || byte == 0x7F) && !(keep_tab && c == '\t')) return false;
    }
    return true;
  };
  const char kFill[] = {'a', ' ', '\x80', '\xFF', '~', '\x20', '\xA0', '\x7E'};
  const char kPlaced[] = {'\0',   '\t',   '\n',   '\x1F', '\x7F', '\x20', '\x80', 'z',
                          '\x08', '\x0A', '\x1E', '\x21', '\x60', '\x7E', '\xFF', '\x9F'};
  // Every size: short texts are looked at as words that overlap, longer ones end with a block
  // that overlaps the one before.
  for (std::size_t size = 1; size <= 48; ++size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += kFill[i % sizeof kFill];
    for (const bool keep_tab : {false, true}) {
      kel::SafeTextForm form;
      form.keepTab = keep_tab;
      EXPECT_TRUE(kel::IsSafeAsIs(text, form)) << size;
      for (std::size_t at = 0; at < size; ++at) {
        for (const char placed : kPlaced) {
          std::string changed = text;
          changed[at] = placed;
          EXPECT_EQ(kel::IsSafeAsIs(changed, form), plain(changed, keep_tab))
              << size << " " << at << " " << static_cast<int>(placed) << " " << keep_tab;
          // A kept TAB in the same word must not hide the byte.
          changed[(at * 3 + 1) % size] = '\t';
          EXPECT_EQ(kel::IsSafeAsIs(changed, form), plain(changed, keep_tab))
              << size << " " << at << " " << static_cast<int>(placed) << " " << keep_tab << " tab";
        }
      }
    }
  }
  EXPECT_TRUE(kel::IsSafeAsIs("", kel::SafeTextForm()));
}

TEST(SafeText, EachFormOnPlainAndControlText) {
  const std::string cut = kel::kSafeTextCutMark;
  using kel::ControlBytes;
  const struct {
    std::string text;
    kel::SafeTextForm form;
    std::string expected;
  } cases[] = {
      {"plain text é", Form(ControlBytes::kHex), "plain text é"},
      {"plain text", Form(ControlBytes::kDrop), "plain text"},
      {"", Form(ControlBytes::kHex), ""},
      {"a\tb", Form(ControlBytes::kHex), "a\\x09b"},
      {"a\tb", Form(ControlBytes::kHex, true), "a\tb"},
      {"a\tb\x01", Form(ControlBytes::kHex, true), "a\tb\\x01"},
      {"a\r\nb\x7F", Form(ControlBytes::kDrop), "ab"},
      {"a\r\nb", Form(ControlBytes::kKeep), "a\r\nb"},
      {"abc", Form(ControlBytes::kHex, false, 3), "abc"},
      {"abcd", Form(ControlBytes::kHex, false, 3), "abc" + cut},
      {"abc", Form(ControlBytes::kKeep, false, 2), "ab" + cut},
      {"abc", Form(ControlBytes::kHex, false, 0, 3), "abc"},
      {"abcd", Form(ControlBytes::kHex, false, 0, 3), "abc" + cut},
  };
  for (const auto& c : cases) EXPECT_EQ(kel::SafeText(c.text, c.form), c.expected) << c.text;
}

}  // namespace
