// Page templates: the golden fixtures (every construct rendered from one set of variables),
// the tree the builders make, the grammar's and the loop builder's error lines, loading of
// empty, missing and broken files, the include handler and its depth limit, and a table of
// formats.
#include "httpd/wssp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "cgp/cgparser_scanner.h"

namespace {

namespace fs = std::filesystem;
// TQ_FIXTURES is set at compile time. Each .wssp fixture here sits beside a .expected file of the
// same stem, with includes in a subfolder and the variables in variables.data.
const fs::path kTemplates = fs::path(TQ_FIXTURES) / "templates";

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps the bytes as they are, so line endings in the expected files compare
  // exactly.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using PagePtr = std::unique_ptr<WSSPNode>;

// Loads the include pages of the fixtures on demand and keeps them for the test.
class Includes {
 public:
  // Registers this object through the static SetIncludeHandler for as long as it lives, and the
  // destructor clears the handler again. Pages that include others must therefore be rendered
  // while an Includes exists.
  explicit Includes(fs::path folder) : folder_(std::move(folder)) {
    WSSPPage::SetIncludeHandler(this, &Includes::Find);
  }
  ~Includes() { WSSPPage::SetIncludeHandler(nullptr); }
  // operator[] creates an empty entry on first use, and each include is loaded once and kept. A
  // failed load leaves the entry null, so it is tried again on the next request and returns null
  // meanwhile. Returned trees are owned by the map and die with this object.
  WSSPNode* Find(const std::string& name) {
    auto& page = pages_[name];
    if (!page) page.reset(WSSPPage::Load((folder_ / name).string()));
    return page.get();
  }

