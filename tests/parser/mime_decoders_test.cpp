#include "parser/mime_decoders.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fake_owner.h"
#include "kel/codecs.h"

namespace {

enum Kind { kIdentity, kBase64, kQP, kSink };

struct Result {
  std::vector<std::string> lines;
  std::string boundary;
  bool atEnd = false;
  int errors = 0;
  std::set<std::string> notes;
  std::string rest;  // what the reader would read after the part
};

Result Decode(Kind kind, const std::string& input, const std::string& boundary = "b",
              bool mailbox = false) {
  Parser::LineInput in;
  in.OpenText(input);
  FakeOwner owner(mailbox);
  Decoder::MIME::Identity identity(in, owner);
  Decoder::MIME::Base64 base64(in, owner);
  Decoder::MIME::QuotedPrintable qp(in, owner);
  Decoder::MIME::Sink sink(in, owner);
  Decoder::MIME::Interface* d = kind == kIdentity
                                    ? static_cast<Decoder::MIME::Interface*>(&identity)
                                : kind == kBase64 ? static_cast<Decoder::MIME::Interface*>(&base64)
                                : kind == kQP     ? static_cast<Decoder::MIME::Interface*>(&qp)
                                                  : &sink;
  d->SetBoundary(boundary);
  Result r;
  std::string line;
  while (d->ReadLine(line)) r.lines.push_back(line);
  r.boundary = d->Boundary();
  r.atEnd = d->AtEnd();
  r.errors = d->ErrorCount();
  r.notes = owner.notes;
  r.rest = in.Rest();
  if (kind == kSink) r.lines.push_back("first:" + sink.FirstLine());
  return r;
}

using Lines = std::vector<std::string>;
const char kIllegal[] = "Found illegal character in base64 stream. Resuming to next.";
const char kB64Eof[] = "Unexpected end of file in Base64 decoding.";
const char kQPEnd[] = "Invalid Quoted-Printable MIME ending, missing some characters";

struct Case {
  const char* name;
  Kind kind;
  std::string input;
  Lines lines;
  std::string boundary;
  bool atEnd;
  int errors;
  std::set<std::string> notes;
};

// Soft line breaks join short raw lines into one decoded line past the line cap; an escape past
// the cap is dropped with the rest.
std::string SoftBrokenPastTheCap() {
  std::string input;
  while (input.size() < Parser::kMaxLineLength + 5000) input += std::string(998, 'x') + "=\n";
  return input + "=41tail\nnext\n--b--\n";
}

// The same in base64, in lines of 76 characters, with a line end and a blank inside quartets.
std::string Base64PastTheCap() {
  const std::string encoded =
      kel::Base64Encode(std::string(Parser::kMaxLineLength + 5000, 'x') + "\r\nne\rxt");
  std::string input;
  for (std::size_t at = 0; at < encoded.size(); at += 76) input += encoded.substr(at, 76) + "\n";
  input.insert(input.size() - 3, " ");
  return input + "--b--\n";
}

// Decoded lines longer than the decoder takes in one run, ending in CR LF and LF at every place
// of a quartet.
std::string LongDecodedLine(std::size_t length, char first) {
  std::string line;
  for (std::size_t i = 0; i < length; ++i) line += static_cast<char>(first + i % 26);
  return line;
}
std::string Base64LongLines() {
  const std::string encoded =
      kel::Base64Encode(LongDecodedLine(300, 'a') + "\r\n" + LongDecodedLine(601, 'A') + "\n" +
                        LongDecodedLine(256, 'a') + "\ntail");
  std::string input;
  for (std::size_t at = 0; at < encoded.size(); at += 76) input += encoded.substr(at, 76) + "\n";
  return input + "--b--\n";
}

const Case kCases[] = {
    {"b64 long decoded lines",
     kBase64,
     Base64LongLines(),
     {LongDecodedLine(300, 'a'), LongDecodedLine(601, 'A'), LongDecodedLine(256, 'a'), "tail"},
     "--b--",
     false,
     0,
     {}},
    {"b64 quartets across lines",
     kBase64,
     "SGVsbG8gd2\n9ybGQ=\n--b--\nafter\n",
     {"Hello world"},
     "--b--",
     false,
     0,
     {}},
    {"b64 decoded line ends", kBase64, "YQ0KYgpj\n--b\n", {"a", "b", "c"}, "--b", false, 0, {}},
    {"b64 illegal char", kBase64, "SGVs*bG8=\n--b--\n", {"Hello"}, "--b--", false, 1, {kIllegal}},
    {"b64 high bytes skipped",
     kBase64,
     "SGVs\x80\xff\tbG8=\n--b--\n",
     {"Hello"},
     "--b--",
     false,
     0,
     {}},
    {"b64 truncated quartet", kBase64, "SGVsbG8gd2", {"Hello "}, "--b", true, 1, {kB64Eof}},
    {"b64 line past the cap",
     kBase64,
     Base64PastTheCap(),
     {std::string(Parser::kMaxLineLength, 'x'), "ne", "xt"},
     "--b--",
     false,
     0,
     {Parser::kLongLineNote}},
    {"b64 two pads", kBase64, "YQ==\n--b--\n", {"a"}, "--b--", false, 0, {}},
    // Raw lines read on within a decoded line: CR LF ends, blanks before and between quartets,
    // a line end decoded at the end of one raw line with its partner at the start of the next,
    // and a delimiter in the middle of a decoded line.
    {"b64 CR LF raw lines with blanks",
     kBase64,
     "SGVs\r\n bG8g\r\nd29y\tbGQ=\r\n--b--\n",
     {"Hello world"},
     "--b--",
     false,
     0,
     {}},
    {"b64 line end across raw lines",
     kBase64,
     "YWIN\nCmNk\n--b--\n",
     {"ab", "cd"},
     "--b--",
     false,
     0,
     {}},
    {"b64 delimiter inside a decoded line",
     kBase64,
     "SGVsbG8g\nd29y\n--b--\n",
     {"Hello wor"},
     "--b--",
     false,
     0,
     {}},
    {"qp escapes", kQP, "=41=42c\n--b--\n", {"ABc"}, "--b--", false, 0, {}},
    // Escapes of lower-case hex digits, of 8-bit bytes and of line ends between plain bytes.
    {"qp escapes between plain bytes",
     kQP,
     "x=3dy=0D=0Az=0Aw\n=E9t=e9\n--b--\n",
     {"x=y", "z", "w", "\xE9t\xE9"},
     "--b--",
     false,
     0,
     {}},
    {"qp soft break", kQP, "soft=\nbreak\n--b--\n", {"softbreak"}, "--b--", false, 0, {}},
    {"qp soft break with blanks",
     kQP,
     "soft= \t\r\nbreak\r\n--b--\n",
     {"softbreak"},
     "--b--",
     false,
     0,
     {}},
    {"qp bad escape",
     kQP,
     "bad=4G!\n--b--\n",
     {"bad?!"},
     "--b--",
     false,
     1,
     {"Invalid escape sequence '=4G' in Quoted-Printable MIME part"}},
    {"qp junk after soft break",
     kQP,
     "a= x\nb\n--b--\n",
     {"ab"},
     "--b--",
     false,
     1,
     {"Invalid character 'x' after soft line break in Quoted-Printable MIME part"}},
    {"qp ends in equals", kQP, "cut=", {"cut"}, "--b", true, 1, {kQPEnd}},
    {"qp line past the cap",
     kQP,
     SoftBrokenPastTheCap(),
     {std::string(Parser::kMaxLineLength, 'x'), "next"},
     "--b--",
     false,
     0,
     {Parser::kLongLineNote}},
    {"qp CR ends a line", kQP, "a\rb=41\r\nc\n--b--\n", {"a", "bA", "c"}, "--b--", false, 0, {}},
    {"qp empty lines", kQP, "a\n\nb\n--b--\n", {"a", "", "b"}, "--b--", false, 0, {}},
    {"qp soft breaks in a row", kQP, "=\n=\n=\nx\n--b--\n", {"x"}, "--b--", false, 0, {}},
    {"qp soft break of a CR LF line", kQP, "ab=\r\ncd\r\n--b--\n", {"abcd"}, "--b--", false, 0, {}},
    {"qp soft break before an empty line",
     kQP,
     "ab=\n\ncd\n--b--\n",
     {"ab", "cd"},
     "--b--",
     false,
     0,
     {}},
    {"qp soft break before the delimiter", kQP, "ab=\n--b--\n", {"ab"}, "--b--", false, 0, {}},
    {"qp soft break at the end of the input", kQP, "ab=\n", {"ab"}, "--b", true, 0, {}},
    {"qp equals and CR end the input", kQP, "ab=\r", {"ab"}, "--b", true, 0, {}},
    {"qp escape then soft break", kQP, "a=3D=\nb=41\n--b--\n", {"a=bA"}, "--b--", false, 0, {}},
    {"qp NUL bytes around a soft break",
     kQP,
     std::string("a\0=\n\0b\n--b--\n", 13),
     {std::string("a\0\0b", 4)},
     "--b--",
     false,
     0,
     {}},
    {"qp equals and CR inside a line",
     kQP,
     "a=\rb\n--b--\n",
     {"a"},
     "--b--",
     false,
     1,
     {"Invalid character 'b' after soft line break in Quoted-Printable MIME part"}},
    {"b64 line end at each byte of a group",
     kBase64,
     "CmFi\nYQpi\nYWIK\nYw==\n--b--\n",
     {"", "aba", "bab", "c"},
     "--b--",
     false,
     0,
     {}},
    {"b64 CR LF across groups and NUL bytes",
     kBase64,
     "YQ0\nKYg==\nAGEA\n--b--\n",
     {"a", std::string("b\0a\0", 4)},
     "--b--",
     false,
     0,
     {}},
    {"sentinel in other case", kIdentity, "x\n--B--\ny\n", {"x"}, "--B--", false, 0, {}},
    {"identity keeps CR and empty lines",
     kIdentity,
     "a\r\n\nb\n--b\n",
     {"a\r", "", "b"},
     "--b",
     false,
     0,
     {}},
    {"identity runs to end of input", kIdentity, "x\ny", {"x", "y"}, "--b", true, 0, {}},
    {"sink keeps first line",
     kSink,
     "UEsDBA==\nmore\n--b--\n",
     {"first:UEsDBA=="},
     "--b--",
     false,
     0,
     {}},
    {"sink with delimiter at once", kSink, "--b--\n", {"first:"}, "--b--", false, 0, {}},
    {"from line is text outside mailboxes",
     kIdentity,
     "From me\n--b--\n",
     {"From me"},
     "--b--",
     false,
     0,
     {}},
};

TEST(MimeDecoders, DecodePartsAsExpected) {
  for (const Case& c : kCases) {
    Result r = Decode(c.kind, c.input);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_EQ(r.boundary, c.boundary) << c.name;
    EXPECT_EQ(r.atEnd, c.atEnd) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.notes, c.notes) << c.name;
  }
}

