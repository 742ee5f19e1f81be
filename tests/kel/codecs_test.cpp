// Codec vectors, including the malformed inputs the decoders must stop on.
#include "kel/codecs.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Each input is encoded twice: with the default alphabet, which pads to a multiple of four with
// '=', and with the second argument true, which the cases show writes ',' where '/' stands and
// leaves the padding off.
TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string in;
    const char* standard;
    const char* imap;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a", "YQ==", "YQ"},
      {"abc", "YWJj", "YWJj"},
      {"abcd", "YWJjZA==", "YWJjZA"},
      {"\xfb\xff", "+/8=", "+,8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kel::Base64Encode(c.in), c.standard) << c.in;
    EXPECT_EQ(kel::Base64Encode(c.in, true), c.imap) << c.in;
  }
}

// All three decoders must agree on each case: the checked one returns the bytes decoded before the
// first bad byte and sets the flag, the plain one returns the same bytes, and the stream one
// writes them and returns true only when no bad byte was met.
TEST(Base64, DecodesTolerantlyAndStopsAtFirstInvalidByte) {
  struct Case {
    const char* in;
    std::string out;
    bool failed;
  };
  // A bad byte keeps only the whole groups of four read before it, so "YWJj\r\nZA==" gives "abc"
  // and "YW J j" gives nothing, while a short group at the true end, as in "YWJjZA", still yields
  // its bytes.
  const Case cases[] = {
      {"YWJjZA", "abcd", false},                                  // padding optional
      {"YWJjZA==", "abcd", false},   {"+,8", "\xfb\xff", false},  // IMAP alphabet
      {"+/8=", "\xfb\xff", false},   {"YQ==YQ==", "aa", false},   // padding ends only its own group
      {"YWJj\r\nZA==", "abc", true}, {"YW J j", "", true},       {"", "", false},
  };
  for (const auto& c : cases) {
    // Reset for every case so that a flag set by an earlier case cannot carry into this one.
    bool failed = false;
    EXPECT_EQ(kel::Base64DecodeChecked(c.in, failed), c.out) << c.in;
    EXPECT_EQ(failed, c.failed) << c.in;
    EXPECT_EQ(kel::Base64Decode(c.in), c.out) << c.in;
    std::ostringstream out;
    EXPECT_EQ(kel::Base64DecodeTo(c.in, out), !c.failed) << c.in;
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
}

// Hex escapes are read in either case, and '=' before a line end, with blanks or tabs allowed
// between, is a soft break that vanishes; a non-hex digit, or '=' followed by a blank and then
// text, stops with the flag set and keeps what came before it.
TEST(QuotedPrintable, DecodesEscapesAndSoftBreaks) {
  struct Case {
    const char* in;
    std::string out;
    bool failed;
  };
  const Case cases[] = {
      {"caf=C3=A9", "caf\xc3\xa9", false},
      {"caf=c3=a9", "caf\xc3\xa9", false},
      {"line=\r\nnext", "linenext", false},
      {"line=\nnext", "linenext", false},
      {"a= \t\r\nb", "ab", false},
      {"a=4", "a", false},  // escape cut off by the end is dropped
      {"a=G1b", "a", true},
      {"a=4Gb", "a", true},
      {"a= x", "a", true},
      {"under_score\r\n", "under_score\r\n", false},
  };
  for (const auto& c : cases) {
    bool failed = false;
    EXPECT_EQ(kel::DecodeQuotedPrintableChecked(c.in, failed), c.out) << c.in;
    EXPECT_EQ(failed, c.failed) << c.in;
    EXPECT_EQ(kel::DecodeQuotedPrintable(c.in), c.out) << c.in;
  }
}

// A four-byte sequence becomes a single unit, and a cut-off sequence still yields one unit, so the
// input's end is never passed.
TEST(Utf16, ConvertsWithoutReadingPastTheEnd) {
  EXPECT_EQ(kel::Utf8ToUtf16("a\xc3\xa9\xe4\xb8\xad"), (std::u16string{u'a', 0xE9, 0x4E2D}));
  EXPECT_EQ(kel::Utf8ToUtf16("\x80"), std::u16string{0});  // stray continuation byte
  EXPECT_EQ(kel::Utf8ToUtf16("\xf0\x9f\x98\x80"), std::u16string{0xF600});  // low 16 bits
  EXPECT_EQ(kel::Utf8ToUtf16("\xe4\xb8").size(), 1u);                       // cut off sequence
  EXPECT_EQ(kel::Utf16ToBigEndian(u"A\u4e2d"), std::string("\x00\x41\x4e\x2d", 4));
}

TEST(ImapUtf7, EncodesAndDecodesMailboxNames) {
  struct Case {
    const char* utf8;
    const char* utf7;
  };
  const Case round_trips[] = {
      {"Drop/Spam", "Drop/Spam"},
      {"A&B", "A&-B"},
      {"caf\xc3\xa9", "caf&AOk-"},
      {"\xe4\xb8\xad\xe6\x96\x87", "&Ti1lhw-"},  // neighbours share one run
      {"a\xc3\xa9&\xc3\xa9", "a&AOk-&-&AOk-"},
      {"tab\there", "tab&AAk-here"},
  };
  for (const auto& c : round_trips) {
    EXPECT_EQ(kel::Utf8ToImapUtf7(c.utf8), c.utf7) << c.utf8;
    EXPECT_EQ(kel::ImapUtf7ToUtf8(c.utf7), c.utf8) << c.utf7;
  }
  EXPECT_EQ(kel::ImapUtf7ToUtf8("a-b"), "a-b");
  EXPECT_EQ(kel::ImapUtf7ToUtf8("x&AOk"), "x");  // unclosed run dropped
}

// The 48-bit and 24-bit forms write only the low six or three bytes, so 0x0102030405060708 reads
// back as 0x030405060708 and 0xA1B2C3D4 reads back as 0xB2C3D4.
TEST(BigEndian, PacksAndUnpacks) {
  unsigned char b[8];
  const std::uint64_t v64 = 0x0102030405060708ULL;
  kel::PutUInt64BE(&v64, b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
  kel::PutUInt48BE(&v64, b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 6), "\x03\x04\x05\x06\x07\x08");
  std::uint64_t back = 0;
  kel::GetUInt48BE(&back, b);
  EXPECT_EQ(back, 0x030405060708ULL);
  const std::uint32_t v32 = 0xA1B2C3D4;
  kel::PutUInt32BE(&v32, b);
  std::uint32_t r32 = 0;
  kel::GetUInt32BE(&r32, b);
  EXPECT_EQ(r32, v32);
  kel::PutUInt24BE(&v32, b);
  kel::GetUInt24BE(&r32, b);
  EXPECT_EQ(r32, 0xB2C3D4u);
}

}  // namespace
