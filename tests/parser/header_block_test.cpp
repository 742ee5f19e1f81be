// The header block read two ways: the held text of a message (OpenHeld) and the input's lines
// (Open) give the same table and the same lines; the short cuts of the second reading (one walk
// for a Content-Type line's parameters, one decoding of a From or Subject value and its line)
// give what the plain searches and decodings give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kel/ptr.h"
#include "parser/mailbox.h"
#include "parser/text.h"
#include "support/temp_folder.h"

namespace {

std::size_t PlainParameter(const std::string& line, std::string_view name) {
  const std::size_t at = Parser::FindNoCase(line, name);
  return at == std::string::npos ? at : at + name.size();
}

void ExpectPlainParameters(const std::string& line) {
  const Parser::ContentTypeParameters found = Parser::FindContentTypeParameters(line);
  EXPECT_EQ(found.charset, PlainParameter(line, "charset=")) << line;
  EXPECT_EQ(found.name, PlainParameter(line, "name=")) << line;
  EXPECT_EQ(found.boundary, PlainParameter(line, "boundary=")) << line;
}

TEST(HeaderBlock, ContentTypeParametersAreTheFirstOfEachName) {
  const std::string lines[] = {
      "",
      "=",
      "name=",
      "=name=",
      "Content-Type: text/plain",
      "Content-Type: text/plain; charset=\"utf-8\"",
      "Content-Type: multipart/mixed; BOUNDARY=\"=_a=b\"; CharSet=x; NAME=y.zip",
      "Content-Type: application/octet-stream; filename=a.exe; name=b.pdf",
      "Content-Type: x; xcharset=1; charset=2; boundary=3; boundary=4; name=5; name=6",
      "Content-Type: x; charsetcharset=1; boundaryboundary==2 name==",
      "Content-Type: x; charset =1; boundar=2; oundary=3; ame=4",
      "Content-Type: x; \xC3harset=1; n\xE1me=2",
  };
  for (const std::string& line : lines) ExpectPlainParameters(line);
  // Lines made of the names' pieces, in any case, around '=' bytes.
  const std::string pieces[] = {"charset", "CHARSET", "name", "NaMe", "boundary", "bOUNDARY",
                                "=",       "=",       "; ",   "file", "y",        "t"};
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    const int count = static_cast<int>(random() % 12);
    for (int k = 0; k < count; ++k) line += pieces[random() % std::size(pieces)];
    ExpectPlainParameters(line);
  }
}

struct Read {
  std::map<std::string, std::vector<std::string>> table;
  std::vector<std::string> received;
  std::vector<std::string> lines;  // tag, line handed out, and the hook's looks
  std::set<std::string> notes;
  std::set<std::string> attachments;
  std::string toCc;
};

void SeeLine(void* context, const std::string& line, const kel::ptr<Parser::UserData>&) {
  static_cast<std::vector<std::string>*>(context)->push_back("hook |" + line + "|");
}

Read ReadAll(Parser::Mailbox& reader) {
  Read read;
  read.table = {reader.GetHeaders().begin(), reader.GetHeaders().end()};
  read.received = reader.GetReceivedAddresses();
  reader.SetLineHook(&read.lines, &SeeLine, kel::ptr<Parser::UserData>(new Parser::UserData));
  std::string line;
  for (int guard = 0; guard < 10000 && reader.GetLine(line); ++guard)
    read.lines.push_back(reader.GetLineTag() + " |" + line + "|");
  reader.ClearLineHook();
  read.notes = reader.GetNotes();
  read.attachments = reader.GetAttachments();
  read.toCc = reader.GetToCcText();
  return read;
}

void ExpectSameRead(const Read& held, const Read& byPath, const std::string& name) {
  EXPECT_EQ(held.table, byPath.table) << name;
  EXPECT_EQ(held.received, byPath.received) << name;
  EXPECT_EQ(held.lines, byPath.lines) << name;
  EXPECT_EQ(held.notes, byPath.notes) << name;
  EXPECT_EQ(held.attachments, byPath.attachments) << name;
  EXPECT_EQ(held.toCc, byPath.toCc) << name;
}