// What a plain decoder's Next gives, split into lines that end at a CR, an LF or a pair of them.
template <typename Decoder>
struct PlainLines {
  char pushback = 0;
  bool hasPushback = false;

  bool TakePushback(char& out) {
    if (!hasPushback) return false;
    out = pushback;
    hasPushback = false;
    return true;
  }
  bool ReadLine(std::string& line) {
    line.clear();
    Decoder& decoder = static_cast<Decoder&>(*this);
    for (;;) {
      char c;
      if (!decoder.Next(c)) return !line.empty();
      if (c == '\r' || c == '\n') {
        const char partner = c == '\r' ? '\n' : '\r';
        char d;
        if (decoder.Next(d) && d != partner) pushback = d, hasPushback = true;
        return true;
      }
      line += c;
    }
  }
};

// Quoted-printable text decoded byte by byte, the plain way: the raw bytes of each line of the
// part and its LF, escapes, soft breaks, and lines that end at a CR, an LF or a pair of them.
struct PlainQP : PlainLines<PlainQP> {
  std::string raw;  // the part's raw bytes, each line with its LF (a last one without)
  std::size_t at = 0;
  int errors = 0;

  bool Raw(char& c) {
    if (at == raw.size()) return false;
    c = raw[at++];
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 255;
  }
  bool Next(char& out) {
    if (TakePushback(out)) return true;
    char c;
    if (!Raw(c)) return false;
    for (;;) {
      if (c != '=') {
        out = c;
        return true;
      }
      char c1, c2;
      if (!Raw(c1)) return ++errors, false;
      while (c1 == '\t' || c1 == '\r' || c1 == ' ') {
        if (!Raw(c1)) return false;
        if (c1 != '\t' && c1 != '\r' && c1 != ' ' && c1 != '\n') ++errors, c1 = ' ';
      }
      if (c1 == '\n') {
        if (!Raw(c)) return false;
        continue;
      }
      if (!Raw(c2)) return ++errors, false;
      if (Hex(c1) == 255 || Hex(c2) == 255) ++errors;
      out = static_cast<char>((Hex(c1) * 16 + Hex(c2)) & 0xFF);
      return true;
    }
  }
};

