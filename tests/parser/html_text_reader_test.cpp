#include "parser/html_text_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_owner.h"
#include "kel/strings.h"
#include "parser/mailbox.h"
#include "parser/text.h"
#include "support/temp_folder.h"

namespace {

// A message of given lines and content type; lines starting "SUBJ:" carry the Subject tag.
class LinesMessage : public FakeOwner {
 public:
  LinesMessage(std::vector<std::string> lines, std::string contentType)
      : lines_(std::move(lines)), contentType_(std::move(contentType)) {}
  bool GetLine(std::string& line) override {
    if (next_ >= lines_.size()) return false;
    line = lines_[next_++];
    tag_.clear();
    if (line.starts_with("SUBJ:")) {
      line.erase(0, 5);
      tag_ = "SUBJ";
    }
    return true;
  }
  const std::string& GetLineTag() const override { return tag_; }
  const std::string& GetContentType() const override { return contentType_; }

 private:
  std::vector<std::string> lines_;
  std::string contentType_;
  std::string tag_;
  std::size_t next_ = 0;
};

struct Pass {
  std::vector<std::string> words;
  std::vector<bool> inLink;
  LinesMessage message;
  HtmlTextReader reader{message};
  Pass(std::vector<std::string> lines, std::string type = "text/html")
      : message(std::move(lines), std::move(type)) {
    std::string word;
    while (reader.GetLine(word)) {
      words.push_back(word);
      inLink.push_back(reader.InsideLink());
    }
  }
};

using Words = std::vector<std::string>;

struct WordCase {
  const char* text;
  const char* type;
  Words words;
};

const WordCase kWordCases[] = {
    {"Hello, world!", "text/plain", {"Hello", "world!"}},
    {"world!xy", "text/plain", {"world!", "xy"}},
    {"3.14 and 1,000 end.", "text/plain", {"3.14", "and", "1,000", "end"}},
    {"$100 'quoted' v|agra #ff0000", "text/plain", {"100", "quoted", "v|agra", "#ff0000"}},
    {"so\xAD"
     "ft hy-phen- --",
     "text/plain",
     {"soft", "hy-phen"}},
    {"font arial Content-Type mailto spam text", "text/plain", {}},
    {"___ !! $$ ok", "text/plain", {"ok"}},
    // Apostrophes belong to a word wherever they stand in it, and are trimmed from its ends.
    {"don't Ada's. 'quoted' rock'n'roll it''s x' 'y ab'-cd ''",
     "text/plain",
     {"don't", "Ada's", "quoted", "rock'n'roll", "it''s", "ab'-cd"}},
    {"<p>x y z</p>", "text/html", {"p", "p"}},
    {"<blink>buy now</blink>", "text/html", {"buy", "now"}},
    {"<font color=red size=2>big</font>", "text/html", {"color", "red", "2", "big"}},
    {"<!DOCTYPE html public> words", "text/plain", {"words"}},
    // Plain text has no head: what follows "<header>" is read.
    {"see <header> below", "text/plain", {"see", "header", "below"}},
    // Words of letters and digits ending at a byte of no word, at one that may join a word, at a
    // tag and at a comment (markup in HTML only).
    {"go.now x2 a1b2 3.5x", "text/plain", {"go", "now", "x2", "a1b2", "3.5x"}},
    {"AbC<b>dE", "text/html", {"AbC", "b", "dE"}},
    {"ab<!-- cd -->de f", "text/html", {"ab", "de"}},
    {"ab<!-- cd -->de f", "text/plain", {"ab", "cd", "de"}},
    // Words one blank apart, and the other gaps that may stand between them.
    {"one two  three\tfour \xE9t\xE9 a b 7 x9 z- end ",
     "text/plain",
     {"one", "two", "three", "four", "\xE9t\xE9", "x9", "end"}},
    {"go http://a.example/b c https://d.example e",
     "text/plain",
     {"go", "example", "https", "example"}},
    // Longer than any entry of the word lists by a multiple of 32: the size tells them apart.
    {"<aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa>x yy", "text/html", {"yy"}},
    {"SUBJ:fonttttttttttttttttttttttttttttttttt",
     "text/plain",
     {"fonttttttttttttttttttttttttttttttttt"}},
};

TEST(HtmlTextReader, WordsOfALine) {
  for (const WordCase& c : kWordCases) {
    Pass pass({c.text}, c.type);
    EXPECT_EQ(pass.words, c.words) << c.text;
  }
}

TEST(HtmlTextReader, CommentsCountHiddenWords) {
  Pass pass({"spa<!-- x -->m"});
  EXPECT_EQ(pass.words, Words{"spa"});
  EXPECT_EQ(pass.reader.HtmlComments(), 1u);
  EXPECT_EQ(pass.reader.HiddenWords(), 2u);
  EXPECT_EQ(pass.reader.OneLetterWords(), 1u);

  Pass blink({"<blink>buy now</blink>"});
  EXPECT_EQ(blink.reader.HiddenWords(), 2u);

  Pass open({"hello <!-- never closed", "more"});
  EXPECT_EQ(open.words, Words{"hello"});
  EXPECT_EQ(open.message.notes,
            std::set<std::string>{"HTML comment unterminated at end of message."});
}

TEST(HtmlTextReader, OneLetterRunsAndBodyWords) {
  Pass pass({"<p>x y z</p> and a b"});
  EXPECT_EQ(pass.reader.OneLetterWords(), 3u);
  EXPECT_EQ(pass.reader.LongestOneLetterRun(), 3u);
  EXPECT_EQ(pass.reader.BodyWords(), 1u);  // "and"; tag names do not count

  Pass plain({"q a w"}, "text/plain");
  EXPECT_EQ(plain.reader.OneLetterWords(), 2u);
  EXPECT_EQ(plain.reader.LongestOneLetterRun(), 2u);  // "a" leaves the run alone

  Pass broken({"q 5 w"}, "text/plain");
  EXPECT_EQ(broken.reader.LongestOneLetterRun(), 1u);  // any other rejected word ends it

  const std::string longWord(65, 'w');
  Pass tooLong({longWord + " " + std::string(64, 'v')}, "text/plain");
  EXPECT_EQ(tooLong.words, Words{std::string(64, 'v')});
  EXPECT_EQ(tooLong.reader.BodyWords(), 1u);

  Pass subject({"SUBJ:" + longWord}, "text/plain");  // header lines skip the length rule
  EXPECT_EQ(subject.words, Words{longWord});
}

TEST(HtmlTextReader, HeadTitleAndStyleAreCutOut) {
  Pass head({"<html><head>", "<meta name=x>", "secret</head>", "visible", "</html>"});
  EXPECT_EQ(head.words, Words{"visible"});

  Pass title({"<title>one", "two", "three</title>", "after"});
  EXPECT_EQ(title.words, Words{"after"});
  EXPECT_TRUE(title.reader.SuspiciousTitle());

  Pass shortTitle({"<title>one", "</title>", "after"});
  EXPECT_FALSE(shortTitle.reader.SuspiciousTitle());

  Pass unended({"<title>never closed"});
  EXPECT_TRUE(unended.words.empty());
  EXPECT_TRUE(unended.reader.SuspiciousTitle());

  // One head and one title are cut per line: the line after them is read as it comes, even
  // when it opens another (an HTML5 header right after the head).
  Pass header({"<html><head></head>", "<header>Offer</header>", "</html>"});
  EXPECT_EQ(header.words, Words{"Offer"});
  Pass titles({"<title>one</title>", "<title>two</title>"});
  EXPECT_EQ(titles.words, (Words{"title", "two", "title"}));

  Pass style({"before<style>p {color: red}", "still style</style>between<style>x</style>after"});
  EXPECT_EQ(style.words, (Words{"before", "between", "after"}));

  Pass plainStyle({"a<style>kept</style>"}, "text/plain");
  EXPECT_EQ(plainStyle.words, Words{"kept"});  // not HTML: only the word rules apply

  Pass plainTitle({"<html><title>x"}, "text/plain");
  EXPECT_TRUE(plainTitle.reader.SuspiciousTitle());
}

TEST(HtmlTextReader, CharacterReferencesInsideHtml) {
  Pass pass({"<html>", "&#x41;&#66;c &amp;&nbsp;x&eacute;t&#x26;#x44;", "</html>"});
  // "&#x26;" gives "&", which starts the next reference: "&#x44;" is "D".
  EXPECT_EQ(pass.words, (Words{"ABc", "x\xE9tD"}));
  EXPECT_TRUE(pass.message.notes.empty());

  // Unknown names stay as written; a numeric reference ends at its digits, and one without
  // digits is text.
  Pass loose(
      {"<html>", "AT&T rocks, Tom & Jerry; &#x41 more &#66x &#; &#xZ; &bogus; &lt;", "</html>"});
  EXPECT_EQ(loose.words, (Words{"AT", "rocks", "Tom", "Jerry", "more", "Bx", "#xZ", "bogus"}));

  // Names are case-sensitive and whole: those that share first bytes or lengths are told apart.
  Pass names({"<html>", "x&AElig;y1 &Aacute;z1 &aacute;w1 &acut;v1 &AMP;u1 &amp t1 &frac34;s1"});
  EXPECT_EQ(names.words,
            (Words{"x\xC6y1", "\xC1z1", "\xE1w1", "acut", "v1", "AMP", "u1", "amp", "t1", "s1"}));

  Pass outside({"&#x41;&#66;c"});  // no <html> seen: left as text
  EXPECT_EQ(outside.words, (Words{"#x41", "#66"}));

  Pass open({"<html>", "text"});
  EXPECT_EQ(open.message.notes, std::set<std::string>{"<HTML> tag unterminated at end of message"});
}

TEST(HtmlTextReader, LinksImagesAndInvisibleText) {
  Pass pass({"visit http://spam.example/buy?x=1 now",
             "<a href=\"x\"><img src=a.gif></a><img src=b.gif>"});
  ASSERT_EQ(pass.words.size(), pass.inLink.size());
  for (std::size_t i = 0; i < pass.words.size(); ++i) {
    const bool expected = pass.words[i] == "example" || pass.words[i] == "buy" ||
                          pass.words[i] == "x=1" || pass.words[i] == "x" || pass.words[i] == "1";
    if (pass.words[i] == "visit" || pass.words[i] == "now" || pass.words[i] == "spam") {
      EXPECT_FALSE(pass.inLink[i]) << pass.words[i];
    } else if (expected) {
      EXPECT_TRUE(pass.inLink[i]) << pass.words[i];
    }
  }
  auto marked = [&](const std::string& w) {
    auto at = std::find(pass.words.begin(), pass.words.end(), w);
    return at != pass.words.end() && pass.inLink[at - pass.words.begin()];
  };
  EXPECT_TRUE(marked("example"));
  EXPECT_TRUE(marked("buy"));
  EXPECT_FALSE(marked("now"));
  EXPECT_EQ(pass.reader.Images(), 2u);
  EXPECT_EQ(pass.reader.LinkedImages(), 1u);

  Pass invisible({"<body bgcolor=\"#000000\">", "<font color=\"WHITE\">x</font>",
                  "<div style=\"display:none\">"});
  EXPECT_FALSE(invisible.reader.WhiteBackground());
  EXPECT_TRUE(invisible.reader.InvisibleStyle());

  Pass nested({"<a <b <c"});
  EXPECT_EQ(nested.reader.TagOpeningsInsideTag(), 2u);
}

// The marks after a '<' that open and close anchors and the HTML, in either case, whole or cut
// short by the line's end, inside a comment, and in a plain part (where only the HTML's closing
// mark counts): the images counted inside an anchor and whether the HTML is still open.
TEST(HtmlTextReader, AnchorAndHtmlMarksAfterATag) {
  struct MarkCase {
    std::vector<std::string> lines;
    const char* type;
    std::uint32_t images;
    std::uint32_t linkedImages;
    bool insideHtml;
  };
  const MarkCase kCases[] = {
      {{"<html><A href=x><IMG src=a></A><img src=b>"}, "text/html", 2, 1, true},
      {{"<html><a><img></ab><img>"}, "text/html", 2, 1, true},
      {{"<html><a><img></ x><img></a", "<img>"}, "text/html", 3, 2, true},
      {{"<html><a><img></", "a><img> </HTML>"}, "text/html", 2, 2, false},
      {{"<html>x</HtMl>", "<a><img>"}, "text/html", 1, 1, false},
      {{"<html>x</htm", "l> <img>"}, "text/html", 1, 0, true},
      {{"<html>x</html"}, "text/html", 0, 0, false},
      {{"<html><!-- </a> <a> </html> --><img>"}, "text/html", 1, 0, false},
      {{"<html><a> <!-- </a> --> <img> </a> <img>"}, "text/html", 2, 1, true},
      {{"<html>", "</a></html>"}, "text/plain", 0, 0, false},
      {{"<html>", "<a><img></html"}, "text/plain", 0, 0, false},
  };
  for (const MarkCase& c : kCases) {
    Pass pass(c.lines, c.type);
    EXPECT_EQ(pass.reader.Images(), c.images) << c.lines[0];
    EXPECT_EQ(pass.reader.LinkedImages(), c.linkedImages) << c.lines[0];
    EXPECT_EQ(pass.reader.InsideHtml(), c.insideHtml) << c.lines[0];
  }
}

// "display:none", in any case, anywhere after the first style attribute with a quoted value.
TEST(HtmlTextReader, HiddenDisplayStyle) {
  const std::pair<const char*, bool> cases[] = {
      {"<div style=\"display:none\">", true},
      {"<DIV STYLE=\"Display:NONE\">", true},
      {"<p style=\"color:red\">x</p> xdisplay:nonex", true},
      {"<p style=\"a:b\" style=\"display:none\">", true},
      {"display:none <p style=\"color:red\">", false},
      {"display:none <p style=\"color:red\"> DISPLAY:NONE", true},
      {"<div style=\"display: none\">", false},
      {"<div style=display:none>", false},
      {"<div style=\"display:non", false},
      // The shortest line that hides, which no test of a line's size before the search may pass.
      {"style=\"display:none", true},
      {"style=\"display:non", false},
  };
  for (const auto& [line, hidden] : cases)
    EXPECT_EQ(Pass({line}).reader.InvisibleStyle(), hidden) << line;
}

TEST(HtmlTextReader, PgpAndOverlongLines) {
  Pass pass({"-----BEGIN PGP SIGNED MESSAGE-----", std::string(20000, 'x'), "short words",
             "-----END PGP SIGNATURE-----"},
            "text/plain");
  EXPECT_TRUE(pass.reader.PgpBeginSeen());
  EXPECT_TRUE(pass.reader.PgpEndSeen());
  EXPECT_TRUE(pass.reader.LongLineDropped());
  EXPECT_EQ(pass.words, (Words{"BEGIN", "PGP", "SIGNED", "MESSAGE", "short", "words", "END", "PGP",
                               "SIGNATURE"}));
}

// A line that is one of the armour's marks alone: no test of a line's size before the search
// may pass the shortest.
TEST(HtmlTextReader, PgpMarksAloneOnALine) {
  const struct {
    const char* line;
    bool begin, end;
  } cases[] = {
      {"-----END PGP ", false, true},
      {"-----BEGIN PGP ", true, false},
      {"-----END PGP", false, false},
      {"----END PGP ", false, false},
  };
  for (const auto& c : cases) {
    Pass pass({c.line}, "text/plain");
    EXPECT_EQ(pass.reader.PgpBeginSeen(), c.begin) << c.line;
    EXPECT_EQ(pass.reader.PgpEndSeen(), c.end) << c.line;
  }
}

TEST(HtmlTextReader, LookupTables) {
  EXPECT_TRUE(IsLightColour("#fffff0"));
  EXPECT_TRUE(IsLightColour("#fffffe"));
  EXPECT_TRUE(IsLightColour("#f5ffff"));
  EXPECT_TRUE(IsLightColour("#efeeff"));
  EXPECT_FALSE(IsLightColour("#ffffff"));
  EXPECT_FALSE(IsLightColour("#fffffd"));
  int count = 0;
  // Every code that differs from #ffffff in up to three digits: exactly 48 of them are light.
  std::set<std::string> candidates;
  const std::string digits = "0123456789abcdef";
  for (int a = 0; a < 6; ++a)
    for (int b = a; b < 6; ++b)
      for (int c = b; c < 6; ++c)
        for (char x : digits)
          for (char y : digits)
            for (char z : digits) {
              std::string code = "#ffffff";
              code[1 + a] = x;
              code[1 + b] = y;
              code[1 + c] = z;
              candidates.insert(code);
            }
  for (const std::string& code : candidates) count += IsLightColour(code);
  EXPECT_EQ(count, 48);
  EXPECT_TRUE(IsKnownHtmlTag("BLOCKQUOTE"));
  EXPECT_TRUE(IsKnownHtmlTag("st1"));
  EXPECT_FALSE(IsKnownHtmlTag("blink"));
  EXPECT_TRUE(IsIgnoredHtmlWord("Content-Transfer-Encoding"));
  // The lists answer in any case, and only for the whole entry: words of an entry's length,
  // first and last byte that differ inside, and 8-bit bytes that lower to no letter of it.
  struct ListCase {
    const char* word;
    bool ignored;
    bool tag;
  };
  const ListCase kListCases[] = {
      {"STYLE", true, true},
      {"StYlE", true, true},
      {"stxle", false, false},
      {"sTylE", true, true},
      {"#FFFFFF", true, false},
      {"#fffffe", false, false},
      {"ISO-8859-1", true, false},
      {"iso-8859-2", false, false},
      {"A", false, true},
      {"ab", false, false},
      {"ST1", false, true},
      {"sT2", false, false},
      {"\xFF"
       "ead",
       false, false},
      {"hea\xC4", false, false},
      {"", false, false},
      {"h1", false, true},
      {"H6", false, true},
      {"h7", false, false},
      {"content-types", false, false},
      {"textarea", false, true},
      {"TEXT", true, false},
  };
  for (const ListCase& c : kListCases) {
    EXPECT_EQ(IsIgnoredHtmlWord(c.word), c.ignored) << c.word;
    EXPECT_EQ(IsKnownHtmlTag(c.word), c.tag) << c.word;
  }
  EXPECT_FALSE(IsIgnoredHtmlWord(std::string(40, 'a')));
  EXPECT_EQ(FindLinkStart("see mailto:a@b or http://x", 0), 26u - 1);
  EXPECT_EQ(FindLinkStart("<a href=\"x\">", 0), 9u);
  EXPECT_EQ(FindLinkStart("nothing", 0), std::string::npos);
  std::string line = "a<!DOCTYPE x>b</!doctype>c<!doctype";
  BlankDirective(line);
  EXPECT_EQ(line, "a" + std::string(12, ' ') + "b" + std::string(11, ' ') + "c<!doctype");
}

// The word lists compare a word, lowered a block at a time, with the one entry its length and
// first bytes point to: they answer as a plain set of the entries would, asked with the word
// lowered byte by byte. Each entry is asked in both cases, a byte shorter and longer, and with
// each byte changed to its other case, to its neighbours and to bytes above 0x7F.
TEST(HtmlTextReader, WordListsAnswerAsALoweredSet) {
  const std::set<std::string> kIgnored = {"face",
                                          "content-type",
                                          "arial",
                                          "http",
                                          "html",
                                          "font",
                                          "mailto",
                                          "doctype",
                                          "body",
                                          "style",
                                          "div",
                                          "head",
                                          "bgcolor",
                                          "size",
                                          "meta",
                                          "http-equiv",
                                          "content",
                                          "text",
                                          "charset",
                                          "name",
                                          "generator",
                                          "iso-8859-1",
                                          "content-disposition",
                                          "content-transfer-encoding",
                                          "spam",
                                          "#ffffff"};
  const std::set<std::string> kTags = {
      "a",        "abbr",     "acronym",  "address",    "applet",   "area",     "b",      "base",
      "basefont", "bdo",      "big",      "blockquote", "body",     "br",       "button", "caption",
      "center",   "cite",     "code",     "col",        "colgroup", "dd",       "del",    "dfn",
      "dir",      "div",      "dl",       "dt",         "em",       "fieldset", "font",   "form",
      "frame",    "frameset", "h1",       "h2",         "h3",       "h4",       "h5",     "h6",
      "head",     "hr",       "html",     "i",          "iframe",   "img",      "input",  "ins",
      "isindex",  "kbd",      "label",    "legend",     "li",       "link",     "map",    "menu",
      "meta",     "noframes", "noscript", "object",     "ol",       "optgroup", "option", "p",
      "param",    "pre",      "q",        "s",          "samp",     "script",   "select", "small",
      "span",     "strike",   "strong",   "style",      "sub",      "sup",      "table",  "tbody",
      "td",       "textarea", "tfoot",    "th",         "thead",    "title",    "tr",     "tt",
      "u",        "ul",       "var",      "o",          "st1"};
  const auto lowered = [](std::string word) {
    for (char& c : word) c = kel::ToLowerChar(c);
    return word;
  };
  // Past the longest entry, sizes that are an entry's size plus a multiple of 32 or 64.
  std::vector<std::string> words = {
      std::string(15, 'a'), std::string(16, 'a'),       std::string(17, 'a'), std::string(32, 'a'),
      std::string(33, 'a'), std::string(33, 'B'),       std::string(36, 'f'), std::string(64, 'a'),
      std::string(65, 'a'), "Content-Transfer-EncodinG"};
  for (const std::set<std::string>* list : {&kIgnored, &kTags}) {
    for (const std::string& entry : *list) {
      std::string upper = entry;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      words.insert(words.end(), {entry, upper, entry + "s", "x" + entry, entry.substr(1),
                                 entry.substr(0, entry.size() - 1)});
      for (std::size_t i = 0; i < entry.size(); ++i) {
        const auto b = static_cast<unsigned char>(entry[i]);
        for (const unsigned changed : {b ^ 0x20u, b + 1u, b - 1u, b | 0x80u, 0xC0u | (b & 0x1Fu)}) {
          std::string word = entry;
          word[i] = static_cast<char>(changed);
          words.push_back(word);
        }
      }
    }
  }
  for (const std::string& word : words) {
    EXPECT_EQ(IsIgnoredHtmlWord(word), kIgnored.count(lowered(word)) == 1) << word;
    EXPECT_EQ(IsKnownHtmlTag(word), kTags.count(lowered(word)) == 1) << word;
  }
}

// Character references decoded from the line's first "&" on, each named one's search resuming at
// the "&" found after it, equal the plain passes over the whole line, each search made afresh.
// The lines' letters make no entity name but "amp", "lt" and "gt" (the plain passes know those),
// and hold digits and hex letters for the numeric forms, which decode to further "&" and to NUL.
TEST(HtmlTextReader, CharacterReferencesEqualPlainPasses) {
  auto numeric = [](std::string& line, std::string_view introducer, std::size_t window, int base) {
    std::size_t start = 0;
    while ((start = Parser::FindNoCase(line, introducer, start)) != std::string::npos) {
      std::size_t end = line.find(';', start + 1);
      if (end == std::string::npos) end = start + window;
      if (end >= line.size()) return;
      unsigned value = 0;
      std::size_t i = start + introducer.size();
      for (; i < end; ++i) {
        const char c = line[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && (c == 'a' || c == 'A')) d = 10;
        if (base == 16 && c == 'F') d = 15;
        if (d < 0) break;
        value = (value * static_cast<unsigned>(base) + static_cast<unsigned>(d)) & 0xFF;
      }
      if (i == start + introducer.size()) {
        ++start;
        continue;
      }
      const std::size_t stop = line[i] == ';' ? i + 1 : i;
      if (value == 0)
        line.erase(start, stop - start);
      else
        line.replace(start, stop - start, 1, static_cast<char>(value));
    }
  };
  auto named = [](std::string& line) {
    std::size_t search = 0;
    for (;;) {
      const std::size_t amp = line.find('&', search);
      if (amp == std::string::npos) return;
      std::size_t end = line.find(';', amp + 1);
      if (end == std::string::npos) end = amp + 2;
      if (end >= line.size()) return;
      search = amp + 1;
      const std::size_t other = line.find('&', amp + 1);
      if (other != std::string::npos && other < end) continue;
      const std::string name = line.substr(amp + 1, end - amp - 1);
      const char byte = name == "amp" ? '&' : name == "lt" ? '<' : name == "gt" ? '>' : 0;
      if (byte != 0) line.replace(amp, end - amp + 1, 1, byte);
    }
  };
  const std::string pieces[] = {"&",     "&#",     "&#x",  ";", "amp",  "lt",  "gt", "&amp;",
                                "&#38;", "&#x26;", "&#0;", "a", "m",    "p",   "l",  "t",
                                "g",     "x",      "A",    "F", "0",    "1",   "2",  "3",
                                "6",     "8",      "9",    " ", "\xE9", "&lt;"};
  std::mt19937 random(31);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    const int count = static_cast<int>(random() % 24);
    for (int j = 0; j < count; ++j) line += pieces[random() % std::size(pieces)];
    std::string plain = line;
    numeric(plain, "&#x", 6, 16);
    numeric(plain, "&#", 5, 10);
    named(plain);
    std::string decoded = line;
    DecodeCharacterReferences(decoded);
    ASSERT_EQ(decoded, plain) << line;
  }
}