std::string Repeated(std::size_t length, char c) { return std::string(length, c); }

struct BlockCase {
  const char* name;
  std::string text;
};

const BlockCase kBlocks[] = {
    {"names of every case", "FROM: a@b\nfrom: c@d\nFrom: e@f\nSUBJECT: x\nsUbJeCt: y\n\nbody\n"},
    {"folded lines", "Subject: one\n two\n\tthree\n  \nTo: a@b,\n\tc@d\nX-A: 1\n \t\n\nbody\n"},
    {"encoded words",
     "From: =?utf-8?B?SsO2cmc=?= <a@b>\nSubject: =?iso-8859-1?q?caf=E9?= ok;\n"
     "To: =?us-ascii?q?x?= <x@y>\nCc: plain\nX-Q: a ? b =? c\n\nbody\n"},
    {"words on the last lines only",
     "Date: today\nX-A: 1\nSubject: =?us-ascii?q?late?=\nFrom: =?us-ascii?q?l?= <l@m>\n\nbody\n"},
    {"the last word closed in a folded line",
     "Subject: a\n =?us-ascii?q?b?=\n\tc\nX-A: 1\nTo: =?us-ascii?q?t\n \r u?=\n\r v?=\nX-B: 2\n"
     "Subject: z\n\nbody =?us-ascii?q?b?=\n"},
    {"the last word on a CR LF line",
     "X-A: 1\r\nSubject: =?us-ascii?q?a?=\r\n\t=?us-ascii?q?b?=\r\nFrom: f\r\n\r\nbody\r\n"},
    {"duplicates", "X-D: 1\nX-D: 2\nx-d: 3\nReceived: from a ([10.0.0.1])\nReceived: b\n\nbody\n"},
    {"empty values", "Subject:\nFrom:   \nX-E: \t \nTo:;\nCc: ;;\n\nbody\n"},
    {"a message with no body", "Subject: s\nFrom: f@g"},
    {"a block without a blank line", "Subject: s\nX-A: 1\n"},
    {"CR LF file",
     "Subject: =?us-ascii?q?crlf?=\r\nFrom: a@b;\r\n folded\r\nContent-Type: text/plain; "
     "charset=\"utf-8\"\r\n\r\nbody\r\n"},
    {"content types",
     "Content-Type: multipart/mixed; boundary=\"=_b=1\"; charset=x\n\n--=_b=1\n"
     "Content-Type: text/plain; CHARSET=utf-8; name=a.txt\nContent-Transfer-Encoding: 7bit\n\n"
     "one\n--=_b=1\nContent-Type: application/zip; name=\"=?utf-8?q?b=2Ezip?=\"\n"
     "Content-Disposition: attachment; filename=c.pdf\n\nUEsDBA==\n--=_b=1--\n"},
    {"lines around the search's steps",
     "X-63: " + Repeated(57, 'a') + "\nX-64: " + Repeated(58, 'b') + "\nX-65: " +
         Repeated(59, 'c') + "\nX-127: " + Repeated(120, 'd') + "\nX-128: " + Repeated(121, 'e') +
         "\nX-129: " + Repeated(122, 'f') + "\nX-300: " + Repeated(293, 'g') + "\n\nbody\n"},
    {"a line past the line bound",
     "Subject: s\nX-Long: " + Repeated(Parser::kMaxLineLength + 10, 'l') +
         "\nX-After: 1\n\nbody\n"},
};

// Opens the file at path in reader as the filter holds a message: through its descriptor.
bool OpenHeldFile(Parser::Mailbox& reader, const std::string& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool opened = reader.OpenHeld(path, fd, size);
  ::close(fd);
  return opened;
}

TEST(HeaderBlock, HeldAndPathReadingsAgree) {
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reusedHeld, reusedByPath;
  for (const BlockCase& c : kBlocks) {
    // With the server's envelope before the block, and without.
    for (const std::string& text : {c.text, "P I 1 <s@t>\nR W 1 <r@t>\n\n" + c.text}) {
      const std::string path = files.Write("m.eml", text);
      Parser::Mailbox fresh;
      ASSERT_TRUE(fresh.Open(path));
      const Read byPath = ReadAll(fresh);
      ASSERT_TRUE(OpenHeldFile(reusedHeld, path, text.size()));
      ExpectSameRead(ReadAll(reusedHeld), byPath, c.name);
      ASSERT_TRUE(reusedByPath.Open(path));
      ExpectSameRead(ReadAll(reusedByPath), byPath, c.name);
    }
  }
}