// The quoted-printable decoder's lines and errors for the input against the plain way's.
void ExpectQuotedPrintableAgrees(const std::string& input, bool bounded) {
  PlainQP plain;
  std::size_t from = 0;
  while (from < input.size()) {
    const std::size_t lf = input.find('\n', from);
    const std::string line = input.substr(from, lf == std::string::npos ? lf : lf - from);
    if (bounded && line.rfind("--b", 0) == 0) break;
    plain.raw += line;
    if (lf == std::string::npos) break;
    plain.raw += '\n';
    from = lf + 1;
  }
  Lines expected;
  std::string line;
  while (plain.ReadLine(line)) expected.push_back(line);
  const Result r = Decode(kQP, input, bounded ? "b" : "");
  ASSERT_EQ(r.lines, expected) << testing::PrintToString(input);
  ASSERT_EQ(r.errors, plain.errors) << testing::PrintToString(input);
}

// The decoder, which takes runs of plain bytes and line ends in one go, gives what the plain
// way gives: texts of the bytes that matter, with and without a boundary, LF and CR LF lines,
// blank lines, escapes and soft breaks at line starts and ends, and parts cut short.
TEST(MimeDecoders, QuotedPrintableAgreesWithBytewiseDecoding) {
  const std::string alphabet = "ab==3D0A\r\n\n \t";
  std::mt19937 random(53);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    const int length = static_cast<int>(random() % 32);
    for (int i = 0; i < length; ++i) input += alphabet[random() % alphabet.size()];
    const bool bounded = random() % 2 == 0;
    if (bounded && random() % 2 == 0) input += "\n--b--\nafter\n";
    ExpectQuotedPrintableAgrees(input, bounded);
    if (HasFatalFailure()) return;
  }
}

