#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <map>
#include <random>

#include "bigint/descipher.h"
#include "cgp/controller_link.h"
#include "cgp/core_values.h"
#include "kel/codecs.h"
#include "kel/strings.h"
#include "parser/mailbox.h"
#include "parser/text.h"
#include "support/temp_folder.h"

namespace {

std::string Token(const char* code, const char* hex) {
  return std::string(code) + '\xA4' + hex + '\xA4';
}

struct WordCase {
  const char* name;
  std::string in;
  std::string out;
  const char* note;
};

const WordCase kWords[] = {
    {"q word latin-1", "=?iso-8859-1?q?caf=E9?= ok", "caf\xE9 ok", nullptr},
    {"b and q mixed", "=?utf-8?B?aGk=?= and =?US-ASCII?Q?there_you?=", "hi and there_you", nullptr},
    {"utf-8 word interpreted", "=?utf-8?b?5Lit?=", Token("UN", "4e2d"), nullptr},
    {"gb2312 word", "=?gb2312?B?sKE=?=x", Token("GB", "b0a1") + "x", nullptr},
    {"windows-1251 read as euc-kr", "=?windows-1251?q?=C7=D1?=", Token("KR", "c7d1"), nullptr},
    {"euc-kr word", "=?EUC-KR?Q?=C7=D1?=", Token("KR", "c7d1"), nullptr},
    {"big5 word", "=?big5?q?=A4=40?=", Token("B5", "a440"), nullptr},
    {"shift-jis word", "=?shift-jis?q?=82=A0\\?=", Token("SJ", "82a0") + "\xA5", nullptr},
    {"utf-16 word is big-endian", "=?utf-16?b?2D3eAABB?=", Token("UN", "1f600") + "A", nullptr},
    {"charsets kept as they are",
     "=?no_charset?q?=E9?=/=?windows-1252?q?=E9?=/=?us-ascii?q?=E9?=", "\xE9/\xE9/\xE9", nullptr},
    {"unknown charset", "=?koi8-r?q?=F0?=", "\xF0",
     "Header line: (just a note, don't worry) no interpreter for koi8-r character set"},
    {"no marker", "=?utf-8?x?abc?=", "=?utf-8?x?abc?=", nullptr},
    {"no end", "=?utf-8?q?abc", "=?utf-8?q?abc", nullptr},
    {"inserted text not searched again", "=?us-ascii?q?=3D=3Fx?= y", "=?x y", nullptr},
};

TEST(Headers, DecodeEncodedWords) {
  for (const WordCase& c : kWords) {
    Parser::Mailbox reader;
    std::string text = c.in;
    reader.DecodeEncodedWords(text);
    EXPECT_EQ(text, c.out) << c.name;
    std::set<std::string> notes;
    if (c.note) notes.insert(c.note);
    EXPECT_EQ(reader.GetNotes(), notes) << c.name;
  }
}

TEST(Headers, ManyOpenersStayLinear) {
  // A hostile header full of "=?" and markers but no word end must not take quadratic time.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "=?a?q?x ";
  Parser::Mailbox reader;
  std::string copy = text;
  reader.DecodeEncodedWords(copy);
  EXPECT_TRUE(copy == text);
}

TEST(Headers, MatchHeader) {
  struct {
    const char* line;
    bool match;
    const char* out;
  } cases[] = {
      {"Subject: hello", true, "hello"},   {"SUBJECT:\tx y ", true, "x y "},
      {"subject:", false, "unchanged"},    {"subject:   ", true, ""},
      {"Subjects: x", false, "unchanged"}, {"Content-Type: text/plain;", true, "text/plain"},
      {"Subject: ;", true, ";"},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    const char* name = std::string(c.line).starts_with("Content") ? "content-type:" : "subject:";
    EXPECT_EQ(Parser::MatchHeader(name, c.line, out), c.match) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
}

// The name's last byte is compared before the rest: whichever byte differs, and in whichever
// case the line spells the name, the answer is that of a comparison from the first byte.
TEST(Headers, MatchHeaderComparesEveryByteOfTheName) {
  struct {
    const char* name;
    const char* line;
    bool match;
    const char* out;
  } cases[] = {
      {"", "x", true, "x"},
      {"subject:", "Subject; x", false, "unchanged"},
      {"subject:", "Xubject: x", false, "unchanged"},
      {"subject:", "SUBJECT:x", true, "x"},
      {"x-a", "X-A b", true, "b"},
      {"x-a", "X-B b", false, "unchanged"},
      {"x-a", "x-a", false, "unchanged"},
      {"to:", "TO:  a;;\r", true, "a"},
      {"content-transfer-encoding:", "Content-Type: text/plain; charset=\"utf-8\"", false,
       "unchanged"},
      {"content-transfer-encoding:", "Content-Transfer-Encodinx: base64", false, "unchanged"},
      {"content-transfer-encoding:", "CONTENT-TRANSFER-ENCODING: base64", true, "base64"},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(Parser::MatchHeader(c.name, c.line, out), c.match) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
  std::string line = "Subject: in place";
  EXPECT_TRUE(Parser::MatchHeader("subject:", line, line));
  EXPECT_EQ(line, "in place");
}

// The name is compared through a table of folded bytes: at every length, with each byte swapped
// for its other case, for a byte one case-bit away that is no letter ('@' and '`', '[' and '{')
// or for a byte above 0x7F, the answer is that of the text comparison without case.
TEST(Headers, MatchHeaderAgreesWithTheByteComparison) {
  const std::string bytes = "aZ-m@[`{\xC1\xE1z0A";
  const auto other = [](char c) -> char {
    switch (c) {
      case '@':
        return '`';
      case '`':
        return '@';
      case '[':
        return '{';
      case '{':
        return '[';
      case '\xC1':
        return '\xE1';
      case '\xE1':
        return '\xC1';
      default:
        return static_cast<char>(c ^ 0x20);
    }
  };
  for (std::size_t length = 0; length <= 26; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += bytes[(i * 7 + length) % bytes.size()];
    for (std::size_t changed = 0; changed <= length; ++changed) {
      std::string line = name;
      if (changed < length) line[changed] = other(line[changed]);
      line += " value";
      std::string out;
      EXPECT_EQ(Parser::MatchHeader(name, line, out), Parser::StartsWithNoCase(line, name))
          << length << " " << changed;
    }
  }
}

// Every pair of bytes, placed first and last in names of lengths on both sides of the word size
// and of word multiples: the answer is that of the text comparison without case.
TEST(Headers, MatchHeaderAgreesForEveryBytePair) {
  for (const std::size_t length : {1, 7, 8, 9, 17, 26}) {
    for (const std::size_t at : {std::size_t{0}, length - 1}) {
      for (int a = 0; a < 256; ++a) {
        std::string name(length, 'k');
        name[at] = static_cast<char>(a);
        for (int b = 0; b < 256; ++b) {
          std::string line = name;
          line[at] = static_cast<char>(b);
          line += " v";
          std::string out;
          ASSERT_EQ(Parser::MatchHeader(name, line, out), Parser::StartsWithNoCase(line, name))
              << length << " " << at << " " << a << " " << b;
        }
      }
    }
  }
}

TEST(Headers, GetHeaderParameter) {
  struct {
    const char* parameter;
    const char* line;
    bool found;
    const char* out;
  } cases[] = {
      {"boundary=", "Content-Type: multipart/mixed; boundary=\"a b;c\"", true, "a b;c"},
      {"boundary=", "Content-Type: multipart/mixed; boundary=\"abc", false, "unchanged"},
      {"boundary=", "Content-Type: multipart/mixed; BOUNDARY=abc; charset=x", true, "abc"},
      {"boundary=", "Content-Type: multipart/mixed; boundary=abc def", true, "abc"},
      {"boundary=", "Content-Type: multipart/mixed; boundary= \"x y\"", true, "x y"},
      {"boundary=", "Content-Type: multipart/mixed; boundary=\t x;", true, "x"},
      {"charset=", "Content-Type: text/plain; charset=", false, "unchanged"},
      {"charset=", "Content-Type: text/plain; charset=  ", true, ""},
      {"name=", "Content-Type: text/plain", false, "unchanged"},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(Parser::GetHeaderParameter(c.parameter, c.line, out), c.found) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
}

TEST(Headers, GetAttachmentExtension) {
  EXPECT_EQ(Parser::GetAttachmentExtension("REPORT.PDF"), "pdf");
  EXPECT_EQ(Parser::GetAttachmentExtension("archive.tar.gz"), "gz");
  EXPECT_EQ(Parser::GetAttachmentExtension("README"), "...");
  EXPECT_EQ(Parser::GetAttachmentExtension("odd."), "...");
  EXPECT_EQ(Parser::GetAttachmentExtension("=?utf-8?q?invoice=2EEXE?="), "exe");
  EXPECT_EQ(Parser::GetAttachmentExtension("=?utf-8?b?cGljLmpwZw==?="), "jpg");
}

TEST(Headers, TableFromFile) {
  testsupport::TempFolder files("tq-parser");
  const std::string path =
      files.Write("m.eml",
                  "Received: from a ([10.1.2.3]) (account Jo@Example.COM ) by b\n"
                  "Received: from c (c [192.168.0.9]) by d\n"
                  "Received: from e (e [fe80:0000:abcd:0001]) by f\n"
                  "Received: from nowhere\n"
                  "Subject: one\n"
                  "  two\n"
                  "\tthree\n"
                  "X-Dup: 1\n"
                  "x-dup: 2\n"
                  "X-Empty:   \n"
                  "Bad Header: skipped\n"
                  "\n"
                  "Body: not a header\n");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(path));
  const Parser::HeaderTable& h = reader.GetHeaders();
  ASSERT_EQ(h.count("subject"), 1u);
  EXPECT_EQ(h.at("subject"), std::vector<std::string>{"one two three"});
  EXPECT_EQ(h.at("x-dup"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.at("x-empty"), std::vector<std::string>{""});
  EXPECT_EQ(h.at("received").size(), 4u);
  EXPECT_EQ(h.count("body"), 0u);
  EXPECT_EQ(h.count("bad header"), 0u);
  EXPECT_EQ(reader.GetReceivedAddresses(),
            (std::vector<std::string>{"10.1.2.3", "192.168.0.9", "fe80:0000:abcd:0001"}));
  EXPECT_EQ(reader.GetReturnPath(), "jo@example.com");
}

// FindHeader gives the table's own entry (or null) for every name the table holds and for each
// probe: names of other blocks, names one byte away, absent ones.
void ExpectFindHeaderAsTable(const Parser::Mailbox& reader, std::vector<std::string> names) {
  const Parser::HeaderTable& table = reader.GetHeaders();
  for (const auto& entry : table) names.push_back(entry.first);
  for (const std::string& name : names) {
    const auto found = table.find(name);
    EXPECT_EQ(reader.FindHeader(name), found == table.end() ? nullptr : &found->second) << name;
  }
}

// A reader keeps table entries from one header block to the next and finds the names it saw
// through a slot array, writing the values of the next block over the ones before in place: its
// table after any sequence of blocks is that of a fresh reader. The blocks drop and bring back
// names, clash in slots (and name a clashing header again after another took its slot), grow
// the table past its buckets, hold names too long for the short-name buffer, hold fewer or more
// values of a name than the block before, values too large to keep and more values than are
// kept, in both ways of opening, and with spare entries and value rooms given before each block.
TEST(Headers, ReusedReaderTableMatchesAFreshOne) {
  std::string many, manyBackwards, manyTwice;
  for (int i = 0; i < 300; ++i) {
    const std::string line = "X-N" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
    many += line;
    manyBackwards = line + manyBackwards;
    manyTwice += line + "X-N" + std::to_string(i) + ": w\n";
  }
  std::string dups;
  for (int i = 0; i < 300; ++i) dups += "X-Dup: " + std::to_string(i) + "\n";
  const std::string big(3000, 'b');
  const std::string longName(200, 'L');
  const std::string blocks[] = {
      "A: 1\nB: 2\nReceived: from x ([192.0.2.1]) by y\nReceived: from z\n\nbody\n",
      "B: 3\nC: 4\n\n",
      many + longName + ": long\nA: again\n\n",
      "a: 5\n" + longName + "x: longer\n " + longName + "\n\n",
      "",
      "SUBJECT: s\nSubject: t\nsubject:u\nB: 6\r\nC:\r\n\r\n",
      many + "A: 7\n\n",
      "A: 8\n\n",
      "Received: r1\nReceived: r2\nX-Big: " + big + "\nReceived: r3\nA: 9\n\n",
      "Received: r4\nX-Big: small\n more\nA: 10\n\n",
      "A: 11\nReceived: r5\nReceived: r6\nReceived: r7\nX-Big: " + big + "\n\n",
      dups + "A: 12\n\n",
      dups + dups + "\n",
      "X-Dup: only\n\n",
      manyBackwards + "\n",
      manyTwice + "A: 13\n\n",
      "X-N7: 1\nX-N250: 2\n\n",
      manyTwice + "\n",
      "A: 14\n\n",
  };
  using Sorted = std::map<std::string, std::vector<std::string>>;
  const auto sorted = [](const Parser::Mailbox& reader) {
    return Sorted(reader.GetHeaders().begin(), reader.GetHeaders().end());
  };
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reusedByPath, reusedHeld, prepared;
  for (const std::string& text : blocks) {
    const std::string path = files.Write("m.eml", text);
    Parser::Mailbox fresh;
    ASSERT_TRUE(fresh.Open(path));
    ASSERT_TRUE(reusedByPath.Open(path));
    EXPECT_EQ(sorted(reusedByPath), sorted(fresh)) << text.substr(0, 40);
    prepared.PrepareSpareHeaders();
    ASSERT_TRUE(prepared.Open(path));
    EXPECT_EQ(sorted(prepared), sorted(fresh)) << text.substr(0, 40);
    EXPECT_EQ(reusedByPath.GetReceivedAddresses(), fresh.GetReceivedAddresses());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(reusedHeld.OpenHeld(path, fd, text.size()));
    ::close(fd);
    EXPECT_EQ(sorted(reusedHeld), sorted(fresh)) << text.substr(0, 40);
    const std::vector<std::string> probes = {"",
                                             "a",
                                             "b",
                                             "c",
                                             "received",
                                             "subject",
                                             "x-big",
                                             "x-dup",
                                             "x-n7",
                                             "x-n299",
                                             "x-n300",
                                             kel::ToLowerCopy(longName),
                                             kel::ToLowerCopy(longName + "x")};
    for (const Parser::Mailbox* reader : {&fresh, &reusedByPath, &reusedHeld, &prepared})
      ExpectFindHeaderAsTable(*reader, probes);
  }
}

// A reused reader tells a name it kept from one that differs in a single byte, at every place
// of every length around the sixteen bytes compared at once: most such pairs share a slot, so
// the second name must not take the first one's values. Names equal but for case are one name.
// The Received addresses are found when first asked: after each block they are those of its own
// Received values, whether or not a block before was asked, for a reader opened by path and one
// opened on a held file.
TEST(Headers, ReceivedAddressesAreThoseOfTheLastBlockRead) {
  const std::string blocks[] = {
      "Received: from a ([192.0.2.1]) by b\nReceived: from c (10.0.0.2)\n\n",
      "Subject: none\n\n",
      "Received: from d ([fe80:0000:abcd:0001]) by e\nReceived: by f\n\n",
      "Received: from g (198.51.100.7)\n\n",
      "Received: from h\n\n",
      "",
  };
  const auto expected = [](const Parser::Mailbox& reader) {
    std::vector<std::string> addresses;
    const std::vector<std::string>* values = reader.FindHeader("received");
    std::string found;
    for (std::size_t i = 0; values != nullptr && i < values->size(); ++i) {
      if (Parser::FindReceivedIPv4((*values)[i], found) ||
          Parser::FindReceivedIPv6((*values)[i], found))
        addresses.push_back(found);
    }
    return addresses;
  };
  testsupport::TempFolder files("tq-parser");
  for (const std::size_t asked_every : {1, 2, 3}) {
    Parser::Mailbox byPath, held;
    for (std::size_t round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < std::size(blocks); ++i) {
        const std::string path = files.Write("m.eml", blocks[i]);
        ASSERT_TRUE(byPath.Open(path));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(held.OpenHeld(path, fd, blocks[i].size()));
        ::close(fd);
        if ((i + round) % asked_every != 0) continue;
        EXPECT_EQ(byPath.GetReceivedAddresses(), expected(byPath)) << blocks[i];
        EXPECT_EQ(held.GetReceivedAddresses(), expected(held)) << blocks[i];
      }
    }
  }
}

TEST(Headers, NamesDifferingInOneByteKeepTheirOwnValues) {
  using Sorted = std::map<std::string, std::vector<std::string>>;
  testsupport::TempFolder files("tq-parser");
  Parser::Mailbox reused;
  for (std::size_t length = 1; length <= 20; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>('a' + (i * 7 + length) % 26);
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = name;
      other[at] = other[at] == 'q' ? 'r' : 'q';
      std::string upper = name;
      upper[at] = static_cast<char>(upper[at] - 'a' + 'A');
      const std::string blocks[] = {name + ": first\nX: x\n\n", other + ": second\nX: y\n\n",
                                    upper + ": third\n" + name + ": fourth\n\n"};
      for (const std::string& text : blocks) {
        const std::string path = files.Write("m.eml", text);
        Parser::Mailbox fresh;
        ASSERT_TRUE(fresh.Open(path));
        ASSERT_TRUE(reused.Open(path));
        EXPECT_EQ(Sorted(reused.GetHeaders().begin(), reused.GetHeaders().end()),
                  Sorted(fresh.GetHeaders().begin(), fresh.GetHeaders().end()))
            << text;
        ExpectFindHeaderAsTable(reused, {name, other, "x", "y"});
      }
    }
  }
}

// Header names are found and made lower-case sixteen bytes at a time: at every length on each
// side of a block, with the bytes next to the capitals, bytes above 0x7F (which the case table
// maps one by one), and a blank, a tab or no colon at all where the name would end, the table is
// what the byte-by-byte case table makes of each name.
TEST(Headers, NamesAreLowerCasedAtEveryLength) {
  const std::string bytes = "aB-zZ@[`9QyA";
  std::string block;
  std::map<std::string, std::vector<std::string>> expected;
  for (std::size_t length = 1; length <= 40; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += bytes[(i * 5 + length) % bytes.size()];
    std::string high = name;
    high[length / 2] = length % 2 == 0 ? '\x8A' : '\xC0';
    for (const std::string& kept : {name, high}) {
      const std::string value = "v" + std::to_string(length) + (kept == name ? "" : "h");
      block += kept + ": " + value + "\n";
      expected[kel::ToLowerCopy(kept)].push_back(value);
    }
    // Lines that name no header.
    if (length > 1)
      block += name.substr(0, length - 1) + " " + name.substr(length - 1) + ": blank\n";
    block += name + "\t: tab\n";
    block += name + std::string(20, 'x') + "\n";
  }
  block += ": no name\n\nbody\n";
  testsupport::TempFolder files("tq-parser");
  const std::string path = files.Write("m.eml", block);
  using Sorted = std::map<std::string, std::vector<std::string>>;
  Parser::Mailbox byPath, held;
  ASSERT_TRUE(byPath.Open(path));
  EXPECT_EQ(Sorted(byPath.GetHeaders().begin(), byPath.GetHeaders().end()), expected);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(held.OpenHeld(path, fd, block.size()));
  ::close(fd);
  EXPECT_EQ(Sorted(held.GetHeaders().begin(), held.GetHeaders().end()), expected);
}

// The hand-written matcher finds what the Received pattern finds with the regex engine, on
// texts built from the bytes that matter to it.
TEST(Headers, ReceivedAddressMatchesThePattern) {
  const boost::regex pattern(R"(\W\[?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\]?\W)");
  const std::string alphabet = "0123456789....[[]] _a(\xE9";
  std::mt19937 random(37);
  std::vector<std::string> texts = {"from x ([192.0.2.1]) by y",
                                    "[1.2.3.4]x",
                                    "(1.2.3.4]",
                                    " 1.2.3.4567 8.9.10.11 ",
                                    " 1234.1.1.1 ",
                                    "1.2.3.4 ",
                                    " 1.2.3.4",
                                    " [1.2.3.4]]",
                                    "_1.2.3.4 "};
  // Candidates are looked for sixteen bytes at a time: addresses and their starts on each side
  // of a block's end, and a last block cut short.
  for (std::size_t pad = 0; pad <= 34; ++pad) {
    for (const char* address : {" [192.0.2.1] ", "(10.0.0.1)", "a1.2.3.4 5.6.7.8 ", "x9 1.2.3.4"}) {
      texts.push_back(std::string(pad, 'a') + address);
      texts.push_back(std::string(pad, ' ') + address);
      texts.push_back(std::string(pad, '7') + address);
    }
  }
  // The byte before a digit decides whether an address may begin there: every kind of byte, at
  // every place of a block and across a block's end.
  for (std::size_t pad = 0; pad <= 33; ++pad) {
    for (const char before : std::string("AZaz09_@`[{/:-\x80\xE9\xFF \t") + '\0') {
      texts.push_back(std::string(pad, ' ') + before + "1.2.3.4 " + std::string(16, 'x'));
      texts.push_back(std::string(pad, '5') + before + "10.20.30.40]");
    }
  }
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  // One string also takes every answer in turn, as the header reader reuses its own: an address
  // replaces what the string held before, and a text without one leaves it as it was.
  std::string reused = "left from before";
  for (const std::string& text : texts) {
    boost::smatch match;
    const bool expected = boost::regex_search(text, match, pattern);
    std::string found;
    ASSERT_EQ(Parser::FindReceivedIPv4(text, found), expected) << text;
    const std::string before = reused;
    ASSERT_EQ(Parser::FindReceivedIPv4(text, reused), expected) << text;
    if (expected) {
      ASSERT_EQ(found, match[1].str()) << text;
      ASSERT_EQ(reused, found) << text;
    } else {
      ASSERT_EQ(reused, before) << text;
    }
  }
}

// The hand-written IPv6 matcher finds what the Received pattern finds with the regex engine: on
// Received values of the forms mail servers write (IPv6 in brackets, after "IPv6:", bare, in
// the "by" part, upper case, mixed with IPv4 and with groups of other lengths), and on texts
// built from the bytes that matter to it.
TEST(Headers, ReceivedIPv6MatchesThePattern) {
  const boost::regex pattern(R"(\W\[?([a-g0-9]{4}:[a-g0-9]{4}:[a-g0-9]{4}:[a-g0-9]{4})\]?\W)",
                             boost::regex::perl | boost::regex::icase);
  std::vector<std::string> texts = {
      std::string("from mail-wr1-x42b.example.com (mail-wr1-x42b.example.com ") +
          "[IPv6:2001:0db8:0000:0042])\tby mx.example.org with ESMTPS id x7si1234567wrq.12",
      "from e (e [fe80:0000:abcd:0001]) by f",
      "from [2001:0DB8:AC10:FE01] (port=51234 helo=client) by mx.example.net",
      "from relay.example.net (2001:0db8:85a3:0000:0000:8a2e:0370:7334) by mx.example.org",
      "by 2002:0a05:6000:1a8b with SMTP id x12csp; Tue, 2 Jan 2024 08:00:00 -0800 (PST)",
      std::string("from AM6PR04MB.eurprd04.example.com (2603:10a6:20b:f0::15) by ") +
          "AM0PR.example.com (2603:10a6:208:0016) with Microsoft SMTP Server",
      "from host.example (host.example [IPv6:2001:db8::1]) by mx",
      "from x ([192.0.2.1]) by y (fe80:0000:abcd:0001)",
      "from [fe80:0000:abcd:0001]x",
      "from fe80:0000:abcd:00012 by",
      "from _fe80:0000:abcd:0001 by",
      "(fe80:0000:abcd:0001]",
      "[[fe80:0000:abcd:0001]]",
      " abcd:efgh:0000:0001 ",
      " ABCD:EFAB:CDEF:0001\r",
      " fe80:0000:abcd:0001",
      "fe80:0000:abcd:0001 ",
      " \xE9\x66\x65\x38\x30:0000:abcd:0001\xE9",  // "fe80" written out after the escape
      ""};
  // Near-addresses (groups of three to five bytes, one in twenty-two of them outside the pattern's
  // set, mostly joined by colons) between separators, so that many texts come close to an address.
  const std::string groupBytes = "0123456789abcdefgABCDEFGh";
  const std::string separators = "[] _(\xE9:";
  std::mt19937 random(41);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int pieces = static_cast<int>(random() % 6);
    for (int p = 0; p < pieces; ++p) {
      text += separators[random() % separators.size()];
      if (random() % 2 == 0) continue;
      const int groups = static_cast<int>(random() % 3) + 3;
      for (int g = 0; g < groups; ++g) {
        if (g > 0) text += random() % 8 == 0 ? '.' : ':';
        const int length = random() % 4 == 0 ? static_cast<int>(random() % 3) + 3 : 4;
        for (int j = 0; j < length; ++j) text += groupBytes[random() % groupBytes.size()];
      }
    }
    texts.push_back(text);
  }
  std::size_t matched = 0;
  for (const std::string& text : texts) {
    boost::smatch match;
    const bool expected = boost::regex_search(text, match, pattern);
    std::string found;
    ASSERT_EQ(Parser::FindReceivedIPv6(text, found), expected) << text;
    if (expected) {
      ASSERT_EQ(found, match[1].str()) << text;
      ++matched;
    }
  }
  // The texts hold enough addresses for the comparison to mean something.
  EXPECT_GT(matched, 200u);
}

TEST(Headers, CrLfFileEndsHeaderBlockAtBlankLine) {
  testsupport::TempFolder files("tq-parser");
  const std::string path = files.Write("crlf.eml", "Subject: s\r\n\r\nBody: no\r\n");
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_EQ(reader.GetHeaders().count("body"), 0u);
  EXPECT_EQ(reader.GetHeaders().at("subject"), std::vector<std::string>{"s\r"});
}

TEST(Headers, OrigRecipients) {
  const DESCipher cipher("filter pass phrase");
  const std::string header =
      kel::Base64Encode(cipher.Encrypt("carol  dave@Two.example erin"), false);
  // The folded header is read back from files with LF and with CR LF line ends.
  for (const std::string eol : {"\n", "\r\n"}) {
    testsupport::TempFolder files("tq-parser");
    const std::string path =
        files.Write("o.eml", "X-Orig-Recipients: " + header.substr(0, 10) + eol + " " +
                                 header.substr(10) + eol + eol + "body" + eol);
    Parser::Mailbox reader;
    ASSERT_TRUE(reader.Open(path));
    EXPECT_TRUE(reader.GetOrigRecipients(cipher, false).empty());  // "allowusersettings" off

    // The server's main domain comes from a scripted cluster controller here.
    ClientMode = true;
    cgp::SetControllerLink({nullptr, [] { return std::string("main.example"); }});
    EXPECT_EQ(
        reader.GetOrigRecipients(cipher, true),
        (std::vector<std::string>{"carol@main.example", "dave@Two.example", "erin@two.example"}))
        << (eol.size() == 2 ? "CR LF" : "LF");
    ClientMode = false;
    cgp::SetControllerLink({});
  }
}

}  // namespace