 private:
  fs::path folder_;
  std::map<std::string, PagePtr> pages_;
};

cgp::DataSet FixtureVariables() {
  // Attaches a defaults set, holding one key fallback with the text "from defaults", to the
  // session entry for templates that read through it.
  cgp::DataSet variables = cgp::DataSet::FromString(ReadFile(kTemplates / "variables.data"));
  cgp::DataSet defaults = cgp::DataSet::FromString("{fallback = \"from defaults\";}");
  variables->dictionary["session"].SetDefaults(defaults);
  return variables;
}

std::string Render(const WSSPNode* page, const cgp::DataSet& variables) {
  std::ostringstream out;
  // The whole rendered output is collected in the stream and returned as one string.
  WSSPPage::Render(page, out, variables);
  return out.str();
}

// A template from a text, through a file as every page is loaded.
class TempTemplate {
 public:
  explicit TempTemplate(const std::string& text) {
    // The process id plus a per-process counter keep names distinct between templates in one run
    // and between runs in parallel.
    path_ = fs::temp_directory_path() /
            ("tq-wssp-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any Load reads it.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempTemplate() { fs::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

PagePtr LoadText(const std::string& text) {
  // The temporary file lives only for this full expression, so Load must finish reading it before
  // the file is removed. A failed load gives a null pointer.
  return PagePtr(WSSPPage::Load(TempTemplate(text).Path()));
}

TEST(WsspFixtures, EveryTemplateRendersItsExpectedText) {
  // This static switch is set here and never reset, so it stays on for every later test in the
  // process.
  WSSPPage::MarkMenuDefaults = true;
  Includes includes(kTemplates / "includes");
  const cgp::DataSet variables = FixtureVariables();
  int count = 0;
  for (const auto& entry : fs::directory_iterator(kTemplates)) {
    if (entry.path().extension() != ".wssp") continue;
    ++count;
    PagePtr page(WSSPPage::Load(entry.path().string()));
    ASSERT_NE(page, nullptr) << entry.path();
    fs::path expected = entry.path();
    expected.replace_extension(".expected");
    EXPECT_EQ(Render(page.get(), variables), ReadFile(expected)) << entry.path();
  }
  // Pins the fixture count at seven, so adding or losing a .wssp file must update this number.
  EXPECT_EQ(count, 7);
}

// The tree as text: kind letters with children in brackets.
std::string Shape(const WSSPNode* node) {
  // Indexed by the node's kind, so the order must follow WSSPNode's kinds. For example, "a%%x%%b"
  // prints as Block[Text'a',Subst[Empty,Name'x'],Text'b'].
  static const char* const kinds[] = {"Empty", "Text", "Number", "Name", "Subst", "Op",
                                      "Elem",  "Menu", "If",     "Loop", "Block", "Include"};
  std::string out = kinds[node->kind];
  if (!node->text.empty()) out += "'" + node->text + "'";
  // Operator and Menu nodes also print their argument, which is the parser's token number.
  if (node->kind == WSSPNode::Operator || node->kind == WSSPNode::Menu)
    out += std::to_string(node->argument);
  if (!node->children.empty()) {
    out += "[";
    for (std::size_t i = 0; i < node->children.size(); ++i) {
      if (i) out += ",";
      out += Shape(node->children[i]);
      // While walking the tree, each child's parent pointer must point back to the node holding
      // it.
      EXPECT_EQ(node->children[i]->parent, node);
    }
    out += "]";
  }
  return out;
}

TEST(WsspTree, BuildersMakeTheDocumentedShapes) {
  using namespace cgparser;
  struct Case {
    const char* page;
    std::string shape;
  };
  // Expected shapes are built from the parser's token constants instead of fixed digits, because
  // operators print their token numbers. The cases show that & binds tighter than | and groups to
  // the left, that names are lowercased, and that a missing ELSE leaves an Empty node.
  const std::string member = std::to_string(MEMBER), andOp = std::to_string(AND),
                    orOp = std::to_string(OR);
  const Case cases[] = {
      {"a%%x%%b", "Block[Text'a',Subst[Empty,Name'x'],Text'b']"},
      {"a<b>c", "Block[Text'a<b>c']"},
      {"%%a | b & c%%",
       "Block[Subst[Empty,Op" + orOp + "[Name'a',Op" + andOp + "[Name'b',Name'c']]]]"},
      {"%%a & b & c%%",
       "Block[Subst[Empty,Op" + andOp + "[Op" + andOp + "[Name'a',Name'b'],Name'c']]]"},
      {"%%SESSION(X)%%", "Block[Subst[Empty,Op" + member + "[Name'session',Name'x']]]"},
      {"%%row[].Name%%", "Block[Subst[Empty,Op" + member + "[Elem'row',Name'name']]]"},
      {"<!--%%IF a-->1<!--%%ELIF b-->2<!--%%ELIF c-->3<!--%%ENDIF-->",
       "Block[If[Name'a',Block[Text'1'],Name'b',Block[Text'2'],Name'c',Block[Text'3'],Empty]]"},
      {"<!--%%foreach R in rows-->x<!--%%ENDFOR r-->",
       "Block[Loop'r'[Name'rows',Block[Text'x'],Empty]]"},
      {"%%DATETIME(\"^y\"):t%% after",
       "Block[Subst[Op" + std::to_string(S_DATETIME) + "[Text'^y'],Name't'],Text' after']"},
      {"<!--%%INCLUDE \"f\" (a, \"s\", \"t\")-->", "Block[Include'f'[Name'a',Text's',Text't']]"},
      {"<!--%%BOOLMENU a DISPLAY d-->",
       "Block[Menu" + std::to_string(D_BOOLMENU) + "[Name'a',Empty,Empty,Name'd']]"},
      {"<!--%%IF a--><!--%%ENDIF-->", "Block[If[Name'a',Block,Empty]]"},
  };
  for (const Case& c : cases) {
    PagePtr page = LoadText(c.page);
    ASSERT_NE(page, nullptr) << c.page;
    // Only the root Block has no parent.
    EXPECT_EQ(page->parent, nullptr);
    EXPECT_EQ(Shape(page.get()), c.shape) << c.page;
  }
}

TEST(WsspLoad, ErrorsEmptyAndMissingFiles) {
  // An empty file loads as a Block with no children, whereas a missing file gives null.
  PagePtr empty = LoadText("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->kind, WSSPNode::Block);
  EXPECT_TRUE(empty->children.empty());
  EXPECT_EQ(WSSPPage::Load("/nonexistent/tq-page"), nullptr);

  struct Case {
    std::string page;
    std::string line;  // the one line written, the path as "PATH"
  };
  // Positions are written as (line:column) with lines counted from zero, so an error on the second
  // line shows as 1. Mismatched loop names list all three names and no path. With 200 parentheses,
  // the report comes at column 2 + 130, past the opening %% and 130 parentheses.
  const Case cases[] = {
      {"ok\n%%x %%%%", "* while parsing \"PATH\" file: syntax error : near \"\" (1:8)\n"},
      {"%%a b%%", "* while parsing \"PATH\" file: syntax error : near \"b\" (0:5)\n"},
      {"<!--%%FOREACH row IN rows-->x<!--%%EMPTYFOR other-->y<!--%%ENDFOR row-->",
       "* while parsing a wssp file: syntax error, mismatching scanner names (row, other, row)\n"},
      {"<!--%%IF a-->unclosed <b>%%name%%</b>",
       "* while parsing \"PATH\" file: syntax error : near \"\" (0:37)\n"},
      {"%%" + std::string(200, '(') + "x" + std::string(200, ')') + "%%",
       "* while parsing \"PATH\" file: memory exhausted : near \"\" (0:" + std::to_string(2 + 130) +
           ")\n"},
  };
  for (const Case& c : cases) {
    TempTemplate file(c.page);
    // Only what Load writes to standard output is captured and compared.
    testing::internal::CaptureStdout();
    WSSPNode* page = WSSPPage::Load(file.Path());
    std::string written = testing::internal::GetCapturedStdout();
    EXPECT_EQ(page, nullptr) << c.page;
    // Deleting a null pointer does nothing; a tree is freed only when a broken page loaded anyway.
    delete page;
    std::string expected = c.line;
    std::size_t at = expected.find("PATH");
    // "PATH" stands for the temporary file's path, which is known only at run time. Lines without
    // it, such as the loop-name error, are left as they are.
    if (at != std::string::npos) expected.replace(at, 4, file.Path());
    EXPECT_EQ(written, expected) << c.page;
  }
}

TEST(WsspRender, IncludeHandlerMissingAndIncludeDepth) {
  PagePtr page = LoadText("<!--%%INCLUDE \"x\"-->");
  ASSERT_NE(page, nullptr);
  // Clears any handler an earlier test left set. A missing handler then shows as an error text in
  // the output instead of a failure.
  WSSPPage::SetIncludeHandler(nullptr);
  EXPECT_EQ(Render(page.get(), cgp::DataSet(cgp::DataSet::DICTIONARY)),
            "[INTERNAL ERROR, INCLUDE HANDLER NOT SET]");

  Includes includes(kTemplates / "includes");
  PagePtr self = LoadText("<!--%%INCLUDE \"self\"-->");
  // "self" is looked up in the fixture includes folder, and rendering it ends with the depth-limit
  // message.
  EXPECT_EQ(Render(self.get(), cgp::DataSet(cgp::DataSet::DICTIONARY)),
            "[ERROR, INCLUDED FILE 'self' NESTED TOO DEEPLY]");
}

TEST(WsspFormats, Table) {
  struct Case {
    const char* format;
    const char* value;
    std::string expected;
  };
  // Both the variables and the expected text use this one reading of the clock; 172800 seconds is
  // two days.
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::string nowText = std::to_string(now), twoDaysAgo = std::to_string(now - 172800);
  // Time 0 shows as 12:00:00 and 43200 (noon) as 12:00:00, while 46800 shows as 1:00:00, so
  // DATETIME uses a 12-hour clock. A non-numeric value reads as 0. 951782400 is Tuesday 29 Feb
  // 2000, which shows ^Y as "00" and ^y as "2000". With no format, HTML is escaped, so "&amp;"
  // becomes "&amp;amp;".
  const Case cases[] = {
      {"HTML:", "a < b & \"c\" 'd'", "a &lt; b &amp; &quot;c&quot; &#39;d&#39;"},
      {"", "<i>&amp;", "&lt;i&gt;&amp;amp;"},
      {"JAVASCRIPT:", "a\\b'c\"d\ne<\t", "a\\\\b\\u0027c\\\"d\\ne\\u003c\\u0009"},
      {"DATE:", "0", "70/01/01"},
      {"DATE:", "not a number", "70/01/01"},
      {"DATETIME:", "0", "12:00:00 Thu 01-Jan-70"},
      {"DATETIME:", "43200", "12:00:00 Thu 01-Jan-70"},
      {"DATETIME:", "46800", "1:00:00 Thu 01-Jan-70"},
      {"DATETIME(\"^y-^N-^D ^H:^m\"):", "86399", "1970-01-01 23:59"},
      {"DATETIME(\"^Y ^y ^M ^W ^t\"):", "951782400", "00 2000 Feb Tue AM"},
      {"DATETIME(unknown):", "0", "12:00:00 Thu 01-Jan-70"},
      {"DATEWEEK:", "86400", "Fri, 70/01/02"},
      {"DATETIMESHORT:", "", "70/01/01"},
      {"URL:", "<raw>", "<raw>"},
      {"SIZE:", "12<", "12<"},
      {"INDEX:", "x<", "x&lt;"},
      {"INDEX1:", "x", "x"},
  };
  for (const Case& c : cases) {
    // Each template reads variable v through one format, e.g. "%%HTML:v%%".
    PagePtr page = LoadText(std::string("%%") + c.format + "v%%");
    ASSERT_NE(page, nullptr) << c.format;
    cgp::DataSet variables(cgp::DataSet::DICTIONARY);
    variables->dictionary["v"] = cgp::DataSet(c.value);
    EXPECT_EQ(Render(page.get(), variables), c.expected) << c.format << c.value;
  }
  // The short form shows the time of day for now and the date two days ago.
  PagePtr page = LoadText("%%DATETIMESHORT:a%% %%DATETIMESHORT:b%%");
  cgp::DataSet variables(cgp::DataSet::DICTIONARY);
  variables->dictionary["a"] = cgp::DataSet(nowText);
  variables->dictionary["b"] = cgp::DataSet(twoDaysAgo);
  EXPECT_EQ(Render(page.get(), variables),
            WSSPPage::FormatTime(now, "^H:^m:^s", false) + " " +
                WSSPPage::FormatTime(now - 172800, "^Y/^N/^D", false));
}

TEST(WsspFormats, IndexInArrayAndTranslate) {
  // Matching is by text or by number: "2.50" finds 2.5 at index 1, and "-3.00001" still finds -3
  // at index 3. No match, or a set that is not an array, gives 0.
  cgp::DataSet list = cgp::DataSet::FromString("(1, 2.5, x, -3)");
  EXPECT_EQ(WSSPPage::IndexInArray("x", list), 2);
  EXPECT_EQ(WSSPPage::IndexInArray("2.50", list), 1);
  EXPECT_EQ(WSSPPage::IndexInArray("-3.00001", list), 3);
  EXPECT_EQ(WSSPPage::IndexInArray("y", list), 0);
  EXPECT_EQ(WSSPPage::IndexInArray("x", cgp::DataSet("x")), 0);
  std::string text = "low";
  // Translate replaces the text with the dictionary's entry for it and returns true. A set that is
  // not a dictionary returns false.
  EXPECT_TRUE(WSSPPage::Translate(text, cgp::DataSet::FromString("{low = Low;}")));
  EXPECT_EQ(text, "Low");
  EXPECT_FALSE(WSSPPage::Translate(text, cgp::DataSet("x")));
}

}  // namespace