// Link starts found through the marker bytes equal a plain search for each marker in turn.
TEST(HtmlTextReader, FindLinkStartEqualsPlainSearch) {
  auto reference = [](const std::string& line, std::size_t from) {
    if (from > line.size()) return std::string::npos;
    for (std::string_view marker : {"://", "mailto:", "href=\""}) {
      const std::size_t at = Parser::FindNoCase(line, marker, from);
      if (at != std::string::npos) return at + marker.size();
    }
    return std::string::npos;
  };
  const std::string alphabet = ":/=\"mailtoMAILTOhrefHREF x\xE9";
  std::mt19937 random(9);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // Up to five blocks of sixteen, in a string whose room ends with its text.
    const int length = static_cast<int>(random() % 90);
    for (int j = 0; j < length; ++j) line += alphabet[random() % alphabet.size()];
    const std::string exact(line.data(), line.size());
    const std::size_t from = random() % (line.size() + 2);
    ASSERT_EQ(FindLinkStart(exact, from), reference(line, from)) << line << " from " << from;
  }
  // The forms whole, in any order and case, across block ends: the "://" wins over an earlier
  // "mailto:" or "href=\"", and "mailto:" over an earlier "href=\"", wherever each stands.
  const std::string pieces[] = {"://",  "mailto:", "MailTo:", "href=\"", "HREF=\"", "href=",
                                "f=\"", "ref=\"",  ":/",      "o:",      "=\"",     ":"};
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    const std::size_t length = random() % 100;
    while (line.size() < length) {
      if (random() % 3 == 0)
        line += pieces[random() % std::size(pieces)];
      else
        line += alphabet[random() % alphabet.size()];
    }
    const std::string exact(line.data(), line.size());
    const std::size_t from = random() % (line.size() + 2);
    ASSERT_EQ(FindLinkStart(exact, from), reference(line, from)) << line << " from " << from;
  }
}