// The same for raw lines of mail's length and longer, whose runs of plain bytes reach past the
// steps of the decoder's search: escapes, soft breaks and CRs seldom, anywhere in them.
TEST(MimeDecoders, QuotedPrintableAgreesOnLongLines) {
  const std::string rare[] = {"=3D", "=0A", "=", "\r", "\n", "=\n", "=\r\n", " \t", "=E9"};
  std::mt19937 random(61);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const int length = static_cast<int>(random() % 400);
    for (int i = 0; i < length; ++i)
      input += random() % 40 == 0 ? rare[random() % std::size(rare)] : std::string(1, 'q');
    const bool bounded = random() % 2 == 0;
    if (bounded) input += "\n--b--\nafter\n";
    ExpectQuotedPrintableAgrees(input, bounded);
    if (HasFatalFailure()) return;
  }
}

// Base64 decoded byte by byte, the plain way: quartets across raw line ends, blanks and bytes
// from 0x80 on skipped, other strangers noted, and lines that end at a CR, an LF or a pair.
struct PlainBase64 : PlainLines<PlainBase64> {
  std::string raw;  // the part's raw bytes; line ends are skipped like blanks
  std::size_t at = 0;
  std::string queue;
  int errors = 0;

  bool Next(char& out) {
    if (TakePushback(out)) return true;
    if (queue.empty()) {
      int values[4], count = 0;
      bool pad[4];
      while (count < 4) {
        if (at == raw.size()) return count > 0 ? (++errors, false) : false;
        const unsigned char b = static_cast<unsigned char>(raw[at++]);
        if (b <= 0x20 || b >= 0x80) continue;
        const int v = b == '=' ? 64 : kel::Base64DigitValue(b);
        if (v < 0) {
          ++errors;
          continue;
        }
        pad[count] = v == 64;
        values[count++] = v == 64 ? 0 : v;
      }
      if (!pad[0]) queue += static_cast<char>((values[0] * 4 + values[1] / 16) % 256);
      if (!pad[2]) queue += static_cast<char>((values[1] * 16 + values[2] / 4) % 256);
      if (!pad[3]) queue += static_cast<char>((values[2] * 64 + values[3]) % 256);
      if (queue.empty()) return false;
    }
    out = queue[0];
    queue.erase(0, 1);
    return true;
  }
};

