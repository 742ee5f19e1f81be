#include "parser/mailbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kel/strings.h"
#include "parser/text.h"
#include "support/peak_memory.h"
#include "support/piece_source.h"
#include "support/temp_folder.h"

namespace {

// Printable form of a line: bytes outside 0x20..0x7E as \xNN.
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Everything the caller of the reader sees, one item a line.
std::string Dump(Parser::Mailbox& reader) {
  std::ostringstream out;
  std::string line;
  int guard = 0;
  while (reader.GetLine(line) && ++guard < 10000) {
    if (reader.ClearNewMessage()) out << "== message " << reader.GetMessageCount() << "\n";
    const std::string& tag = reader.GetLineTag();
    out << (tag.empty() ? "BODY" : tag) << " |" << Escape(line) << "|\n";
  }
  out << "attachments:";
  for (const auto& a : reader.GetAttachments()) out << ' ' << a;
  out << "\nnotes:\n";
  for (const auto& n : reader.GetNotes()) out << "  " << Escape(n) << "\n";
  out << "messages: " << reader.GetMessageCount() << "\n";
  out << "tocc: " << Escape(reader.GetToCcText()) << "\n";
  return out.str();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Golden files: each message or mailbox file in the fixture folder with the same name plus
// ".expected". TQ_UPDATE_GOLDEN=1 rewrites the expected files (review them before committing).
TEST(Mailbox, GoldenFixtures) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TQ_FIXTURES)) {
    const auto ext = entry.path().extension();
    if (ext != ".eml" && ext != ".mbox") continue;
    ++seen;
    Parser::Mailbox reader;
    ASSERT_TRUE(reader.Open(entry.path().string())) << entry.path();
    const std::string got = Dump(reader);
    const std::string expectedPath = entry.path().string() + ".expected";
    if (std::getenv("TQ_UPDATE_GOLDEN")) std::ofstream(expectedPath, std::ios::binary) << got;
    EXPECT_EQ(got, ReadFile(expectedPath)) << entry.path();
  }
  EXPECT_GE(seen, 10);
}

// What one message gives does not depend on the message read before it with the same reader:
// each fixture reads the same after every other fixture as with a fresh reader.
TEST(Mailbox, ReusedReaderReadsLikeAFreshOne) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(TQ_FIXTURES)) {
    const auto ext = entry.path().extension();
    if (ext == ".eml" || ext == ".mbox") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    Parser::Mailbox fresh;
    ASSERT_TRUE(fresh.Open(path));
    const std::string expected = Dump(fresh);
    for (const std::string& before : paths) {
      Parser::Mailbox reused;
      ASSERT_TRUE(reused.Open(before));
      Dump(reused);
      ASSERT_TRUE(reused.Open(path));
      EXPECT_EQ(Dump(reused), expected) << path << " read after " << before;
    }
  }
}

// Dump and what the scan asks of the reader afterwards: the header table, the envelope.
std::string DumpAll(Parser::Mailbox& reader) {
  std::string out = Dump(reader);
  std::map<std::string, std::vector<std::string>> headers(reader.GetHeaders().begin(),
                                                          reader.GetHeaders().end());
  for (const auto& [name, values] : headers)
    for (const std::string& value : values) out += "header " + name + ": " + Escape(value) + "\n";
  out += "return path: " + reader.GetReturnPath() + "\nrecipients:";
  for (const std::string& r : reader.GetRecipients()) out += " " + r;
  out += "\nsource: " + reader.GetEnvelopeProtocol() + " " + reader.GetEnvelopeSourceAddress() +
         (reader.IsTrustedSource() ? " trusted" : "") +
         (reader.IsAuthenticatedSource() ? " authenticated" : "") + "\nreceived:";
  for (const std::string& a : reader.GetReceivedAddresses()) out += " " + a;
  out += "\nlines: " + std::to_string(reader.GetLineCount()) + "\n";
  return out;
}