// The marked searches (href=", style=", display:none) pick their candidates out sixteen bytes at
// a time on longer lines, by the mark and the two letters before it: their answers equal a plain
// search wherever the marks stand, at block ends, in the line's last bytes, in any case, beside
// high bytes and after the last letters of the names alone.
TEST(HtmlTextReader, MarkedSearchesEqualPlainSearchOnLongLines) {
  const std::string alphabet = "=\"::fFeEyYhrefstyledisplaynoneHREFSTYLE x\xE9\xFF";
  const std::string pieces[] = {"href=\"", "HrEf=\"", "style=\"", "display:none", "DISPLAY:NONE",
                                "=",       ":",       "e=",       "y:",           "le=\"",
                                "ef=",     "aY:",     "ay:none"};
  std::mt19937 random(17);
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    const std::size_t length = 15 + random() % 70;
    while (line.size() < length) {
      if (random() % 4 == 0)
        line += pieces[random() % std::size(pieces)];
      else
        line += alphabet[random() % alphabet.size()];
    }
    // With no "://" nor "mailto:" in the line, the link start is the one after href=".
    std::string plain = line;
    std::replace(plain.begin(), plain.end(), ':', ';');
    const std::size_t from = random() % (plain.size() + 2);
    const std::size_t href =
        from > plain.size() ? std::string::npos : Parser::FindNoCase(plain, "href=\"", from);
    ASSERT_EQ(FindLinkStart(plain, from), href == std::string::npos ? href : href + 6)
        << plain << " from " << from;
    const std::size_t style = Parser::FindNoCase(line, "style=\"");
    const bool hidden = style != std::string::npos &&
                        Parser::FindNoCase(line, "display:none", style) != std::string::npos;
    ASSERT_EQ(Pass({line}).reader.InvisibleStyle(), hidden) << line;
  }
}