// A hook that can make something only of a line holding its text, as it tells the reader.
struct TextHook {
  std::vector<std::string>* lines;
  std::string_view text;
};

void SeeLineHolding(void* context, const std::string& line, const kel::ptr<Parser::UserData>&) {
  const auto* hook = static_cast<const TextHook*>(context);
  if (line.find(hook->text) != std::string::npos) hook->lines->push_back("hook |" + line + "|");
}

// What a reader hands out, with the hook seeing the lines of at least minLength bytes (none:
// no hook), those holding text when it is not empty, and the reading ending at limit lines, and
// what it counted and saw on the way.
std::vector<std::string> ReadBounded(Parser::Mailbox& reader, std::size_t minLength,
                                     std::uint32_t limit, bool changedOnly,
                                     std::string_view text = {}) {
  constexpr std::size_t kNoHook = ~std::size_t{0};
  std::vector<std::string> lines;
  TextHook hook{&lines, text};
  if (minLength != kNoHook && !text.empty())
    reader.SetLineHook(&hook, &SeeLineHolding, kel::ptr<Parser::UserData>(new Parser::UserData),
                       changedOnly, minLength, text);
  else if (minLength != kNoHook)
    reader.SetLineHook(&lines, &SeeLine, kel::ptr<Parser::UserData>(new Parser::UserData),
                       changedOnly, minLength);
  reader.SetLineLimit(limit);
  std::string line;
  for (int guard = 0; guard < 10000 && reader.GetLine(line); ++guard)
    lines.push_back(reader.GetLineTag() + " |" + line + "|");
  lines.push_back("counted " + std::to_string(reader.GetLineCount()) +
                  (reader.SawEscape() ? " escape" : "") +
                  (reader.HookSawEscape() ? " hook escape" : ""));
  reader.ClearLineHook();
  reader.SetLineLimit(0);
  return lines;
}