// The fixture messages and mailboxes, and one message with the server's envelope, by name.
std::vector<std::pair<std::string, std::string>> PieceFixtures() {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& entry : std::filesystem::directory_iterator(TQ_FIXTURES)) {
    const auto ext = entry.path().extension();
    if (ext == ".eml" || ext == ".mbox")
      texts.emplace_back(entry.path().filename().string(), ReadFile(entry.path()));
  }
  std::sort(texts.begin(), texts.end());
  texts.emplace_back("envelope.eml",
                     "P I 12 <Sender@Example.COM>\nR W 1 <Ann@Example.com>\n"
                     "S <Auth.User@Example.com> smtp [192.0.2.7]\nO L\n\n"
                     "Received: from a.example ([198.51.100.4]) by b.example\n"
                     "From: =?utf-8?q?J=C3=BCrgen?= <j@example.com>\nSubject: split\n"
                     "Content-Type: text/plain; charset=utf-8\n"
                     "Content-Transfer-Encoding: base64\n\nSGVsbG8sIHdvcmxkIQo=\n");
  return texts;
}

// The reader's output does not depend on how its input arrives: a message handed out in two
// pieces, split at every byte, in pieces of each size of a table, and held whole as the filter
// holds it (its header lines read in place), from its file or from a text by a reader that read
// the message before, reads as the whole file read in chunks does.
TEST(Mailbox, ReadsTheSameWhereverItsInputIsSplit) {
  testsupport::TempFolder files("tq-pieces");
  const std::vector<std::vector<std::size_t>> kPieceSizes = {{1},  {2},    {3},           {7},
                                                             {64}, {4096}, {1, 5, 2, 80}, {13, 1}};
  Parser::Mailbox from_text;
  for (const auto& [name, text] : PieceFixtures()) {
    Parser::Mailbox whole;
    const std::string path = files.Write(name, text);
    ASSERT_TRUE(whole.Open(path)) << name;
    const std::string expected = DumpAll(whole);
    Parser::Mailbox held;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    const bool opened = held.OpenHeld(path, fd, text.size());
    ::close(fd);
    ASSERT_TRUE(opened) << name;
    ASSERT_EQ(DumpAll(held), expected) << name << " held whole";
    if (!name.ends_with(".mbox")) {
      from_text.OpenText(name, text);
      ASSERT_EQ(DumpAll(from_text), expected) << name << " read from a text";
    }
    Parser::Mailbox reader;
    for (std::size_t split = 1; split < text.size(); ++split) {
      testsupport::PieceSource source(text, {split, text.size()});
      ASSERT_TRUE(reader.OpenSource(name, source, text.size())) << name;
      ASSERT_EQ(DumpAll(reader), expected) << name << " split at " << split;
    }
    for (const auto& pieces : kPieceSizes) {
      for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{text.size()}}) {
        testsupport::PieceSource source(text, pieces);
        ASSERT_TRUE(reader.OpenSource(name, source, size)) << name;
        EXPECT_EQ(DumpAll(reader), expected)
            << name << " in pieces of " << testing::PrintToString(pieces) << ", size " << size;
      }
    }
  }
}

struct Opened {
  testsupport::TempFolder files{"tq-parser"};
  Parser::Mailbox reader;
  Opened(const std::string& content, const std::string& name = "m.eml") {
    path = files.Write(name, content);
    opened = reader.Open(path);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string line;
    while (reader.GetLine(line)) lines.push_back(line);
    return lines;
  }
  std::string path;
  bool opened = false;
};

TEST(Mailbox, LineLimitCountsPerPart) {
  std::string body;
  for (int i = 1; i <= 150; ++i) body += "line " + std::to_string(i) + "\n";
  Opened single("Subject: s\n\n" + body);
  single.reader.SetLineLimit(100);
  auto lines = single.Lines();
  // The 100th fetched line (the header line, the blank line, then the body) ends the message.
  ASSERT_EQ(lines.size(), 99u);
  EXPECT_EQ(lines.front(), "s");
  EXPECT_EQ(lines.back(), "line 97");

  // Each delimiter restarts the count: the delimiter, the part header, the blank line, then
  // 96 body lines of the second part.
  const std::string part = "--b\nContent-Type: text/plain\n\n";
  Opened parts("Content-Type: multipart/mixed; boundary=b\n\n" + part +
               body.substr(0, body.find("line 80\n")) + part + body);
  parts.reader.SetLineLimit(100);
  auto partLines = parts.Lines();
  ASSERT_EQ(partLines.size(), 1u + 1 + 79 + 1 + 96);
  EXPECT_EQ(partLines[80], "line 79");
  EXPECT_EQ(partLines.back(), "line 96");
}