// Everything a pass reports: the words with their link and colour marks, then the counters.
struct Report {
  std::vector<std::string> words;
  std::vector<int> marks;
  std::vector<std::uint32_t> counters;
  bool operator==(const Report&) const = default;
};

void AddCounters(Report& report, const HtmlTextReader& reader) {
  report.counters = {
      reader.HtmlComments(),    reader.HiddenWords(),         reader.LongestUnpunctuatedRun(),
      reader.OneLetterWords(),  reader.LongestOneLetterRun(), reader.BodyWords(),
      reader.Images(),          reader.LinkedImages(),        reader.TagOpeningsInsideTag(),
      reader.SuspiciousTitle(), reader.InvisibleStyle(),      reader.WhiteBackground()};
}

// Words copied out, as most callers take them.
Report CopiedWords(const std::vector<std::string>& lines, const char* type) {
  LinesMessage message(lines, type);
  HtmlTextReader reader(message);
  Report report;
  std::string word;
  while (reader.GetLine(word)) {
    report.words.push_back(word);
    report.marks.push_back(reader.InsideLink() * 2 + reader.TextColourValue());
  }
  AddCounters(report, reader);
  return report;
}

// Words lent in place, each overwritten by the caller once it is read (as the tokeniser lowers
// them): the reader must never look at those bytes again.
Report LentWords(const std::vector<std::string>& lines, const char* type, char scribble) {
  LinesMessage message(lines, type);
  HtmlTextReader reader(message);
  Report report;
  std::span<char> word;
  while (reader.GetLine(word)) {
    report.words.emplace_back(word.data(), word.size());
    report.marks.push_back(reader.InsideLink() * 2 + reader.TextColourValue());
    for (char& c : word) c = scribble;
  }
  AddCounters(report, reader);
  return report;
}

struct LentCase {
  std::vector<std::string> lines;
  const char* type;
};

const LentCase kLentCases[] = {
    {{"<html><body bgcolor=\"#000000\"><font color=#fffff0>Pale</font>", "</body></html>"},
     "text/html"},
    {{"<a href=\"http://x.example/a-b\">go</a><IMG src=i.gif></A><img", " src=j.gif>"},
     "text/html"},
    {{"<td style=\"font-family:Arial; color:#333333;\">Some-thing, 3.5 x|y</td>"}, "text/html"},
    {{"wo<!-- hidden", "still -->rd and<!--x-->more", "<!-- open"}, "text/html"},
    {{"<HTML>", "&#x41;&#66;c &amp;&nbsp;x&eacute;t&#x26;#x44; AT&T", "</HTML> after"},
     "text/html"},
    {{"mailto:Someone@Example.com and HTTP://A.B/C?d=1&e=2 then plain"}, "text/plain"},
    {{"caf\xE9 na\xEFve so\xAD"
      "ft \xC0\xDF v\xA6gra $$ '!' --x-- #FFF"},
     "text/plain"},
    {{std::string(70, 'w') + " " + std::string(64, 'v') + "-" + std::string(10, 'u'),
      "SUBJ:" + std::string(80, 'S')},
     "text/plain"},
    {{"<tit", "le>cut</title><p class=a", "b>q w e</p>", "<style>p{}</style>kept"}, "text/html"},
    {{"<!DOCTYPE html><html><head>", "<title>x</title></head>", "<body>B i u a z words</body>"},
     "text/html"},
    {{"note: b=c http://a.example/x mai\xAD"
      "lto:y <!-- : --> href=\"h.example\" z"},
     "text/html"},
};

TEST(HtmlTextReader, LentWordsEqualCopiedWords) {
  for (const LentCase& c : kLentCases) {
    const Report copied = CopiedWords(c.lines, c.type);
    EXPECT_FALSE(copied.words.empty()) << c.lines[0];
    for (char scribble : {'<', '-', ':', 'x', '\0'})
      EXPECT_EQ(LentWords(c.lines, c.type, scribble), copied) << c.lines[0] << " " << scribble;
  }
}

// The word after a text colour's name in a tag is marked (1), the name matched in any case and
// by its whole length; "text" names one in a body tag only.
struct ColourCase {
  const char* line;
  Words words;
  std::vector<int> marks;
};
const ColourCase kColourCases[] = {
    {"<font color=#fffff0>x</font>", {"color", "#fffff0"}, {0, 1}},
    {"<FONT COLOR=Red SIZE=1>", {"COLOR", "Red", "1"}, {0, 1, 0}},
    {"<font cOlOr=red>", {"cOlOr", "red"}, {0, 1}},
    {"<font colour=red colo=red colors=red>",
     {"colour", "red", "colo", "red", "colors", "red"},
     {0, 0, 0, 0, 0, 0}},
    {"<font bgcolor=white>", {"white"}, {0}},
    {"<body text=#fefefe>", {"#fefefe"}, {1}},
    {"<BODY Text=blue>", {"blue"}, {1}},
    {"<body texts=blue tex=red>", {"texts", "blue", "tex", "red"}, {0, 0, 0, 0}},
    {"<p text=blue>", {"p", "blue"}, {0, 0}},
    {"<span style=\"color:#fffff0\">", {"span", "color", "#fffff0"}, {0, 0, 1}},
    {"color=red <font>color</font> red", {"color", "red", "color", "red"}, {0, 0, 0, 0}},
    {"<font colorful=red Colo\xD2=red c0lor=red>",
     {"colorful", "red", "Colo\xD2", "red", "c0lor", "red"},
     {0, 0, 0, 0, 0, 0}},
};

