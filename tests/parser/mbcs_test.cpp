/*
 * Tests the multibyte interpreters, each built over its decoder in a fresh Readers whose FakeOwner
 * collects the notes the decoders report. A Pair picks one interpreter, and a table of cases
 * checks the text it gives and the one note expected for broken input. Characters it does not pass
 * through as single bytes come out as tokens of a code and hex digits between two 0xA4 bytes.
 * Further tests check the names, and that InterpretAll and InterpretInPlace give the same text and
 * notes as calling Init and then NextToken until an empty token comes back.
 */
#include "parser/mbcs.h"

#include <gtest/gtest.h>

#include <random>

#include "fake_owner.h"

namespace {

// A Pair is used as an index into the interpreter arrays built below, so this order must match
// theirs; for example, kUTF16 is 4 and picks u16.
enum Pair { kGB, kBig5, kKR, kUTF8, kUTF16, kSJis };

struct Outcome {
  std::string text;
  std::set<std::string> notes;
};

// One decoder and interpreter of each kind, as the reader owns them (EUC shared by GB and KR).
struct Readers {
  FakeOwner owner;
  // Members are built in declaration order, so owner exists before the decoders, and each decoder
  // exists before the interpreters that take it by reference.
  Decoder::MBCS::EUC euc{owner};
  Decoder::MBCS::Big5 big5{owner};
  Decoder::MBCS::UTF8 utf8{owner};
  Decoder::MBCS::UTF16 utf16{owner};
  Decoder::MBCS::SJis sjis{owner};
  Interpreter::MBCS::GB2312 gb{euc};
  Interpreter::MBCS::Big5 b5{big5};
  Interpreter::MBCS::KR kr{euc};
  Interpreter::MBCS::Unicode u8{utf8};
  Interpreter::MBCS::Unicode u16{utf16};
  Interpreter::MBCS::SJis sj{sjis};
};

// A fresh Readers for each call keeps the notes of one case out of the next one's set.
Outcome Interpret(Pair pair, const std::string& input) {
  Readers r;
  Interpreter::MBCS::Interface* all[] = {&r.gb, &r.b5, &r.kr, &r.u8, &r.u16, &r.sj};
  Outcome o;
  o.text = all[pair]->InterpretAll(input);
  o.notes = r.owner.notes;
  return o;
}

// Token("GB", "b0a1") gives "GB", byte 0xA4, "b0a1", byte 0xA4, the form the interpreters emit for
// a character they do not pass as one byte.
std::string Token(const char* code, const char* hex) {
  return std::string(code) + '\xA4' + hex + '\xA4';
}

const char kPremature2[] = "MBCSdecoder: Premature end of line in two byte character";

struct Case {
  const char* name;
  Pair pair;
  std::string input;
  std::string text;
  const char* note;  // nullptr: no note
};

// The expected texts show that UTF-8 code points below 255 come out as single bytes and 255 and
// above as tokens: C3 A9 gives E9, but C3 BF gives the UN token for ff.
const Case kCases[] = {
    {"utf-8 ascii", kUTF8, "plain text", "plain text", nullptr},
    {"utf-8 two bytes to one byte", kUTF8, "caf\xC3\xA9!", "caf\xE9!", nullptr},
    {"utf-8 three bytes", kUTF8,
     "\xE4\xB8\xAD"
     "a",
     Token("UN", "4e2d") + "a", nullptr},
    {"utf-8 code 255 is a token", kUTF8, "\xC3\xBF", Token("UN", "ff"), nullptr},
    {"utf-8 lone continuation", kUTF8, "\x85x", "\x05x", nullptr},
    {"utf-8 FE", kUTF8,
     "ab\xFE"
     "cd",
     "ab", "MBCSdecoder: Invalid first byte in UTF-8 encoded string"},
    {"utf-8 cut sequence", kUTF8, "ab\xE4\xB8", "ab",
     "MBCSdecoder: Premature end of line in UTF-8 character"},
    {"utf-8 bad continuation used", kUTF8, "\xC3\x29", "\xE9",
     "MBCSdecoder: Bad byte 1--n signature in UTF-8 encoded sequence"},
    {"NUL does not end the text", kUTF8, std::string("a\0b", 3), std::string("a\0b", 3), nullptr},
    {"gb2312 pair then ascii", kGB, "\xB0\xA1 ok", Token("GB", "b0a1") + " ok", nullptr},
    {"euc bad second byte", kKR,
     "x\xB0"
     "Arest",
     "x\xB0", "MBCSdecoder: Invalid second byte in two byte character"},
    {"euc cut pair", kKR, "x\xB0", "x", kPremature2},
    {"euc-kr token", kKR, "\xC7\xD1", Token("KR", "c7d1"), nullptr},
    {"big5 pair with low second byte", kBig5, "\xA4\x40.", Token("B5", "a440") + ".", nullptr},
    {"big5 cut pair", kBig5, "a\xA4", "a", kPremature2},
    {"sjis backslash and tilde", kSJis, "\\~a",
     "\xA5\xAF"
     "a",
     nullptr},
    {"sjis pair", kSJis, "\x82\xA0", Token("SJ", "82a0"), nullptr},
    {"sjis cut pair", kSJis, "\x82", "", kPremature2},
    {"utf-16 surrogate pair", kUTF16, std::string("\xD8\x3D\xDE\x00", 4), Token("UN", "1f600"),
     nullptr},
    {"utf-16 ascii units", kUTF16,
     std::string("\x00"
                 "A\x00"
                 "B",
                 4),
     "AB", nullptr},
    {"utf-16 bad second surrogate", kUTF16, std::string("\xD8\x3D\x00\x41", 4), "",
     "MBCSdecoder: Invalid second uint16_t surrogate in UTF-16 encoded string"},
    {"utf-16 low surrogate first", kUTF16, std::string("\xDC\x00", 2), "",
     "MBCSdecoder: Invalid first uint16_t surrogate in UTF-16 encoded string"},
    {"utf-16 missing second unit", kUTF16,
     std::string("\x00"
                 "A\xD8\x3D",
                 4),
     "A", "MBCSdecoder: Premature end of line in UTF-16 two uint16_t character"},
    {"utf-16 odd length", kUTF16,
     std::string("\x00"
                 "A\x00",
                 3),
     "A", "MBCSdecoder: Premature end of line in UTF-16 character."},
};

TEST(Mbcs, InterpretersGiveSelfContainedTokens) {
  for (const Case& c : kCases) {
    Outcome o = Interpret(c.pair, c.input);
    EXPECT_EQ(o.text, c.text) << c.name;
    std::set<std::string> notes;
    // A case whose note is nullptr expects an empty set, so any stray note fails it.
    if (c.note) notes.insert(c.note);
    EXPECT_EQ(o.notes, notes) << c.name;
  }
}

// A high surrogate followed by a lone byte: the byte is no unit, so the pair lacks its second.
TEST(Mbcs, CutSecondSurrogateGivesBothNotes) {
  // The five bytes are the unit 00 41, the high surrogate D8 3D, and a lone DE that cannot form a
  // unit.
  Outcome o = Interpret(kUTF16, std::string("\x00"
                                            "A\xD8\x3D\xDE",
                                            5));
  EXPECT_EQ(o.text, "A");
  EXPECT_EQ(o.notes, (std::set<std::string>{
                         "MBCSdecoder: Premature end of line in UTF-16 character.",
                         "MBCSdecoder: Premature end of line in UTF-16 two uint16_t character"}));
}

TEST(Mbcs, NamesOfDecodersAndInterpreters) {
  Readers r;
  EXPECT_EQ(r.euc.Name() + r.big5.Name() + r.utf8.Name() + r.utf16.Name() + r.sjis.Name(),
            "EUB5U8U6SJ");
  EXPECT_EQ(r.gb.Name() + r.b5.Name() + r.kr.Name() + r.u8.Name() + r.sj.Name(), "GBB5KRUNSJ");
}

// The whole-text form (which copies ASCII runs in one go) equals taking the tokens one by one,
// for every pair, on text mixing ASCII, high bytes, broken sequences and zero bytes.
TEST(Interpreters, WholeTextEqualsTokenByToken) {
  // The fixed seed makes every round, and any failing one, repeatable.
  std::mt19937 random(41);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i)
      text += static_cast<char>(random() % 3 == 0 ? random() % 256 : 'a' + random() % 26);
    for (Pair pair : {kGB, kBig5, kKR, kUTF8, kUTF16, kSJis}) {
      // Each form gets its own Readers, so each owner's notes come from that form alone and can be
      // compared.
      Readers whole, stepwise;
      Interpreter::MBCS::Interface* a[] = {&whole.gb, &whole.b5,  &whole.kr,
                                           &whole.u8, &whole.u16, &whole.sj};
      Interpreter::MBCS::Interface* b[] = {&stepwise.gb, &stepwise.b5,  &stepwise.kr,
                                           &stepwise.u8, &stepwise.u16, &stepwise.sj};
      std::string expected;
      b[pair]->Init(text);
      // The loop stops at the first empty token, which marks the end of the text.
      for (std::string token = b[pair]->NextToken(); !token.empty(); token = b[pair]->NextToken())
        expected += token;
      EXPECT_EQ(a[pair]->InterpretAll(text), expected) << pair << ' ' << round;
      EXPECT_EQ(whole.owner.notes, stepwise.owner.notes) << pair << ' ' << round;
      std::string inPlace = text;
      // A third set of readers runs the in-place form on a copy; only its text is checked.
      Readers third;
      Interpreter::MBCS::Interface* c[] = {&third.gb, &third.b5,  &third.kr,
                                           &third.u8, &third.u16, &third.sj};
      c[pair]->InterpretInPlace(inPlace);
      EXPECT_EQ(inPlace, expected) << pair << ' ' << round;
    }
  }
}

// The in-place form passes a line of ASCII as it is and interprets any other: one high byte at
// each place of lines around the loads of its ASCII test (4, 8, 16 and 32 bytes, overlapping at
// the end) is found.
TEST(Interpreters, InPlaceFindsOneHighByteAnywhere) {
  for (std::size_t length = 0; length <= 100; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string text(length, 'a');
      // When at equals length the line stays all ASCII; otherwise one 0xC3 byte is placed, which
      // the UTF-8 interpreter changes whether an 'a' follows it or the line ends.
      if (at < length) text[at] = '\xC3';
      Readers readers;
      const std::string expected = readers.u8.InterpretAll(text);
      std::string inPlace = text;
      readers.u8.InterpretInPlace(inPlace);
      EXPECT_EQ(inPlace, expected) << length << ' ' << at;
      // The text must change exactly when a high byte was placed: with length 5 and at 5, "aaaaa"
      // stays as it is.
      EXPECT_EQ(inPlace != text, at < length) << length << ' ' << at;
    }
  }
}

}  // namespace