// The held block's header lines that the reader would only count are passed over unread: with
// the hook seeing every line, the longer ones only, those holding its text, or none, at every
// line limit, the held reading hands out, hooks, counts and flags what the reading by path does.
// The blocks hold lines the reader must not pass over among ones it may: escapes, encoded words,
// folds, the headers it looks for, lines of each length around the hook's bounds, the hook's
// text in a folded line, at the block's start and end, in the body alone, made by decoding, and
// none of it.
TEST(HeaderBlock, LinesPassedOverReadAsByPath) {
  std::vector<BlockCase> blocks(std::begin(kBlocks), std::end(kBlocks) - 1);
  blocks.push_back({"escapes among plain lines",
                    "Return-Path: <a@b>\nX-A: 1\nX-Esc: \x1B$B\x1B(B\nX-B: 22\nDate: d\n\n"
                    "body\n"});
  blocks.push_back({"words in lines not looked for",
                    "X-A: 1\nX-W: =?us-ascii?q?w?=\nX-B: 2\nX-J: =?iso-2022-jp?q?=1B=24B?=\n"
                    "Message-ID: <m@n>\nX-C: \r\n"
                    "Received: r\r\n\r\nbody\n"});
  blocks.push_back({"plain runs between folds",
                    "Received: from a\n\tby b\nX-1: a\nX-2: bb\nX-3: ccc\nDKIM: v=1;\n h=x\n"
                    "List-Id: <l>\nMIME-Version: 1.0\nZ: \n\nbody\n"});
  blocks.push_back({"names that begin as the looked-for ones",
                    "Sender: s@t\nThread-Topic: t\nComments: c\nContent-Language: en\n"
                    "Fromage: x\nTo-Do: y\nCC-List: z\nSubjects: w\nX-A: 1\nfROM: f@g\ntO: a@b\n"
                    "cC: c@d\nX-B: 2\nSubject:\n Folded\nCc\n\t: e@f\nCONTENT-TYPE: text/html\n"
                    "content-transfer-encoding: 8bit\nSubject :x\nTo:\r\nS: 1\n\nbody\n"});
  blocks.push_back({"a blank line of blanks", "X-A: 1\n   \nX-B: 2\n\t\nX-C: 3\n\nbody\n"});
  blocks.push_back({"the hook's text in a folded line",
                    "Received: from a\n\tby b\nReceived: from c\n\tby *T* d\n\t(e)\n"
                    "DKIM: v=1;\n h=x\nX-Long: " +
                        Repeated(50, 'l') + "\n\nbody *T*\n"});
  blocks.push_back({"the hook's text at the ends",
                    "X-First: *T*\nReceived: from a\n\tby b\nX-2: bb\nX-Last: *T\n *T*\n\n"
                    "body\n"});
  blocks.push_back({"the hook's text cut by a fold",
                    "Received: from a *T\n\t* b\nX-1: a\nX-2: *\n T*\nX-3: ccc\n\nbody\n"});
  blocks.push_back(
      {"the hook's text in the body only", "X-A: 1\nReceived: a\n\tb\n\nbody *T* here\nmore\n"});
  blocks.push_back({"the hook's text made by decoding",
                    "X-A: 1\nSubject: =?us-ascii?q?=2AT=2A?=\nContent-Transfer-Encoding: "
                    "quoted-printable\n\nsee =2AT* now\nand *T=\n* then\n"});
  blocks.push_back({"a fold at the text's end", "X-A: 1\nReceived: a\n\tb\nX-B: 2\n\t*T*"});
  constexpr std::size_t kNoHook = ~std::size_t{0};
  // The hook's bounds: a shortest line and a text ("by b" holds a blank, so no line is nothing to
  // the hook for it, and "X-1" no byte that header lines seldom hold).
  struct Bound {
    std::size_t minLength;
    std::string_view text;
  };
  const Bound bounds[] = {{kNoHook, ""}, {0, ""},    {7, ""},     {9, ""},     {12, ""},
                          {20, ""},      {40, ""},   {0, "*T*"},  {12, "*T*"}, {40, "*T*"},
                          {0, "by b"},   {0, "X-1"}, {20, "*T\n"}};
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox held, byPath;
  for (const BlockCase& c : blocks) {
    for (const std::string& text : {c.text, "P I 1 <s@t>\nR W 1 <r@t>\n\n" + c.text}) {
      const std::string path = files.Write("m.eml", text);
      for (const Bound& bound : bounds) {
        for (std::uint32_t limit = 0; limit <= 14; ++limit) {
          for (const bool changedOnly : {false, true}) {
            ASSERT_TRUE(byPath.Open(path));
            const std::vector<std::string> expected =
                ReadBounded(byPath, bound.minLength, limit, changedOnly, bound.text);
            ASSERT_TRUE(OpenHeldFile(held, path, text.size()));
            ASSERT_EQ(ReadBounded(held, bound.minLength, limit, changedOnly, bound.text), expected)
                << c.name << ", hook from " << bound.minLength << " on \"" << bound.text
                << "\", limit " << limit;
          }
        }
      }
    }
  }
}