TEST(HtmlTextReader, TextColourMarks) {
  for (const ColourCase& c : kColourCases) {
    const Report report = CopiedWords({c.line}, "text/html");
    EXPECT_EQ(report.words, c.words) << c.line;
    EXPECT_EQ(report.marks, c.marks) << c.line;
  }
}

Words AllWords(HtmlTextReader& reader) {
  Words words;
  std::string word;
  while (reader.GetLine(word)) words.push_back(word);
  return words;
}

// Lines packed with as many words as their bytes allow, longer than the room any reader made
// before: the room grows with the line, and readers made while another one holds the room its
// thread keeps, or after it, read them the same.
TEST(HtmlTextReader, RoomForTheWordsOfEveryLine) {
  std::string subject = "SUBJ:";
  std::string body;
  Words expected;
  for (int i = 0; i < 6000; ++i) {
    const char letter = static_cast<char>('a' + i % 26);
    subject += {letter, ' '};
    expected.emplace_back(1, letter);
  }
  for (int i = 0; i < 3000; ++i) {
    body += {'x', static_cast<char>('a' + i % 26), i % 2 ? ' ' : '.'};
    expected.emplace_back(std::string{'x', static_cast<char>('a' + i % 26)});
  }
  const std::vector<std::string> lines = {"short line", subject, "", body, "end"};
  expected.insert(expected.begin(), {"short", "line"});
  expected.push_back("end");
  for (int round = 0; round < 2; ++round) {
    LinesMessage first({"one two"}, "text/plain");
    HtmlTextReader holder(first);
    LinesMessage packed(lines, "text/plain");
    {
      HtmlTextReader reader(packed);
      EXPECT_EQ(AllWords(reader), expected) << round;
    }
    EXPECT_EQ(AllWords(holder), (Words{"one", "two"})) << round;
    LinesMessage again(lines, "text/plain");
    HtmlTextReader next(again);
    EXPECT_EQ(AllWords(next), expected) << round;
  }
}

// A reader takes the room of the line that the last reader of its thread left, never its text:
// after a message whose last line stays in that room (long, HTML with references, cut short by
// the message's end), a reader of its own thread reads an empty message and then a message of
// HTML as a reader on a thread of its own does.
TEST(HtmlTextReader, LineRoomOfTheLastReaderHoldsNoneOfItsText) {
  const std::vector<std::string> html = {"<html><body>", "<p>first &amp; second</p>",
                                         "<a href=\"http://x.example/\">link</a> rest", ""};
  auto read = [&](bool after) {
    Words words;
    if (after) {
      std::string last = "<html><body>&lt;" + std::string(3000, 'w') + " last words";
      LinesMessage before({"<p>one &amp; two", last}, "text/html");
      HtmlTextReader reader(before);
      AllWords(reader);
      LinesMessage empty({}, "text/html");
      HtmlTextReader none(empty);
      words = AllWords(none);
    }
    LinesMessage message(html, "text/html");
    HtmlTextReader reader(message);
    const Words more = AllWords(reader);
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  Words fresh, after;
  std::thread([&] { fresh = read(false); }).join();
  std::thread([&] { after = read(true); }).join();
  EXPECT_EQ(after, fresh);
  EXPECT_FALSE(fresh.empty());
}

// A long run of lines without words (blank lines, markup alone) is read in one loop: the reader
// must not go one call deeper for each of them.
TEST(HtmlTextReader, ManyLinesWithoutWords) {
  class BlankLines : public LinesMessage {
   public:
    BlankLines() : LinesMessage({}, "text/html") {}
    bool GetLine(std::string& line) override {
      if (++read_ > kLines) return false;
      line = read_ == kLines ? "last words" : read_ % 2 ? "" : "<>";
      return true;
    }
    const int kLines = 400000;
    int read_ = 0;
  };
  BlankLines message;
  HtmlTextReader reader(message);
  EXPECT_EQ(AllWords(reader), (Words{"last", "words"}));
}

TEST(HtmlTextReader, MailboxMessagesStartAfresh) {
  class TwoMessages : public LinesMessage {
   public:
    TwoMessages() : LinesMessage({"<html><!-- open", "From next", "q w e"}, "text/html") {}
    bool GetLine(std::string& line) override {
      bool got = LinesMessage::GetLine(line);
      fresh_ = got && line == "From next";
      if (fresh_) NotePartChange();
      return got;
    }
    bool ClearNewMessage() override { return std::exchange(fresh_, false); }
    bool fresh_ = false;
  };
  TwoMessages message;
  HtmlTextReader reader(message);
  EXPECT_EQ(AllWords(reader), (Words{"From", "next"}));
  EXPECT_EQ(message.notes, (std::set<std::string>{"<HTML> tag unterminated at end of message",
                                                  "HTML comment unterminated at end of message."}));
  EXPECT_EQ(reader.HtmlComments(), 0u);
  EXPECT_EQ(reader.OneLetterWords(), 3u);
}

}  // namespace

namespace {

// Lines where a ':' or '=' stands before the link start, or none follows it, or the line changes
// under the walk (a soft hyphen taken out, a comment): the words marked as in a link (one-letter
// words are dropped, and a link's mark ends at the first byte that cannot continue it).
struct LinkCase {
  const char* text;
  const char* type;
  Words linked;  // the words handed out inside a link
};

const LinkCase kLinkCases[] = {
    {"note: see http://a.example/x then b=c and mailto:m@n.example",
     "text/plain",
     {"example", "example"}},
    {"mailto:first http://second.example ok", "text/plain", {"second", "example"}},
    {"mai\xAD"
     "lto:x ma\xAD"
     "ilto:yy done",
     "text/plain",
     {}},
    {"<a href=\"one.example\">x</a> <!-- http://hidden.example --> http://shown.example z",
     "text/html",
     {"shown", "example"}},
    {"<a title=t href=\"in.example/p\">go</a> a=b: c", "text/html", {"in", "example", "p"}},
    {"wo<!-- : -->rd http://w.example/<!-- -->more x", "text/html", {"example"}},
    {"http://a.example http://b.example/c?d=e mailto:f", "text/plain", {"example", "example"}},
    {"plain words only", "text/plain", {}},
};

TEST(HtmlTextReader, LinkMarksFollowEachStart) {
  for (const LinkCase& c : kLinkCases) {
    const Pass pass({c.text}, c.type);
    Words linked;
    for (std::size_t i = 0; i < pass.words.size(); ++i)
      if (pass.inLink[i]) linked.push_back(pass.words[i]);
    EXPECT_EQ(linked, c.linked) << c.text;
  }
}

}  // namespace