// The decoded text encoded, a stranger put in and the text cut short now and then, in raw lines
// of up to maxWidth characters, and ended by the delimiter: the base64 decoder's lines and
// errors for it against the plain way's.
void ExpectBase64Agrees(const std::string& decoded, std::mt19937& random, std::size_t maxWidth,
                        const std::string& strangers = "= *\t\xE9", int mostStrangers = 1) {
  std::string encoded = kel::Base64Encode(decoded, false);
  for (int i = 0; i < mostStrangers; ++i) {
    if (random() % 4 == 0 && !encoded.empty())
      encoded.insert(random() % encoded.size(), 1, strangers[random() % strangers.size()]);
  }
  if (random() % 4 == 0 && !encoded.empty()) encoded.resize(random() % encoded.size());
  std::string input;
  const std::size_t width = 1 + random() % maxWidth;
  for (std::size_t at = 0; at < encoded.size(); at += width)
    input += encoded.substr(at, width) + (random() % 3 == 0 ? "\r\n" : "\n");
  input += "--b--\n";
  PlainBase64 plain;
  plain.raw = input.substr(0, input.size() - 6);
  Lines expected;
  std::string line;
  while (plain.ReadLine(line)) expected.push_back(line);
  const Result r = Decode(kBase64, input);
  ASSERT_EQ(r.lines, expected) << testing::PrintToString(input);
  ASSERT_EQ(r.errors, plain.errors) << testing::PrintToString(input);
}

// The decoder, which decodes whole groups and takes line ends from its queue in one go, gives
// what the plain way gives: texts of line ends in every pairing and place in the groups, raw
// lines of any length, pads, blanks and strangers among the characters.
TEST(MimeDecoders, Base64AgreesWithBytewiseDecoding) {
  const std::string decodedBytes = "ab\r\n\r\n\n";
  std::mt19937 random(59);
  for (int round = 0; round < 20000; ++round) {
    std::string decoded;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) decoded += decodedBytes[random() % decodedBytes.size()];
    ExpectBase64Agrees(decoded, random, 12);
    if (HasFatalFailure()) return;
  }
}