// A limit ends a single message at its limit-th fetched line; no limit (0) never does, and a
// mailbox file is never cut. Header lines, the blank line and body lines all count.
TEST(Mailbox, LineLimitEdges) {
  const std::string message = "Subject: s\n\nb1\nb2\nb3\n";  // five fetched lines
  struct LimitCase {
    std::uint32_t limit;
    std::size_t handedOut;
  };
  const LimitCase cases[] = {{0, 5}, {1, 0}, {2, 1}, {3, 2}, {5, 4}, {6, 5}, {1000, 5}};
  for (const LimitCase& c : cases) {
    Opened single(message);
    single.reader.SetLineLimit(c.limit);
    EXPECT_EQ(single.Lines().size(), c.handedOut) << c.limit;
    Opened box("From a@b Mon Jan  1 00:00:00 2024\n" + message, "m.mbox");
    box.reader.SetLineLimit(c.limit);
    EXPECT_EQ(box.Lines().size(), 5u) << c.limit;
  }
}

TEST(Mailbox, ReturnPathAndContentTypePreferences) {
  Opened withAccount(
      "Received: from x ([1.2.3.4]) (account Boss@Example.com ) by y\n"
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n\nhi\n");
  EXPECT_EQ(withAccount.reader.GetReturnPath(), "boss@example.com");
  std::string line;
  std::string seen;
  while (withAccount.reader.GetLine(line))
    if (line == "hi") seen = withAccount.reader.GetContentType();
  EXPECT_EQ(seen, "text/html");
  Opened single("Content-Type: text/plain\n\nbody\n");
  while (single.reader.GetLine(line))
    if (line == "body") seen = single.reader.GetContentType();
  EXPECT_EQ(seen, "text/plain");

  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(files.Write("e.eml", "P I <Sender@Example.com>\n\nSubject: x\n\n")));
  EXPECT_EQ(reader.GetReturnPath(), "sender@example.com");
}

TEST(Mailbox, SeekAttachedMessageReadsItsHeaders) {
  Opened m(
      "Subject: outer\nContent-Type: multipart/mixed; boundary=q\n\n--q\n"
      "Content-Type: message/rfc822\n\nReceived: from a ([5.6.7.8]) by b\nSubject: "
      "inner\n\nbody\n--q--\n");
  m.reader.SeekAttachedMessage();
  auto lines = m.Lines();
  EXPECT_TRUE(m.reader.AttachedMessageFound());
  EXPECT_EQ(m.reader.GetHeaders().at("subject"), std::vector<std::string>{"inner"});
  EXPECT_EQ(m.reader.GetReceivedAddresses(), std::vector<std::string>{"5.6.7.8"});
  // The attached message has no Content-Type, so its body is plain text.
  EXPECT_EQ(lines, (std::vector<std::string>{"outer", "", "", "inner", "", "body"}));
}

void CountHook(void* context, const std::string& line, const kel::ptr<Parser::UserData>&) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

TEST(Mailbox, LineHookSeesFetchedAndDecodedLines) {
  Opened m("Subject: =?us-ascii?q?a=41?=\n continued\n\nbody  \n");
  std::vector<std::string> seen;
  kel::ptr<Parser::UserData> data(new Parser::UserData);
  m.reader.SetLineHook(&seen, &CountHook, data);
  EXPECT_FALSE(data.Unique());
  auto lines = m.Lines();
  // The blank line that ends the header block is handed out as an empty body line.
  EXPECT_EQ(lines, (std::vector<std::string>{"aA continued", "", "body"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"Subject: =?us-ascii?q?a=41?=", "Subject: aA continued",
                                            "", "", "body  ", "body", "", ""}));
  m.reader.ClearLineHook();
  EXPECT_TRUE(data.Unique());
}