namespace {

// Messages put together at random from the pieces the reader treats specially: markup split
// across lines, comments, references, links, hidden styles, long words, 8-bit bytes and the
// bytes that join or end words. A digest of everything the reader reports for them, recorded
// from a reader that found one word per call, pins the words, their order, their marks and the
// counters.
std::vector<std::string> MixedLines(std::mt19937& random) {
  static const char* const kPieces[] = {"<",
                                        ">",
                                        "<!--",
                                        "-->",
                                        "<a href=\"",
                                        "\">",
                                        "</a>",
                                        "<img src=i.gif>",
                                        "http://",
                                        "mailto:",
                                        "x.example/p?q=1&r=2",
                                        "&#x41;",
                                        "&#66",
                                        "&amp;",
                                        "&nbsp;",
                                        "&eacute;",
                                        "&",
                                        ";",
                                        "<html>",
                                        "</html>",
                                        "<head>",
                                        "</head>",
                                        "<title>",
                                        "</title>",
                                        "<style>",
                                        "</style>",
                                        "<font color=white>",
                                        "<body bgcolor=\"#000000\">",
                                        "style=\"",
                                        "display:none",
                                        "<!DOCTYPE x>",
                                        "\xAD",
                                        "\xA4",
                                        "\xE9",
                                        "\xC0",
                                        "\xA6",
                                        "|",
                                        "#",
                                        ",",
                                        ".",
                                        "'",
                                        "-",
                                        "!",
                                        "$",
                                        "_",
                                        ":",
                                        "=",
                                        "?",
                                        "@",
                                        "/",
                                        "%",
                                        " ",
                                        "  ",
                                        "\t",
                                        "word",
                                        "Ab",
                                        "x",
                                        "b",
                                        "a",
                                        "3",
                                        "1,000",
                                        "3.14",
                                        "color",
                                        "text",
                                        "blink",
                                        "p",
                                        "FONT",
                                        "http",
                                        "Offer",
                                        "-----BEGIN PGP ",
                                        "-----END PGP ",
                                        "<b>",
                                        "<p class=",
                                        "tle>",
                                        "<tit"};
  std::vector<std::string> lines(1 + random() % 6);
  for (std::string& line : lines) {
    if (random() % 8 == 0) line = "SUBJ:";
    const int pieces = static_cast<int>(random() % 26);
    for (int i = 0; i < pieces; ++i) {
      const unsigned pick = random() % (std::size(kPieces) + 3);
      if (pick < std::size(kPieces))
        line += kPieces[pick];
      else
        line += std::string(1 + random() % (pick == std::size(kPieces) ? 70 : 20), 'w');
    }
  }
  return lines;
}

std::uint64_t Digest(std::uint64_t hash, std::string_view text) {
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return (hash ^ 0xFF) * 0x100000001b3u;
}

TEST(HtmlTextReader, MixedMessagesGiveRecordedReports) {
  std::mt19937 random(2026);
  std::uint64_t hash = 0xcbf29ce484222325u;
  std::size_t words = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::vector<std::string> lines = MixedLines(random);
    const char* type = i % 3 == 0 ? "text/plain" : "text/html";
    LinesMessage message(lines, type);
    HtmlTextReader reader(message);
    std::span<char> word;
    while (reader.GetLine(word)) {
      hash = Digest(hash, std::string_view(word.data(), word.size()));
      hash = Digest(hash, std::to_string(reader.InsideLink() * 2 + reader.TextColourValue()));
      for (char& c : word) c = kel::ToLowerChar(c);  // as the tokeniser lowers them
      ++words;
    }
    Report report;
    AddCounters(report, reader);
    for (std::uint32_t counter : report.counters) hash = Digest(hash, std::to_string(counter));
    hash = Digest(hash, std::to_string(reader.PgpBeginSeen() * 4 + reader.PgpEndSeen() * 2 +
                                       reader.LongLineDropped()));
    for (const std::string& note : message.notes) hash = Digest(hash, note);
  }
  EXPECT_GT(words, 10000u);
  EXPECT_EQ(hash, 5922220878706832467u);
}

// Each word with its marks and its line's tag, then the counters, as a pass hands them out: one
// word at a time (GetLine), or a line's words at once (GetLineWords) after the first word of the
// message is taken alone. Each word is overwritten once it is read, as the tokeniser lowers it.
struct TaggedReport {
  std::vector<std::string> words;
  std::vector<int> marks;
  std::vector<std::string> tags;
  std::vector<std::uint32_t> counters;
  bool operator==(const TaggedReport&) const = default;
};

TaggedReport ReadTagged(const std::vector<std::string>& lines, const char* type, bool byLine,
                        HtmlTextReader::Walking walking = HtmlTextReader::Walking::kBlocks) {
  LinesMessage message(lines, type);
  HtmlTextReader reader(message, walking);
  TaggedReport report;
  const auto add = [&](std::span<char> word, int marks) {
    report.words.emplace_back(word.data(), word.size());
    report.marks.push_back(marks);
    report.tags.push_back(reader.LineTag());
    for (char& c : word) c = 'x';
  };
  std::span<char> word;
  bool more = reader.GetLine(word);
  if (more) add(word, reader.InsideLink() * 2 + reader.TextColourValue());
  if (byLine) {
    std::span<const HtmlTextReader::LentWord> words;
    while (reader.GetLineWords(words)) {
      EXPECT_FALSE(words.empty());
      for (const HtmlTextReader::LentWord& lent : words)
        add(lent.Bytes(), lent.InsideLink() * 2 + lent.TextColourValue());
    }
  } else {
    while (more && (more = reader.GetLine(word)))
      add(word, reader.InsideLink() * 2 + reader.TextColourValue());
  }
  Report counters;
  AddCounters(counters, reader);
  report.counters = counters.counters;
  return report;
}

TEST(HtmlTextReader, LineWordsEqualWordsOneByOne) {
  for (const LentCase& c : kLentCases)
    EXPECT_EQ(ReadTagged(c.lines, c.type, true), ReadTagged(c.lines, c.type, false)) << c.lines[0];
  const std::vector<std::string> tagged = {"SUBJ:Buy now",   "",   "<b>body</b> words", "SUBJ:x",
                                           "SUBJ:Re: again", "end"};
  const TaggedReport oneByOne = ReadTagged(tagged, "text/html", false);
  EXPECT_EQ(oneByOne.words, (Words{"Buy", "now", "b", "b", "words", "x", "Re", "again", "end"}));
  EXPECT_EQ(oneByOne.tags, (Words{"SUBJ", "SUBJ", "", "", "", "SUBJ", "SUBJ", "SUBJ", ""}));
  EXPECT_EQ(ReadTagged(tagged, "text/html", true), oneByOne);
  EXPECT_EQ(ReadTagged({}, "text/plain", true), ReadTagged({}, "text/plain", false));
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    const std::vector<std::string> lines = MixedLines(random);
    const char* type = i % 3 == 0 ? "text/plain" : "text/html";
    ASSERT_EQ(ReadTagged(lines, type, true), ReadTagged(lines, type, false)) << i;
  }
}

// Lines of words and what stands between them where the word loop takes words on its own and
// where it leaves them: words of letters, digits and hyphens of every length up to past a block
// and past the longest kept, in mixed case, the names of tags and colours and the words never
// handed out, and between them blanks, punctuation, link marks and links, tags opened and closed
// (of known names and not), comments, bytes above 0x7F, soft hyphens and NUL bytes; a line may
// carry a tag, and may begin after blanks so that its words fall anywhere in a block.
std::vector<std::string> WalkLines(std::mt19937& random) {
  static const std::string_view kBetween[] = {
      " ",       " ",       " ",     "  ",   ", ",   ". ",      ",",
      ".",       ";",       "!",     "?",    "'",    "-",       "--",
      "- ",      "_",       "$",     "#",    "|",    "\t",      "\"",
      ":",       "=",       ": ",    "=\"",  "://",  "http://", "mailto:",
      "href=\"", "<",       ">",     "> ",   "<a ",  "</a>",    "<font ",
      "<body ",  "<blink ", "<img ", "<!--", "-->",  "&amp;",   "\xA0",
      "\xA4",    "\xA6",    "\xAD",  "\xC0", "\xE9", "\xFF",    std::string_view("\0", 1)};
  static const char* const kNamed[] = {"color", "COLOR", "text", "Text", "font", "http",
                                       "spam",  "Arial", "a",    "b",    "I",    "u",
                                       "x",     "body",  "st1",  "z-"};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::string> lines(1 + random() % 4);
  for (std::string& line : lines) {
    if (random() % 6 == 0) line = "SUBJ:";
    line += std::string(random() % 20, ' ');
    const int pieces = static_cast<int>(random() % 30);
    for (int i = 0; i < pieces; ++i) {
      const unsigned pick = random() % 8;
      if (pick < 4) {
        // Mostly short words, now and then one past a block or past the longest kept.
        const std::size_t size = random() % 8 == 0 ? 1 + random() % 70 : 1 + random() % 9;
        for (std::size_t k = 0; k < size; ++k)
          line += random() % 12 == 0 ? '-' : kLetters[random() % (sizeof kLetters - 1)];
      } else if (pick == 4) {
        line += kNamed[random() % std::size(kNamed)];
      } else {
        line += kBetween[random() % std::size(kBetween)];
      }
    }
  }
  return lines;
}