// A From or Subject value's words are decoded once, for the value and its line: the line handed
// to the hook and the value handed out are what decoding each of them gives.
TEST(HeaderBlock, FromAndSubjectWordsDecodeOnceForValueAndLine) {
  const char* const lines[] = {
      "From: =?utf-8?B?SsO2cmc=?= <a@b>",
      "From:\t=?us-ascii?q?x?=;;",
      "FROM:=?us-ascii?q?a?==?us-ascii?q?b?=",
      "From: =?koi8-r?q?=F0?= <k@l>",
      "From: =?utf-8?x?no marker?=",
      "From: =?utf-8?q?no end",
      "From: a?=b =?c",
      "From: plain <p@q>",
      "Subject:;",
      "Subject: =?us-ascii?q?a?= and =?us-ascii?q?b?=;",
      "subject: =?us-ascii?q?=3D=3Fx?= y",
      "Subject: ?=?",
      "Subject: =?us-ascii?q?;?=",
  };
  testsupport::TempFolder files("tq-parser");
  for (const char* header : lines) {
    const std::string line = header;
    Parser::Mailbox reference;
    std::string decodedLine = line;
    reference.DecodeEncodedWords(decodedLine);
    std::string value;
    ASSERT_TRUE(Parser::MatchHeader(
        Parser::FoldAscii(static_cast<unsigned char>(line[0])) == 'f' ? "from:" : "subject:", line,
        value));
    reference.DecodeEncodedWords(value);
    const std::string path = files.Write("m.eml", line + "\n\nbody\n");
    for (const bool held : {false, true}) {
      Parser::Mailbox reader;
      if (held) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(reader.OpenHeld(path, fd, line.size() + 7));
        ::close(fd);
      } else {
        ASSERT_TRUE(reader.Open(path));
      }
      const Read read = ReadAll(reader);
      ASSERT_GE(read.lines.size(), 3u) << line;
      EXPECT_EQ(read.lines[1], "hook |" + decodedLine + "|") << line;
      if (!value.empty()) {
        EXPECT_NE(read.lines[2].find("|" + value + "|"), std::string::npos) << line;
      }
      EXPECT_EQ(read.notes, reference.GetNotes()) << line;
    }
  }
}

// A folded line continues the value before it with one blank and its text from the first byte
// that is no blank, tab, CR or LF; a CR that ends a line stays in the value it ends.
struct FoldCase {
  const char* block;
  const char* subject;
};
const FoldCase kFolds[] = {
    {"Subject: a\n b\n\n", "a b"},
    {"Subject: a\n\t\tb c\n\n", "a b c"},
    {"Subject: a\n \t \r b\n\n", "a b"},
    {"Subject: a\r\n\tb\r\n\r\n", "a\r b\r"},
    {"Subject: a\n \n\tb\n\n", "a  b"},  // a fold of blanks only adds its blank
    {"Subject: a\n \r\n\n", "a "},
    {"Subject:\n b\n\n", " b"},
    {"Subject: a\n b\nX-A: 1\n c\n\n", "a b"},
};

TEST(HeaderBlock, FoldedLinesJoinTheValueBefore) {
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reader;
  for (const FoldCase& c : kFolds) {
    const std::string text = std::string(c.block) + "body\n";
    const std::string path = files.Write("m.eml", text);
    ASSERT_TRUE(OpenHeldFile(reader, path, text.size()));
    const auto found = reader.GetHeaders().find("subject");
    ASSERT_NE(found, reader.GetHeaders().end()) << c.block;
    ASSERT_EQ(found->second.size(), 1U) << c.block;
    EXPECT_EQ(found->second.front(), c.subject) << c.block;
  }
}

// The hook's text is taken for what its bytes are, wherever it stands: a text written where the
// last one stood (the same place and size) with a blank in it is told anew. A message that lacks
// the text shows the hook none of its lines of input bytes; with a blank in the text, every one
// (each fetched line, the unfolded one again, and the body line).
TEST(HeaderBlock, HookTextWrittenInPlaceIsToldAnew) {
  const std::string message = "X-A: 11\nReceived: from a\n\tby b\nX-B: 222\n\nbody one\n";
  struct Step {
    const char* text;
    std::size_t hooked;  // lines the hook sees
  };
  const Step steps[] = {{"*T*", 0}, {"* T", 7}, {"*T*", 0}, {"T\t*", 7}, {"*T*", 0}};
  testsupport::TempFolder files("tq-parser");
  const std::string path = files.Write("m.eml", message);
  Parser::Mailbox reader;
  std::string text(3, ' ');
  for (const Step& step : steps) {
    text.assign(step.text);
    std::vector<std::string> lines;
    ASSERT_TRUE(OpenHeldFile(reader, path, message.size()));
    reader.SetLineHook(&lines, &SeeLine, kel::ptr<Parser::UserData>(new Parser::UserData), true, 0,
                       text);
    std::string line;
    for (int guard = 0; guard < 100 && reader.GetLine(line); ++guard) {
    }
    reader.ClearLineHook();
    EXPECT_EQ(lines.size(), step.hooked) << step.text;
  }
}

}  // namespace