// A hook installed with changedOnly is spared the second look at a line that lost no more than
// its trailing white bytes; every text it would have seen otherwise it still sees, in order.
TEST(Mailbox, ChangedOnlyHookSeesEveryChangedLook) {
  struct Case {
    const char* name;
    std::string text;
    std::string file;
    std::uint32_t limit;
  };
  const Case cases[] = {
      {"plain", "Subject: a\n\nbody  \nnext\n", "m.eml", 0},
      {"crlf", "Subject: a\r\nTo: b\r\n\r\nbody\r\n\r\nlast", "m.eml", 0},
      {"folded and encoded", "Subject: =?us-ascii?q?a=41?=\n continued\nX-A: b\n\nbody\n", "m.eml",
       0},
      {"parts",
       "Content-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: text/plain\n"
       "Content-Transfer-Encoding: base64\n\neDEKeDIgCg==\n--q\nContent-Type: text/html\n"
       "Content-Transfer-Encoding: quoted-printable\n\na=3Db =\nc  \n--q--\n",
       "m.eml", 0},
      {"mailbox", "From a\nSubject: a\n\nx \n\nFrom b\nSubject: b\n\ny\n", "m.mbox", 0},
      {"line limit", "Subject: a\n\none \ntwo \nthree\n", "m.eml", 4},
  };
  // The hook's looks with trailing white taken off, a look equal to the one before left out.
  auto collapsed = [](const std::vector<std::string>& looks) {
    std::vector<std::string> out;
    for (std::string look : looks) {
      while (!look.empty() && Parser::IsWhite(static_cast<unsigned char>(look.back())))
        look.pop_back();
      if (out.empty() || out.back() != look) out.push_back(look);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> every, changed, every_lines, changed_lines;
    for (bool changed_only : {false, true}) {
      Opened m(c.text, c.file);
      ASSERT_TRUE(m.opened);
      m.reader.SetLineLimit(c.limit);
      auto& seen = changed_only ? changed : every;
      m.reader.SetLineHook(&seen, &CountHook, kel::ptr<Parser::UserData>(new Parser::UserData),
                           changed_only);
      (changed_only ? changed_lines : every_lines) = m.Lines();
    }
    EXPECT_EQ(changed_lines, every_lines);
    EXPECT_LT(changed.size(), every.size());
    EXPECT_EQ(collapsed(changed), collapsed(every));
  }
  // The first look at each line is always made; the second only at the rewritten header.
  Opened m("Subject: =?us-ascii?q?a=41?=\n continued\n\nbody  \n");
  std::vector<std::string> seen;
  m.reader.SetLineHook(&seen, &CountHook, kel::ptr<Parser::UserData>(new Parser::UserData), true);
  m.Lines();
  EXPECT_EQ(seen, (std::vector<std::string>{"Subject: =?us-ascii?q?a=41?=", "Subject: aA continued",
                                            "", "body  ", ""}));
}

const char kQpHead[] = "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n";

// HookSawEscape must tell exactly whether any line the hook was handed held an escape byte,
// whichever of the hook's two looks at a line brought it and across parts and messages.
TEST(Mailbox, HookSawEscapeAgreesWithTheHooksLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string file;
    bool escape;
  };
  const Case cases[] = {
      {"none", "Subject: a\n\nbody\n", "m.eml", false},
      {"body", "Subject: a\n\nx\x1by\n", "m.eml", true},
      {"header line", "Subject: \x1b$Bx\n\nbody\n", "m.eml", true},
      {"folded continuation", "Subject: a\n \x1b$Bx\n\nbody\n", "m.eml", true},
      {"encoded word", "Subject: =?iso-2022-jp?B?GyRCJEIbKEI=?=\n\nbody\n", "m.eml", true},
      {"part header folded",
       "Content-Type: multipart/mixed; boundary=q\n\n--q\n"
       "Content-Type: text/plain;\n name=\"\x1b.txt\"\n\nplain\n--q--\n",
       "m.eml", true},
      {"earlier part",
       "Content-Type: multipart/mixed; boundary=q\n\n--q\n"
       "Content-Type: text/plain\n\nx\x1by\n--q\nContent-Type: text/plain\n\nplain\n--q--\n",
       "m.eml", true},
      {"base64 body", "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\neBt5Cg==\n",
       "m.eml", true},
      // Quoted-printable lines are searched only once an escape sequence decoded to the byte,
      // or where the raw input holds one; each way of decoding one is covered.
      {"quoted-printable none", std::string(kQpHead) + "a=3Db\nsoft=\nbreak\n", "m.eml", false},
      {"quoted-printable in a run", std::string(kQpHead) + "a=1Bb\n", "m.eml", true},
      {"quoted-printable lower case", std::string(kQpHead) + "a=1bb\n", "m.eml", true},
      {"quoted-printable at line end", std::string(kQpHead) + "ab=1B\nnext\n", "m.eml", true},
      {"quoted-printable cut short", std::string(kQpHead) + "ab=1B", "m.eml", true},
      {"quoted-printable after a soft break", std::string(kQpHead) + "ab=\n=1B\n", "m.eml", true},
      {"quoted-printable later line", std::string(kQpHead) + "plain\nmore\nx=1B\n", "m.eml", true},
      {"quoted-printable raw", std::string(kQpHead) + "a\x1b b\n", "m.eml", true},
      {"quoted-printable malformed", std::string(kQpHead) + "a=1Gb=G1\x1b=\x1b\n", "m.eml", true},
      {"earlier message", "From a\nSubject: a\n\nx\x1by\n\nFrom b\nSubject: b\n\nplain\n", "m.mbox",
       true},
      {"trailing white only", "Subject: a\n\nbody \t\n", "m.eml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened m(c.text, c.file);
    ASSERT_TRUE(m.opened);
    std::vector<std::string> seen;
    m.reader.SetLineHook(&seen, &CountHook, kel::ptr<Parser::UserData>(new Parser::UserData));
    m.Lines();
    m.reader.ClearLineHook();
    const bool in_lines = std::any_of(seen.begin(), seen.end(), [](const std::string& line) {
      return line.find('\x1b') != std::string::npos;
    });
    EXPECT_EQ(in_lines, c.escape);
    EXPECT_EQ(m.reader.HookSawEscape(), in_lines);
  }
}

// A hook that asks for lines of at least some length sees exactly the looks of that length that
// a hook without the bound sees, in order, with either kind of second look; the lines handed
// out and HookSawEscape (an escape byte in a line too short for the hook) do not change.
TEST(Mailbox, HookWithAMinimumLengthSeesTheLongerLooks) {
  const std::string text =
      "Subject: =?us-ascii?q?a=41?=\n continued\nTo: b\r\nX-Short: \x1b\n\nbody  \n"
      "a\n\nsixteen bytes...\nseventeen bytes..\n";
  const std::string mailbox = "From a\nSubject: a\n\nx \n\nFrom b\nSubject: bb\n\nyyyy\n";
  for (const auto& [content, file] : {std::pair{text, "m.eml"}, std::pair{mailbox, "m.mbox"}}) {
    for (bool changed_only : {false, true}) {
      for (std::size_t min_length : {std::size_t{1}, std::size_t{5}, std::size_t{16}}) {
        SCOPED_TRACE(std::string(file) + " " + std::to_string(changed_only) + " " +
                     std::to_string(min_length));
        std::vector<std::string> every, bounded;
        Opened all(content, file);
        all.reader.SetLineHook(&every, &CountHook, kel::ptr<Parser::UserData>(new Parser::UserData),
                               changed_only);
        const auto every_lines = all.Lines();
        Opened some(content, file);
        some.reader.SetLineHook(&bounded, &CountHook,
                                kel::ptr<Parser::UserData>(new Parser::UserData), changed_only,
                                min_length);
        EXPECT_EQ(some.Lines(), every_lines);
        std::erase_if(every, [&](const std::string& look) { return look.size() < min_length; });
        EXPECT_EQ(bounded, every);
        EXPECT_EQ(some.reader.HookSawEscape(), all.reader.HookSawEscape());
      }
    }
  }
}

TEST(Mailbox, EscapeByteAndHostileStructureStayBounded) {
  // Deep nesting without closing delimiters: the reader follows kMaxBoundaryDepth levels and
  // reads the deeper ones as text, so the text at the bottom is still seen; every level left
  // open is reported among the message's own notes when it ends.
  std::string nested = "Content-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 0; i < 2000; ++i)
    nested += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
              std::to_string(i + 1) + "\n\n";
  nested += "--b2000\nContent-Type: text/plain\n\ntext \x1b$B\n";
  Opened m(nested);
  std::string line;
  bool escape = false;
  std::size_t deepest = 0;
  std::vector<std::string> lines;
  while (m.reader.GetLine(line)) {
    lines.push_back(line);
    escape = escape || m.reader.SawEscape();
    deepest = std::max(deepest, m.reader.BoundaryDepth());
  }
  EXPECT_EQ(deepest, Parser::kMaxBoundaryDepth);
  // The input ends inside the innermost part: its text, then one empty line.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "text \x1b$B");
  EXPECT_EQ(lines.back(), "");
  EXPECT_TRUE(escape);
  // The end of the input closed the deepest level followed; the 99 around it are reported.
  const auto& notes = m.reader.GetNotes();
  EXPECT_EQ(notes.size(), 100u);
  EXPECT_EQ(notes.count("Orphaned part boundary on stack :b98"), 1u);
  EXPECT_EQ(notes.count("Note: MIME parts nested too deeply, the deepest read as text."), 1u);
  // The next message starts clean: the notes were this message's own.
  ASSERT_TRUE(m.reader.Open(m.files.Write("next.eml", "Subject: next\n\nbody\n")));
  m.Lines();
  EXPECT_TRUE(m.reader.GetNotes().empty());
}

TEST(Mailbox, SinglePartWithTransferEncoding) {
  // Promoted to one part: decoded when it is text or has no type at all (plain text then),
  // swallowed when it has another type.
  Opened text("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nYQ==\n");
  EXPECT_EQ(text.Lines(), (std::vector<std::string>{"", "a"}));
  Opened untyped("Content-Transfer-Encoding: base64\n\nYQ==\n");
  EXPECT_EQ(untyped.Lines(), (std::vector<std::string>{"", "a"}));
  Opened image("Content-Type: image/gif\nContent-Transfer-Encoding: base64\n\nYQ==\n");
  EXPECT_EQ(image.Lines(), std::vector<std::string>{""});
}

}  // namespace