// The walk that classifies blocks and takes most words in its word loop gives what the walk
// that looks at each byte in turn gives: every word, its marks and its line's tag, and every
// counter (hidden words, one-letter words and runs, unpunctuated runs, body words, images,
// comments), on the mixed messages and on lines of words and what stands between them.
TEST(HtmlTextReader, BlockWalkEqualsByteByByteWalk) {
  using Walking = HtmlTextReader::Walking;
  std::mt19937 random(102);
  std::size_t words = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::vector<std::string> lines = i % 2 == 0 ? WalkLines(random) : MixedLines(random);
    for (const char* type : {"text/plain", "text/html"}) {
      const TaggedReport blocks = ReadTagged(lines, type, true, Walking::kBlocks);
      ASSERT_EQ(blocks, ReadTagged(lines, type, true, Walking::kByteByByte))
          << i << " " << type << " " << ::testing::PrintToString(lines);
      words += blocks.words.size();
    }
  }
  EXPECT_GT(words, 100000u);
}

// Lines that ask the most of the walk's blocks, each after every number of blanks from 0 to 40
// (so that its words, apostrophes, hyphens and multi-byte characters straddle the edges of
// sixteen- and thirty-two-byte blocks), as plain text and as HTML, on a body line and on a
// subject line: the walk by blocks gives what the walk byte by byte gives (words, marks, tags and
// every counter).
TEST(HtmlTextReader, TrickyLinesWalkAlikeAtEveryShift) {
  using Walking = HtmlTextReader::Walking;
  const std::string kLines[] = {
      // Apostrophes within, around and alone; doubled; before a hyphen, a comment, a byte above
      // 0x7F, a '!' and the line's end.
      std::string("don't Ada's. 'quoted' it''s rock'n'roll x' 'y ab'-cd ab'<!-- c -->de ") +
          "O'Neill's a' 12'34 '' ' x'''' Ma'am! l'\xE9t\xE9 it's-a end'",
      // UTF-8: letters, curly apostrophes and an emoji, cut anywhere by a block's edge; a lead
      // byte with no continuation at the line's end.
      std::string("caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x99quoted\xE2\x80\x99 ") +
          "don\xE2\x80\x99t \xF0\x9F\x98\x80smile \xC3",
      // Words across a block's edge, an apostrophe on either side of it.
      std::string("abcdefghijklmno'p abcdefghijklmnop'q abcdefghijklmnopqrstuvwxyzabcde's ") +
          "abcdefghijklmnopqrstuvwxyzabcdef'gh",
      // Entities that make apostrophes (decoded inside HTML only).
      "AT&amp;T&#39;s rock&#x27;n&#39;roll &nbsp;it&apos;s x&#39; &#39;y",
      // Runs of punctuation.
      "wait... what?!?! $$$100 !!!wow!!! --- ''' ,,, ... a.b.c 1.2.3 1,2,3 x|y|z #tag# _u_s_",
      // The longest words kept and the shortest too long, with apostrophes at the ends.
      std::string(62, 'a') + "'s " + std::string(63, 'b') + "'s '" + std::string(64, 'c') + "' " +
          std::string(64, 'd') + "'",
      // Body words of one byte among longer ones, each run of them ended by a longer word.
      "a I x 1 b u \xE9 go Q a I x an I x 7 y z. I'm <b>i</b> a-b x",
      // Links and tags around words with apostrophes.
      "see http://example.com/it's/path don't mailto:o'neil@example.com x's",
      "<a href=\"x\">don't</a> <font color='white'>Ada's</font> <p class='x'>it's <b>o'k</b>",
  };
  for (const std::string& line : kLines) {
    for (std::size_t shift = 0; shift <= 40; ++shift) {
      const std::string shifted = std::string(shift, ' ') + line;
      const std::vector<std::string> lines = {"<html>", shifted, "SUBJ:" + shifted, shifted};
      for (const char* type : {"text/plain", "text/html"}) {
        ASSERT_EQ(ReadTagged(lines, type, true, Walking::kBlocks),
                  ReadTagged(lines, type, true, Walking::kByteByByte))
            << type << " " << shift << " " << line;
      }
    }
  }
}

// Every byte value, and pairs of the bytes that stand between words, after a word and before the
// next, in the places where the walk steps from word to word without a closer look: one blank,
// two bytes, the line's end, a tag's end, a link mark and a link, a comment, digits and letters
// on both sides of a byte that joins them, and words the reader drops or keeps by their bytes.
// A digest of each line's words, marks and counters, recorded from a walk that looked at each
// byte after a word in turn, pins them.
TEST(HtmlTextReader, EveryByteBetweenWords) {
  const char* const kPatterns[] = {
      "ab%cd",
      "ab% cd",
      "ab %cd",
      "ab%",
      "ab%%cd",
      "1%2 x%y",
      "a %\tb",
      "Ab% %cd ef",
      "x<b%cd>y%z",
      "<font color%red>ab%cd",
      "ab%<!-- c%d -->e%f",
      "ab%http://e.x/p%q r%s",
      "mailto%ab%cd",
      "that%text%Text%some%size%font%http%TeXt%tExt%FONT%th%t% x",
  };
  const std::string kPairs = std::string(" \t,.:=>!;\0", 10);
  std::uint64_t hash = 0xcbf29ce484222325u;
  std::size_t words = 0;
  const auto read = [&](const std::string& line, const char* type) {
    const TaggedReport report = ReadTagged({line, "SUBJ:" + line}, type, true);
    for (std::size_t i = 0; i < report.words.size(); ++i) {
      hash = Digest(hash, report.words[i]);
      hash = Digest(hash, std::to_string(report.marks[i]));
    }
    for (std::uint32_t counter : report.counters) hash = Digest(hash, std::to_string(counter));
    words += report.words.size();
  };
  for (const char* type : {"text/plain", "text/html"}) {
    for (const char* pattern : kPatterns) {
      for (int b = 0; b < 256; ++b) {
        std::string line(pattern);
        std::replace(line.begin(), line.end(), '%', static_cast<char>(b));
        read(line, type);
      }
      // Two of the bytes that most often stand between words, in each order.
      for (char first : kPairs) {
        for (char second : kPairs) {
          std::string line;
          for (const char c : std::string_view(pattern)) {
            if (c == '%')
              line += {first, second};
            else
              line += c;
          }
          read(line, type);
        }
      }
    }
  }
  EXPECT_GT(words, 20000u);
  EXPECT_EQ(hash, 16596480280055777301u);
}

}  // namespace

// The words of a line do not depend on where its bytes fall in the blocks the walk classifies
// together: each line is read after 0 to 70 blanks, so that every word, tag, reference and byte
// above 0x7F crosses a 16-byte block and a 64-byte mask boundary somewhere.
TEST(HtmlTextReader, WordsAcrossClassifiedBlocks) {
  struct ShiftCase {
    std::string line;
    const char* type;
    Words words;
  };
  const ShiftCase kShiftCases[] = {
      // Octal escapes: a hexadecimal one would take the letters after it.
      {"abc\351def ghi<b>jk</b> AT&amp;T x",
       "text/html",
       {"abc\351def", "ghi", "b", "jk", "b", "AT"}},
      {std::string("one\0two three", 13), "text/plain", {"one", "two", "three"}},
      {"12.5 so\255ft 1,000 go.now x|y v|agra",
       "text/plain",
       {"12.5", "soft", "1,000", "go", "now", "x|y", "v|agra"}},
      {"ab<!-- cd -->de averyveryverylongwordthatcrossesblocks! \xC0\xC1\xC2 end",
       "text/html",
       {"ab", "de", "averyveryverylongwordthatcrossesblocks!", "\xC0\xC1\xC2", "end"}},
      {"see http://spam.example/buy?x=1 now", "text/plain", {"see", "example", "buy", "now"}},
      {"\x80\x81 \xFFword\xD7tail \"quoted\" (paren) [br]",
       "text/plain",
       {"\xFFword", "tail", "quoted", "paren", "br"}},
      // Hyphens within a word, doubled, at its end (fillers, counted before they are trimmed:
      // "xy--" is dropped), before a byte above 0x7F, a comment or a byte that joins only
      // letters or digits, in words longer than a block.
      {"font-family:Arial; ab-cd-ef-gh-ij-kl-mn-op xy-- z--w 3-4,5 ab-\xE9t\xE9 ab-|cd ab-'cd' "
       "ab-<!-- c -->de q- long-wordwordwordword-x",
       "text/html",
       {"font-family", "ab-cd-ef-gh-ij-kl-mn-op", "z--w", "3-4,5", "ab-\xE9t\xE9", "ab", "cd",
        "ab-'cd", "de", "long-wordwordwordword-x"}},
  };
  for (const ShiftCase& c : kShiftCases) {
    for (std::size_t shift = 0; shift <= 70; ++shift) {
      Pass pass({"<html>", std::string(shift, ' ') + c.line, "</html>"}, c.type);
      ASSERT_EQ(pass.words, c.words) << c.line << " after " << shift;
    }
  }
}