// The same for decoded lines and raw lines of mail's length and longer, whose decoded runs reach
// past the steps of the search for a line end.
TEST(MimeDecoders, Base64AgreesOnLongLines) {
  std::mt19937 random(67);
  for (int round = 0; round < 3000; ++round) {
    std::string decoded;
    const int length = static_cast<int>(random() % 600);
    for (int i = 0; i < length; ++i)
      decoded += random() % 50 == 0 ? (random() % 2 == 0 ? '\n' : '\r') : 'b';
    ExpectBase64Agrees(decoded, random, 200);
    if (HasFatalFailure()) return;
  }
}

// Decoded bytes of every value, so that the raw lines hold every character of the alphabet in
// every place of a group, and strangers of every value that is none of its characters (each
// place of the decoder's steps of four groups, the one it takes them in, holds one now and then):
// the decoder gives what the plain way gives.
TEST(MimeDecoders, Base64AgreesWhateverTheBytes) {
  std::string strangers;
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    if (kel::Base64DigitValue(c) < 0) strangers += static_cast<char>(c);
  }
  std::mt19937 random(71);
  for (int round = 0; round < 4000; ++round) {
    std::string decoded;
    const int length = static_cast<int>(random() % 300);
    for (int i = 0; i < length; ++i) decoded += static_cast<char>(random() % 256);
    ExpectBase64Agrees(decoded, random, 160, strangers, 3);
    if (HasFatalFailure()) return;
  }
}

TEST(MimeDecoders, StopAtDelimiterAndLeaveTheRestToTheReader) {
  Result r = Decode(kQP, "a\n--b\nContent-Type: text/plain\n");
  EXPECT_EQ(r.rest, "Content-Type: text/plain\n");
}

TEST(MimeDecoders, MailboxSeparatorEndsAPart) {
  Parser::LineInput in;
  in.OpenText("line\nFrom someone Mon\nnext\n");
  FakeOwner owner(true);
  Decoder::MIME::Identity d(in, owner);
  d.SetBoundary("outer");
  std::string line;
  ASSERT_TRUE(d.ReadLine(line));
  EXPECT_EQ(line, "line");
  EXPECT_FALSE(d.ReadLine(line));
  EXPECT_EQ(d.Boundary(), "From someone Mon");
  EXPECT_FALSE(d.AtEnd());
  EXPECT_EQ(owner.notes, std::set<std::string>{"Unterminated MIME sentinel at end of message"});
  EXPECT_EQ(owner.allowed, 1);

  // The Ctrl-A separator ends a part too; without a boundary there is nothing to report.
  Parser::LineInput in2;
  in2.OpenText("\x01\x01\x01\x30\n");
  FakeOwner owner2(true);
  Decoder::MIME::Base64 b(in2, owner2);
  b.SetBoundary("");
  EXPECT_FALSE(b.ReadLine(line));
  EXPECT_EQ(b.Boundary(), "\x01\x01\x01\x30");
  EXPECT_TRUE(owner2.notes.empty());
}

TEST(MimeDecoders, NamesAndStringDecoders) {
  Parser::LineInput in;
  FakeOwner owner;
  EXPECT_EQ(Decoder::MIME::Sink(in, owner).Name(), "Sk");
  EXPECT_EQ(Decoder::MIME::Identity(in, owner).Name(), "ID");
  EXPECT_EQ(Decoder::MIME::Base64(in, owner).Name(), "64");
  EXPECT_EQ(Decoder::MIME::QuotedPrintable(in, owner).Name(), "QP");
  EXPECT_EQ(Decoder::MIME::DecodeBase64Text("YWJj"), "abc");
  EXPECT_EQ(Decoder::MIME::DecodeQuotedPrintableText("a_b=41"), "a_bA");
}