// The To/Cc text equals decoding the whole collected text again before each value is added,
// also when an encoded word is only completed by a later To or Cc line.
TEST(Mailbox, ToCcTextDecodesAsCollected) {
  const std::vector<std::vector<std::string>> kBlocks = {
      {"=?utf-8?q?Ann?= <a@example.com>", "b@example.com", "=?iso-8859-1?b?Qm9i?= <c@example.com>",
       "d"},
      {"=?utf-8", "?q?split?= <a@example.com>", "b@example.com", "c"},
      {"x==?utf-8?q?=3Futf-8=3Fq=3FZ=3F=3D", "?=", "c", "d", "e"},
      {"=?", "plain", "=?utf-8?q?late?=", "x"},
      std::vector<std::string>(300, "=?utf-8"),
  };
  for (const auto& values : kBlocks) {
    std::string headers;
    for (std::size_t i = 0; i < values.size(); ++i)
      headers += (i % 2 ? "Cc: " : "To: ") + values[i] + "\n";
    Opened m(headers + "\nbody\n");
    m.Lines();
    Parser::Mailbox reference;
    std::string expected;
    for (const std::string& value : values) {
      reference.DecodeEncodedWords(expected);
      expected += value + ";";
    }
    EXPECT_EQ(m.reader.GetToCcText(), expected) << headers;
  }
}