// Words of letters and digits of every size around a block's (1, 2, 15 to 17, 32, 33, 64, 65),
// in mixed case and with a byte above 0x7F, ending where the line does or before a full stop, a
// comma, blanks or a tag, with the line's end at every place of a block: each is handed out as
// the plain rule says (two to 64 bytes, without the stop), whatever the bytes around it.
TEST(HtmlTextReader, WordsOfEverySizeEndAnywhere) {
  const std::string kBytes = "aB3xY9\xE9Qk";
  for (const std::size_t size : {1, 2, 15, 16, 17, 32, 33, 64, 65}) {
    std::string word;
    for (std::size_t i = 0; i < size; ++i) word += kBytes[i % kBytes.size()];
    word.back() = 'z';  // a letter: a full stop or comma after it is no part of it
    for (const char* after : {"", ".", ". ", ",", " ", "  ", "<b>", ".<b>"}) {
      for (const bool html : {false, true}) {
        Words expected = {"Go"};
        if (size >= 2 && size <= 64) expected.push_back(word);
        // A tag's name is handed out in HTML; in plain text it is a word of one letter.
        if (html && std::string_view(after).find('<') != std::string_view::npos)
          expected.push_back("b");
        for (std::size_t lead = 0; lead <= 17; ++lead) {
          const std::string line = std::string(lead, ' ') + "Go " + word + after;
          Pass pass({"<html>", line, "</html>"}, html ? "text/html" : "text/plain");
          ASSERT_EQ(pass.words, expected) << line << (html ? " in HTML" : "");
        }
      }
    }
  }
}

namespace {

// Hands out a real mailbox's lines but moves the part counter at every one: a reader over it
// asks about the content type and a new message at each line, as a reader that keeps no answer
// from one line to the next would.
class EveryLineAsked : public Parser::AbstractMailbox {
 public:
  explicit EveryLineAsked(Parser::Mailbox& inner) : inner_(inner) {}
  bool GetLine(std::string& line) override {
    NotePartChange();
    return inner_.GetLine(line);
  }
  void AddNote(const std::string& text) override { inner_.AddNote(text); }
  const std::set<std::string>& GetAttachments() const override { return inner_.GetAttachments(); }
  void AllowNewMessage() override { inner_.AllowNewMessage(); }
  int GetMessageCount() const override { return inner_.GetMessageCount(); }
  int GetLineCount() const override { return inner_.GetLineCount(); }
  bool ClearNewMessage() override { return inner_.ClearNewMessage(); }
  bool IsMailboxFile() const override { return inner_.IsMailboxFile(); }
  const std::set<std::string>& GetNotes() const override { return inner_.GetNotes(); }
  const std::set<std::string>& GetRecipients() const override { return inner_.GetRecipients(); }
  std::string GetReturnPath() const override { return inner_.GetReturnPath(); }
  const std::string& GetLineTag() const override { return inner_.GetLineTag(); }
  const std::string& GetContentType() const override { return inner_.GetContentType(); }

 private:
  Parser::Mailbox& inner_;
};

// Everything a pass of the reader gives: each word with its message and marks, then the
// message's marks and counters and the mailbox's notes.
std::string ReadAll(Parser::AbstractMailbox& message) {
  HtmlTextReader reader(message);
  std::string out;
  std::string word;
  while (reader.GetLine(word)) {
    out += std::to_string(reader.MessageCount()) + (reader.InsideLink() ? "L" : "") +
           (reader.TextColourValue() ? "C" : "") + " " + word + "\n";
  }
  out += "comments " + std::to_string(reader.HtmlComments()) + " hidden " +
         std::to_string(reader.HiddenWords()) + " one-letter " +
         std::to_string(reader.OneLetterWords()) + " title " +
         std::to_string(reader.SuspiciousTitle()) + " style " +
         std::to_string(reader.InvisibleStyle()) + " html " + std::to_string(reader.InsideHtml()) +
         "\n";
  for (const std::string& note : message.GetNotes()) out += note + "\n";
  return out;
}

struct PartCase {
  const char* name;  // a ".mbox" name makes a mailbox file of several messages
  const char* text;
};

// Plain and HTML parts side by side hold the same markup, which only an HTML part reads as tags
// and references: a kept answer from the part before shows in the words.
const PartCase kPartCases[] = {
    {"alternative.eml",
     "Content-Type: multipart/alternative; boundary=\"b1\"\n\n"
     "--b1\nContent-Type: text/plain\n\nplain <b>one</b> &amp; x=1 <title>t</title>\n"
     "--b1\nContent-Type: text/html\n\n<html><b>two</b> &amp; <title>t</title> y\n"
     "<p style=\"display:none\">gone</p>\n"
     "--b1\nContent-Type: text/plain\n\nplain <i>three</i> &amp; after\n--b1--\n"},
    {"nested.eml",
     "Content-Type: multipart/mixed; boundary=outer\n\n"
     "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
     "--inner\nContent-Type: text/html\n\n<html><!-- hidden --> <u>deep</u> &lt;\n"
     "--inner\nContent-Type: text/plain\n\n<u>deep</u> &lt; plain\n--inner--\n"
     "--outer\n\n<s>untyped</s> &gt; part\n"
     "--outer\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
     "PGI+YmFzZTY0PC9iPiAmYW1wOyBodG1s\n--outer--\n"},
    {"single_html.eml", "Subject: <b>s</b>\nContent-Type: text/html\n\n<b>only</b> &amp; part\n"},
    {"untyped.eml", "Subject: <b>s</b>\n\n<b>no</b> &amp; type\n"},
    {"quoted.eml",
     "Content-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n"
     "<font color=3Dwhite>q=\nuoted</font> &amp;\n"},
    {"attached.eml",
     "Content-Type: multipart/mixed; boundary=m\n\n"
     "--m\nContent-Type: text/plain\n\n<b>outer</b> &amp;\n"
     "--m\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/html\n\n"
     "<b>inner</b> &amp; html\n--m\nContent-Type: text/plain\n\n<b>after</b> &amp;\n--m--\n"},
    {"several.mbox",
     "From a@example.com Mon Jan  1 00:00:00 2024\nContent-Type: text/html\n\n"
     "<html><!-- open &amp;\n\n"
     "From b@example.com Mon Jan  1 00:00:00 2024\nSubject: two\n\n<b>plain</b> &amp; two\n\n"
     "From c@example.com Mon Jan  1 00:00:00 2024\n"
     "Content-Type: multipart/alternative; boundary=z\n\n"
     "--z\nContent-Type: text/html\n\n<b>third</b> &amp; <html> open\n"
     "--z\nContent-Type: text/plain\n\n<b>third</b> &amp; plain\n--z--\n\n"
     "From d@example.com Mon Jan  1 00:00:00 2024\nContent-Type: text/html\n\n"
     "<title>x</title> <b>last</b> &amp;\n"},
    {"empty.mbox", ""},
};

// The reader asks about the content type and a new message only where the mailbox's part
// counter moved: what it reads must be what asking at every line reads, across parts, nested
// parts, attached messages and the messages of a mailbox file. The mailbox moves the counter
// wherever the answers may change, so a line read without a move has the answers of the line
// before.
TEST(HtmlTextReader, PartAnswersKeptAsIfAskedEveryLine) {
  testsupport::TempFolder files{"tq-parts"};
  for (const PartCase& c : kPartCases) {
    const std::string path = files.Write(c.name, c.text);
    Parser::Mailbox kept;
    ASSERT_TRUE(kept.Open(path)) << c.name;
    Parser::Mailbox asked;
    ASSERT_TRUE(asked.Open(path)) << c.name;
    EveryLineAsked everyLine(asked);
    EXPECT_EQ(ReadAll(kept), ReadAll(everyLine)) << c.name;

    Parser::Mailbox lines;
    ASSERT_TRUE(lines.Open(path)) << c.name;
    std::uint64_t changes = lines.PartChanges();
    std::string type = lines.GetContentType();
    std::string line;
    while (lines.GetLine(line)) {
      const bool fresh = lines.ClearNewMessage();
      if (lines.PartChanges() == changes) {
        EXPECT_FALSE(fresh) << c.name << ": " << line;
        EXPECT_EQ(lines.GetContentType(), type) << c.name << ": " << line;
      }
      changes = lines.PartChanges();
      type = lines.GetContentType();
    }
  }
}

}  // namespace
