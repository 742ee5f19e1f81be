// The data-syntax scanner (data and router modes) and the data grammar.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cgp/cgparser_grammar.h"
#include "cgp/cgparser_scanner.h"
#include "cgp/dataset.h"

namespace cgp {
namespace {

using Tokens = std::vector<std::pair<int, std::string>>;
using namespace cgparser;

struct ScanCase {
  const char* text;
  int mode;
  Tokens expected;
};

TEST(CgparserScanner, DataAndRouterTokens) {
  const ScanCase kCases[] = {
      {"{key = \"a b\";}",
       MODE_DATA,
       {{LBRACE, ""}, {WORD, "key"}, {EQUALS, ""}, {STRING, "a b"}, {SEMICOLON, ""}, {RBRACE, ""}}},
      {"john.doe@mail-1.example.com", MODE_DATA, {{WORD, "john.doe@mail-1.example.com"}}},
      {"\"a\\tb\"", MODE_DATA, {{STRING, "a\\tb"}}},
      {"#12 #-5 #NULL# #null#",
       MODE_DATA,
       {{WORD, "12"}, {WORD, "-5"}, {WORD, "#NULL#"}, {WORD, "#null#"}}},
      {"#I[10.0.0.1]:25 #(x y)", MODE_DATA, {{WORD, "#I[10.0.0.1]:25"}, {WORD, "#(x y)"}}},
      {"\"\\123\" \"\\E\"", MODE_DATA, {{STRING, "\\123"}, {STRING, "\\E"}}},
      {"[YWJj]", MODE_DATA, {{DATABLOCK, "YWJj"}}},
      {"[]", MODE_DATA, {{DATABLOCK, ""}}},
      {"[YW Jj]", MODE_DATA, {{BADCHAR, "["}, {WORD, "YW"}, {WORD, "Jj"}, {BADCHAR, "]"}}},
      {"\"\\q\"", MODE_DATA, {{BADCHAR, "\""}, {BADCHAR, "\\"}, {WORD, "q"}, {BADCHAR, "\""}}},
      {"# #x", MODE_DATA, {{BADCHAR, "#"}, {BADCHAR, "#"}, {WORD, "x"}}},
      // A date swallows the rest of the element list on its line.
      {"(#T01-02-2024_10:00:00, x)",
       MODE_DATA,
       {{LPAREN, ""}, {WORD, "#T01-02-2024_10:00:00, x)"}}},
      {"\xC3\xA9t\xC3\xA9 \xEF\xBF",
       MODE_DATA,
       {{WORD, "\xC3\xA9t\xC3\xA9"}, {BADCHAR, "\xEF"}, {BADCHAR, "\xBF"}}},
      {"\xEF\xBB\xBFx \xEF\xBB\xBF",
       MODE_DATA,
       {{WORD, "x"}, {BADCHAR, "\xEF"}, {BADCHAR, "\xBB"}, {BADCHAR, "\xBF"}}},
      {"<*@old.example> = new@target.example ; comment\n",
       MODE_ROUTER,
       {{LESS, ""},
        {ROUTERWORD, "*@old.example"},
        {GREATER, ""},
        {EQUALS, ""},
        {ROUTERWORD, "new@target.example"},
        {NEWLINE, ""}}},
      {"Mail:x = y\r\n a:b = \"q r\"@s",
       MODE_ROUTER,
       {{RECORDKIND, ""},
        {ROUTERWORD, "x"},
        {EQUALS, ""},
        {ROUTERWORD, "y"},
        {NEWLINE, ""},
        {NEWLINE, ""},
        {ROUTERWORD, "a"},
        {BADCHAR, ""},
        {ROUTERWORD, "b"},
        {EQUALS, ""},
        {QUOTEDWORD, "\"q r\"@s"}}},
      {"a\\*b{1}", MODE_ROUTER, {{ROUTERWORD, "a\\*b{1}"}}},
      {"Hello %%n%% <b>",
       MODE_PAGE_TEXT,
       {{TEXT, "Hello "},
        {SUBSTSTART, ""},
        {IDENT, "n"},
        {SUBSTEND, ""},
        {TEXT, " "},
        {TEXT, "<b"},
        {TEXT, ">"}}},
      {"<!--%%IF ISFIRST(x)-->",
       MODE_PAGE_TEXT,
       {{D_IF, ""}, {F_ISFIRST, ""}, {IDENT, "x"}, {RPAREN, ""}, {DIRECTIVEEND, ""}}},
      {"<!--%%foreach a IN b.c DEFAULT 12 \"s t\"-->\r\n",
       MODE_PAGE_TEXT,
       {{D_FORALL, ""},
        {IDENT, "a"},
        {IN, ""},
        {IDENT, "b"},
        {DOT, ""},
        {IDENT, "c"},
        {DEFAULT, ""},
        {NUMBER, "12"},
        {STRING, "s t"},
        {DIRECTIVEEND, ""},
        {TEXT, "\r"},
        {TEXT, "\n"}}},
      {"%%HTML:x%%%%HTMLx%%%%a AND ANDY DEFAULT%%",
       MODE_PAGE_TEXT,
       {{S_HTML, ""},
        {IDENT, "x"},
        {SUBSTEND, ""},
        {SUBSTSTART, ""},
        {IDENT, "HTMLx"},
        {SUBSTEND, ""},
        {SUBSTSTART, ""},
        {IDENT, "a"},
        {AND, ""},
        {IDENT, "ANDY"},
        {IDENT, "DEFAULT"},
        {SUBSTEND, ""}}},
      {"<!--%%INCLUDE \"f.wssp\" -->a%\n<!x<!-x<!--x<!--%x<!--%%XY",
       MODE_PAGE_TEXT,
       {{INCLUDE, ""},
        {STRING, "f.wssp"},
        {DIRECTIVEEND, ""},
        {TEXT, "a"},
        {BADCHAR, ""},
        {TEXT, "\n"},
        {TEXT, "<!x"},
        {TEXT, "<!-x"},
        {TEXT, "<!--x"},
        {TEXT, "<!--%x"},
        {BADCHAR, ""},
        {TEXT, "!--"},
        {SUBSTSTART, ""},
        {IDENT, "XY"}}},
      {"\xEF\xBB\xBFHi", MODE_PAGE_TEXT, {{TEXT, "\xEF\xBB\xBFHi"}}},
      {"\xEF\xBB\xBF<b", MODE_PAGE_TEXT, {{TEXT, "<b"}}},
      {"<!--%%IF -x-->",
       MODE_PAGE_TEXT,
       {{D_IF, ""}, {BADCHAR, ""}, {IDENT, "x"}, {DIRECTIVEEND, ""}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(ScanText(c.text, c.mode), c.expected) << c.text;
}

// Page keywords (openers, function words, directive words) in either case: the longest one at the
// position wins, a name that goes on past a keyword is a name, and one cut short by the end of
// the input is no keyword.
TEST(CgparserScanner, PageKeywordsInEitherCaseLongestFirst) {
  const std::pair<const char*, Tokens> kCases[] = {
      {"<!--%%elseif x--><!--%%Else-->",
       {{D_ELSE, ""},
        {IDENT, "if"},
        {IDENT, "x"},
        {DIRECTIVEEND, ""},
        {D_ELSE, ""},
        {DIRECTIVEEND, ""}}},
      {"<!--%%ENDFO", {{BADCHAR, ""}, {TEXT, "!--"}, {SUBSTSTART, ""}, {IDENT, "ENDFO"}}},
      {"<!--%%numericmenu x default 1 in (1,2) display y-->",
       {{D_NUMERICMENU, ""},
        {IDENT, "x"},
        {DEFAULT, ""},
        {NUMBER, "1"},
        {IN, ""},
        {LPAREN, ""},
        {NUMBER, "1"},
        {COMMA, ""},
        {NUMBER, "2"},
        {RPAREN, ""},
        {DISPLAY, ""},
        {IDENT, "y"},
        {DIRECTIVEEND, ""}}},
      {"%%datetimeshort:x%%%%DateTime(x):y%%%%LOCALDATE",
       {{S_DATETIMESHORT, ""},
        {IDENT, "x"},
        {SUBSTEND, ""},
        {S_DATETIME_ARGS, ""},
        {IDENT, "x"},
        {RPAREN, ""},
        {COLON, ""},
        {IDENT, "y"},
        {SUBSTEND, ""},
        {SUBSTSTART, ""},
        {IDENT, "LOCALDATE"}}},
      {"%%Session(a)%%%%EQUALSNOCASE(a and b)%%%%EQUALSNO%%%%equals(",
       {{SUBSTSTART, ""},
        {F_SESSION, ""},
        {IDENT, "a"},
        {RPAREN, ""},
        {SUBSTEND, ""},
        {SUBSTSTART, ""},
        {F_EQUALSNOCASE, ""},
        {IDENT, "a"},
        {AND, ""},
        {IDENT, "b"},
        {RPAREN, ""},
        {SUBSTEND, ""},
        {SUBSTSTART, ""},
        {IDENT, "EQUALSNO"},
        {SUBSTEND, ""},
        {SUBSTSTART, ""},
        {F_EQUALS, ""}}},
      {"%%in%%%%IN%%%%INx%%%%usingX%%%%USING%%%%NULL()%%%%NULL%%",
       {{SUBSTSTART, ""},  {IN, ""},         {SUBSTEND, ""},   {SUBSTSTART, ""}, {IN, ""},
        {SUBSTEND, ""},    {SUBSTSTART, ""}, {IDENT, "INx"},   {SUBSTEND, ""},   {SUBSTSTART, ""},
        {IDENT, "usingX"}, {SUBSTEND, ""},   {SUBSTSTART, ""}, {USING, ""},      {SUBSTEND, ""},
        {SUBSTSTART, ""},  {F_NULL, ""},     {RPAREN, ""},     {SUBSTEND, ""},   {SUBSTSTART, ""},
        {IDENT, "NULL"},   {SUBSTEND, ""}}},
      {"<!--%%INCLUDE\"a\"--><!--%%include \"b\"-->",
       {{BADCHAR, ""},
        {TEXT, "!--"},
        {SUBSTSTART, ""},
        {IDENT, "INCLUDE"},
        {STRING, "a"},
        {BADCHAR, ""},
        {BADCHAR, ""},
        {BADCHAR, ""},
        {BADCHAR, ""},
        {BADCHAR, ""},
        {BADCHAR, ""},
        {BADCHAR, ""},
        {SUBSTEND, ""},
        {TEXT, "include \"b\"-->"}}},
      {"<!--%%FOREACHX", {{D_FORALL, ""}, {IDENT, "X"}}},
  };
  for (const auto& [text, expected] : kCases) {
    EXPECT_EQ(ScanText(text, MODE_PAGE_TEXT), expected) << text;
  }
}

TEST(CgparserScanner, RouterModeEndsWithOneNewline) {
  BeginString("a = b");
  ResetModes();
  PushMode(MODE_ROUTER);
  std::vector<int> tokens;
  for (int i = 0; i < 6; ++i) tokens.push_back(GrammarLex());
  Teardown();
  EXPECT_EQ(tokens, (std::vector<int>{ROUTERWORD, EQUALS, ROUTERWORD, NEWLINE, END, END}));
}

TEST(CgparserScanner, LinesAndColumnsCountConsumedBytes) {
  BeginString("a\r\n  bc");
  ResetModes();
  PushMode(MODE_DATA);
  EXPECT_EQ(Lex(), WORD);
  EXPECT_EQ(Lex(), WORD);
  EXPECT_EQ(Line(), 2);  // CR and LF each count
  EXPECT_EQ(Column(), 4);
  Teardown();
}

struct GrammarCase {
  const char* text;
  bool accepted;
  const char* printed;  // one-line form of the loaded value
};

TEST(CgparserGrammar, DataTexts) {
  const GrammarCase kCases[] = {
      {"x, y", true, "(x,y)"},
      {"(a; , b)", true, "(a,b)"},
      {"{a = 1 b = 2}", true, "{a = 1;b = 2;}"},
      {"{a = 1; a = 2;}", true, "{a = 2;}"},
      {"{\"k y\" = \"ab\" \"c\\td\";}", true, "{\"k y\" = \"abc\\td\";}"},
      {"{} ;", true, "{}"},
      {"()", true, "()"},
      {"((x))", true, "((x))"},
      {"[QUJD]", true, "[QUJD]"},
      {"x;;", false, ""},
      {"(a b)", false, ""},
      {"{a}", false, ""},
      {"{a = }", false, ""},
      {"(", false, ""},
      {"{(x) = 1}", false, ""},
      {"(#T1, b)", false, ""},
      {"a, #T1, b", true, "(a,\"#T1, b\")"},
      {"\"\\q\"", false, ""},
      {"   \n", true, ""},
      // Empty values, as the printer writes them.
      {"{a = ; b = 1;}", true, "{a = ;b = 1;}"},
      {"(a,)", true, "(a,)"},
      {"(, b)", true, "(,b)"},
      {"{a = ,}", false, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseString(c.text), c.accepted) << c.text;
    BuildPool().clear();
    EXPECT_EQ(DataSet::ToString(DataSet::FromString(c.text), false), c.printed) << c.text;
  }
  // Adjacent strings join, the later ones unescaped as they are appended.
  EXPECT_EQ(DataSet::FromString("\"ab\" \"c\\td\"")->text, "abc\td");
}

TEST(CgparserGrammar, DataBlocksDecodeLeniently) {
  struct BlockCase {
    const char* token;
    std::string bytes;
  };
  const BlockCase kCases[] = {
      {"QUJD", "ABC"},   {"QQ==", "A"},           {"QUJ", ""},
      {"QU\nJD", "ABC"}, {"Q\xC3\xA9UJD", "ABC"}, {"=QQQ", std::string("\x04\x10", 2)},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeDataBlock(c.token), c.bytes) << c.token;
  DataSet block = DataSet::FromString("[QUJD]");
  EXPECT_EQ(block->type, DataSet::DATABLOCK);
  EXPECT_EQ(block->text, "ABC");
}

TEST(CgparserGrammar, DeepNestingFailsInsteadOfOverflowing) {
  auto nested = [](int levels) {
    return std::string(levels, '(') + "x" + std::string(levels, ')');
  };
  EXPECT_TRUE(ParseString(nested(kMaxNesting)));
  BuildPool().clear();
  EXPECT_FALSE(ParseString(nested(kMaxNesting + 1)));
  BuildPool().clear();
  EXPECT_FALSE(ParseString(nested(100 * kMaxNesting)));
  BuildPool().clear();
  // Dictionaries count as levels just as arrays do.
  std::string mixed = "x";
  for (int i = 0; i < kMaxNesting / 2; ++i) mixed = "{a = (" + mixed + ");}";
  EXPECT_TRUE(ParseString(mixed));
  BuildPool().clear();
  EXPECT_FALSE(ParseString("{a = " + mixed + ";}"));
  BuildPool().clear();
}

TEST(CgparserGrammar, UnknownKindAndMissingFileAreRefused) {
  EXPECT_FALSE(ParseFile("/nonexistent/file.data", PARSE_DATA));
  EXPECT_FALSE(ParseFile(std::string(TQ_FIXTURES) + "/data/forwarders.data", 7));
}

}  // namespace
}  // namespace cgp