namespace {

// Huge lines of every kind a message can hold: memory stays within a few line limits, whatever
// the message's size, and each message says what was dropped.
TEST(Mailbox, HugeLinesCostBoundedMemory) {
  testsupport::TempFolder folder("tq-parser");
  const std::size_t huge = 48 * testsupport::kMiB;
  struct Case {
    const char* name;
    std::string head, tail;
  };
  const Case cases[] = {
      {"header line", "Subject: ", "\n\nbody\n"},
      {"folded header", "To: a@b.example\n", "\n\nbody\n"},
      {"body line", "Subject: s\n\n", "\nlast\n"},
      {"base64 text without a line end",
       "Subject: s\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n", "\n"},
      {"no envelope, no headers", "", ""},
  };
  for (const Case& c : cases) {
    // Written piece by piece: a message built in memory would raise the peak beforehand.
    const std::string path = folder.Path() + "/huge.msg";
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << c.head;
      const bool folded = std::string(c.name) == "folded header";
      std::string piece;
      for (int i = 0; piece.size() < testsupport::kMiB; ++i)
        piece += folded ? " c" + std::to_string(i) + "@d.example,\n" : std::string(64, 'Q');
      for (std::size_t written = 0; written < huge; written += piece.size()) file << piece;
      file << c.tail;
      ASSERT_TRUE(file.good());
    }
    const std::size_t before = testsupport::PeakResidentBytes();
    Parser::Mailbox reader;
    ASSERT_TRUE(reader.Open(path)) << c.name;
    std::string line;
    std::size_t longest = 0;
    while (reader.GetLine(line)) longest = std::max(longest, line.size());
    EXPECT_LE(longest, Parser::kMaxLineLength) << c.name;
    EXPECT_EQ(reader.GetNotes().count(Parser::kLongLineNote), 1u) << c.name;
    reader.Close();
    EXPECT_LT(testsupport::PeakResidentBytes() - before, 24 * testsupport::kMiB) << c.name;
  }
}

}  // namespace