// The whole-text base64 decoder of encoded words gives what the codec library gives, on the
// edges: padding early, late or missing, both alphabets, invalid and NUL bytes, cut groups.
TEST(MimeDecoders, WordDecoderAgreesWithTheCodec) {
  const std::string inputs[] = {"",
                                "Y",
                                "YQ",
                                "YQ=",
                                "YQ==",
                                "YWJj",
                                "YWJjZA",
                                "YW,j",
                                "Y/+=",
                                "////",
                                ",,,,",
                                "YW Jj",
                                "=YWJ",
                                "YQ==YWJj",
                                "YQ=x",
                                "Y=Jj",
                                "YW=j",
                                std::string("YW\0Jj", 5),
                                "\xff\xfeYWJj",
                                "SGVsbG8gd29ybGQ=",
                                "w6k=",
                                "YWJj\r\n"};
  for (const std::string& text : inputs)
    EXPECT_EQ(Decoder::MIME::DecodeBase64Text(text), kel::Base64Decode(text)) << text;
}

// In a file of one message only a line that begins with a dash is compared with the delimiter,
// and a sink passes over the lines before the next such line in one search; a mailbox file
// reads and compares every line. Both end each part at the same line and leave the same rest:
// dashes inside lines, delimiters in other case or with more after them, lines of every length
// around the search steps, CR LF, high bytes, a last line without its LF, no boundary at all.
TEST(MimeDecoders, PartsEndAtTheSameLineInMessageAndMailboxFiles) {
  const std::string inputs[] = {"",
                                "-",
                                "--b",
                                "--b--\nafter\n",
                                "--B--\nafter\n",
                                "--bb\nafter\n",
                                "-x\n--b\nafter\n",
                                "a-b\n-\n--\n---b\n--b--\nafter\n",
                                "YWJj\nYW-Jj\n--c\n--b\r\nafter\n",
                                "a\r\n-\r\n--b\r\n",
                                "\xff-\xfe\n\x80--b\n--b\n",
                                "=41=\n-=42\n--b\n",
                                "tail without lf\n-",
                                "tail\n\n--b",
                                std::string(63, 'x') + "\n" + std::string(64, '-') + "\n" +
                                    std::string(65, 'y') + "\n--b\n" + std::string(129, 'z'),
                                std::string(127, 'Y') + "\n" + std::string(128, 'W') + "\n--b\n",
                                "-\n" + std::string(200, 'x') + "-\n--b--\n"};
  for (const Kind kind : {kIdentity, kBase64, kQP, kSink}) {
    for (const char* boundary : {"b", ""}) {
      for (const std::string& input : inputs) {
        const Result file = Decode(kind, input, boundary, false);
        const Result mailbox = Decode(kind, input, boundary, true);
        const std::string what = std::to_string(kind) + " '" + boundary + "' " + input;
        EXPECT_EQ(file.lines, mailbox.lines) << what;
        EXPECT_EQ(file.boundary, mailbox.boundary) << what;
        EXPECT_EQ(file.atEnd, mailbox.atEnd) << what;
        EXPECT_EQ(file.errors, mailbox.errors) << what;
        EXPECT_EQ(file.notes, mailbox.notes) << what;
        EXPECT_EQ(file.rest, mailbox.rest) << what;
      }
    }
  }
}

TEST(MimeDecoders, SetBoundaryStartsAFreshPart) {
  Parser::LineInput in;
  in.OpenText("YW*Jj\n--b--\nYWJj\n--c--\n");
  FakeOwner owner;
  Decoder::MIME::Base64 d(in, owner);
  std::string line;
  d.SetBoundary("b");
  while (d.ReadLine(line)) {
  }
  EXPECT_EQ(d.ErrorCount(), 1);
  d.SetBoundary("c");
  ASSERT_TRUE(d.ReadLine(line));
  EXPECT_EQ(line, "abc");
  EXPECT_FALSE(d.ReadLine(line));
  EXPECT_EQ(d.ErrorCount(), 0);
  EXPECT_EQ(d.Boundary(), "--c--");
}

}  // namespace
