// Printing data values and loading them from texts and files.
#include "cgp/datafile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cgp/cgparser_grammar.h"
#include "cgp/core_values.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace cgp {
namespace {

// Fixture folder from the TQ_FIXTURES build macro; the tests use it to build input paths and also
// to spell out the expected log and error lines, which contain the full path.
const std::string kData = std::string(TQ_FIXTURES) + "/data/";

// Reads in binary so CR LF line ends and raw bytes come back unchanged; the result is compared
// byte for byte with printed text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Switches debug logging on for a scope.
struct DebugOn {
  // The log lines checked later appear only while DebugLog is on; the destructor sets it to false
  // rather than back to its earlier value.
  DebugOn() { DebugLog = true; }
  ~DebugOn() { DebugLog = false; }
};

// GetPath with true creates each missing entry with the given type and returns it, so this builds
// a string "a", a two-number array "b" and an empty dictionary "c".
DataSet SampleValue() {
  DataSet value(DataSet::DICTIONARY);
  value.GetPath("a", DataSet::STRING, true)->text = "x";
  DataSet b = value.GetPath("b", DataSet::ARRAY, true);
  b->array.push_back(DataSet(1));
  b->array.push_back(DataSet(2));
  value.GetPath("c", DataSet::DICTIONARY, true);
  return value;
}

TEST(DataFile, OneLineAndMultiLineForms) {
  DataSet value = SampleValue();
  // The multi-line form starts with a newline, indents two spaces per level, and puts a nested
  // block on its own line after "key = ".
  EXPECT_EQ(DataSet::ToString(value, false), "{a = x;b = (1,2);c = {};}");
  EXPECT_EQ(DataSet::ToString(value, true),
            "\n{\n  a = x;\n  b = \n  (\n    1,\n    2\n  );\n  c = \n  {\n  };\n}");
}

TEST(DataFile, PrintsScalarsKeysAndBlocks) {
  struct PrintCase {
    const char* text;
    const char* printed;
  };
  // Each text is parsed and printed again in one-line form: the empty key is dropped, the #NULL#
  // word comes back quoted, and a data block and an escape are printed as they were read.
  const PrintCase kCases[] = {
      {"abc", "abc"},
      {"\"a b\"", "\"a b\""},
      {"{B = 1; a = 2; \"\" = 3; e = #NULL#;}", "{B = 1;a = 2;e = \"#NULL#\";}"},
      {"[YWJj]", "[YWJj]"},
      {"{k = \"\\e\";}", "{k = \"\\e\";}"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(DataSet::ToString(DataSet::FromString(c.text), false), c.printed) << c.text;

  // Built by hand so an empty value and an empty key can be printed without going through the
  // parser.
  DataSet dictionary(DataSet::DICTIONARY);
  dictionary->dictionary.emplace("empty", DataSet(DataSet::EMPTY));
  dictionary->dictionary.emplace("", DataSet("skipped"));
  // An empty value prints nothing after "=", and the entry with the empty key is left out.
  EXPECT_EQ(DataSet::ToString(dictionary, false), "{empty = ;}");
  EXPECT_EQ(DataSet::ToString(DataSet(DataSet::EMPTY), true), "");

  std::ostringstream out;
  // Level(1, ...) indents the array by two spaces and its element by four; the two ChangeLine
  // calls together add only a newline and two spaces.
  out << Level(1, DataSet::FromString("(x)"), false) << ChangeLine(2, true) << ChangeLine(1, false);
  EXPECT_EQ(out.str(), "\n  (\n    x\n  )\n  ");
}

TEST(DataFile, LoadsTexts) {
  // A bare word loads as a STRING; parentheses give an array even for one element, and a top-level
  // comma list also becomes an array.
  EXPECT_EQ(DataSet::FromString("x")->type, DataSet::STRING);
  DataSet single = DataSet::FromString("(a)");
  ASSERT_EQ(single->type, DataSet::ARRAY);
  EXPECT_EQ(single->array.size(), 1u);
  EXPECT_EQ(DataSet::FromString("a, b")->array.size(), 2u);
  // Semicolons between dictionary entries may be left out.
  EXPECT_TRUE(DataSet::FromString("{a=1;b=2}")->Equals(*DataSet::FromString("{a=1 b=2}")));

  DataSet defaults = DataSet::FromString("{d = 1;}");
  DataSet loaded = DataSet::FromStringWithDefaults("{a = 1;}", defaults);
  // Get() compares the underlying objects, so the loaded value refers to the very defaults object
  // passed in.
  EXPECT_EQ(loaded->GetDefaults().Get(), defaults.Get());

  testsupport::LogCapture log;
  {
    DebugOn debug;
    // Empty input loads as an empty value and, as the single expected log line shows, is not
    // reported.
    EXPECT_TRUE(DataSet::FromString("")->IsEmpty());
    DataSet bad = DataSet::FromStringWithDefaults("(x", defaults);
    EXPECT_TRUE(bad->IsEmpty());
    // A failed parse still returns a value that keeps the given defaults.
    EXPECT_EQ(bad->GetDefaults().Get(), defaults.Get());
  }
  EXPECT_EQ(log.Text(), "* Dataset: string can't be parsed\n");
}

TEST(DataFile, BoundedLoadStopsAtItsNodeCount) {
  struct Case {
    const char* text;
    std::size_t maxNodes;
    bool loaded;
    bool tooLarge;
  };
  const Case cases[] = {
      {"(a,b)", 10, true, false},
      {"{k = (a, b, c, d, e, f, g, h, i, j, k, l);}", 10, false, true},
      {"(a, b, c, d, e, f, g, h, i, j, k, l)", 10, false, true},
      {"(a, b, c, d, e, f, g, h, i, j, k, l)", 0, true, false},  // 0: no bound
      {"(x", 10, false, false},                                  // a plain syntax error
      // A dictionary's keys count as nodes, though only their texts are kept.
      {"{a = 1; b = 2;}", 10, true, false},
      {"{a = 1; b = 2; c = 3; d = 4; e = 5; f = 6;}", 10, false, true},
  };
  for (const auto& c : cases) {
    // Preset to the opposite of the expected flag, so each case proves the call writes it.
    bool tooLarge = !c.tooLarge;
    DataSet value = DataSet::FromStringBounded(c.text, c.maxNodes, tooLarge);
    EXPECT_EQ(!value->IsEmpty(), c.loaded) << c.text;
    EXPECT_EQ(tooLarge, c.tooLarge) << c.text;
  }
}

TEST(DataFile, LoadsFilesAndReportsErrorsWithPosition) {
  // The file begins with a byte-order mark; GetPath with type 0 and false only looks the key up.
  DataSet settings = DataSet::FromFile(kData + "bom.settings");
  EXPECT_EQ(settings.GetPath("DomainName", 0, false)->text, "Example.COM");
  // The top-level list of one element comes back as that element; CR LF line ends are read.
  DataSet one = DataSet::FromFile(kData + "one_element.data");
  ASSERT_EQ(one->type, DataSet::ARRAY);
  ASSERT_EQ(one->array.size(), 1u);
  EXPECT_EQ(one->array[0]->text, "only");

  DataSet bad;
  // A file that fails to parse is reported even without debug logging, with the path, the token it
  // stopped near and line:column.
  EXPECT_EQ(testsupport::Captured([&bad] { bad = DataSet::FromFile(kData + "syntax_error.data"); }),
            "* while parsing \"" + kData +
                "syntax_error.data\" file: syntax error : near \"y\" (2:10)\n");
  EXPECT_TRUE(bad->IsEmpty());

  // The same text given as a string writes nothing.
  EXPECT_EQ(testsupport::Captured([] {
              EXPECT_TRUE(DataSet::FromString(ReadAll(kData + "syntax_error.data"))->IsEmpty());
            }),
            "");

  DataSet defaults(DataSet::DICTIONARY);
  testsupport::LogCapture capture;
  {
    DebugOn debug;
    // A missing file yields an empty value that still carries the defaults, and with debug on logs
    // both the attempt and the failure.
    DataSet missing = DataSet::FromFileWithDefaults(kData + "missing.data", defaults);
    EXPECT_TRUE(missing->IsEmpty());
    EXPECT_EQ(missing->GetDefaults().Get(), defaults.Get());
    // A directory path also loads as empty.
    EXPECT_TRUE(DataSet::FromFile(kData)->IsEmpty());  // a directory
  }
  const std::string log = capture.Text();
  EXPECT_NE(log.find("* Dataset: Loading from file " + kData + "missing.data\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("* Dataset: File " + kData + "missing.data not found or can't be read\n"),
            std::string::npos)
      << log;
}

// Where a file does not parse, as a person counts: lines and columns from 1, the end of the file
// named when a closing bracket is missing; nothing for a file that parses or is missing. The
// log line keeps its own count.
TEST(DataFile, TellsWhereAFileDoesNotParse) {
  struct PlaceCase {
    const char* text;
    int line;
    int column;
    const char* near;
    bool at_end;
  };
  const PlaceCase cases[] = {
      {"{ spamlevel = 0,70; }\n", 1, 16, "0", false},
      {"{\n  spamlevel = 0.70;\n", 3, 0, "", true},
      {"spamlevel = 0.70;\n", 1, 11, "spamlevel", false},
      {"{ a = 1; }\n", 0, 0, "", false},
  };
  const testsupport::TempFolder dir("tq-cgp");
  const std::string path = dir / "place.settings";
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(path, std::ios::binary) << c.text;
    DataSyntaxError error;
    // Set to -1 so a file that parses must reset the line to 0.
    error.line = -1;
    testsupport::Captured([&] { DataSet::FromFileWithDefaults(path, DataSet(), &error); });
    EXPECT_EQ(error.message, c.line == 0 ? "" : "syntax error");
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    EXPECT_EQ(error.near, c.near);
    EXPECT_EQ(error.at_end, c.at_end);
  }
  DataSyntaxError missing{"left over", "x", 4, 5, true};
  // A missing file is not a syntax error: the old message and line are cleared rather than left in
  // place.
  DataSet::FromFileWithDefaults(dir / "missing.settings", DataSet(), &missing);
  EXPECT_EQ(missing.message, "");
  EXPECT_EQ(missing.line, 0);
}

TEST(DataFile, WriteThenLoadGivesAnEqualValue) {
  const testsupport::TempFolder dir("tq-cgp");
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir / "value.settings";
  DataSet original = DataSet::FromFile(kData + "settings.data");
  ASSERT_EQ(original->type, DataSet::DICTIONARY);
  // The value holds a NUL byte, so the expected string is built with an explicit length of 4.
  EXPECT_EQ(original.GetPath("Raw", 0, false)->text, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(original.GetPath("Text", 0, false)->text, "line\none\ttab \"q\" back\\slash");
  EXPECT_EQ(original.GetPath("Nested.Key", 0, false)->text, "-5");

  ASSERT_TRUE(DataSet::ToFile(original, path));
  const std::string written = ReadAll(path);
  // The file holds exactly the multi-line form, with no newline added at the end.
  EXPECT_EQ(written, DataSet::ToString(original, true));
  EXPECT_NE(written.back(), '\n');
  EXPECT_TRUE(DataSet::FromFile(path)->Equals(*original));
  // The one-line form must read back equal as well.
  EXPECT_TRUE(DataSet::FromString(DataSet::ToString(original, false))->Equals(*original));

  // An empty data block prints as [] and reads back.
  original.GetPath("Block", DataSet::DATABLOCK, true);
  ASSERT_TRUE(DataSet::ToFile(original, path));
  DataSet reloaded = DataSet::FromFile(path);
  EXPECT_EQ(reloaded.GetPath("Block", 0, false)->type, DataSet::DATABLOCK);
  EXPECT_TRUE(reloaded->Equals(*original));

  // Empty values print as nothing ("k = ;", "(,,)") and must not make the file unreadable.
  original.GetPath("Unset", DataSet::EMPTY, true);
  // The index path adds an empty array element, which prints as nothing between commas.
  original.GetPath("List.2", DataSet::EMPTY, true);
  ASSERT_TRUE(DataSet::ToFile(original, path));
  EXPECT_TRUE(DataSet::FromFile(path)->Equals(*original));
  EXPECT_TRUE(DataSet::FromString(DataSet::ToString(original, false))->Equals(*original));

  // A failed write is reported and leaves the old file whole.
  chmod(dir.Path().c_str(), 0500);
  if (access(dir.Path().c_str(), W_OK) != 0) {  // root may write anyway
    EXPECT_FALSE(DataSet::ToFile(DataSet("other"), path));
    EXPECT_EQ(ReadAll(path), DataSet::ToString(original, true));
  }
  // Missing parent folders are not created; the write returns false.
  EXPECT_FALSE(DataSet::ToFile(original, dir / "no/such/folder/file"));
}

TEST(DataFile, LoadsFromManyThreadsAtOnce) {
  // The build pool and the scanner are shared; every load must still get its own value, also
  // while router-table parses (which take only the parser mutex) run beside the loads.
  std::vector<std::thread> threads;
  // One counter per thread, so each thread writes only its own slot.
  std::vector<int> wrong(4, 0);
  std::atomic<bool> loading{true};
  // Keeps running router-table parses of a missing file until every load has finished.
  std::thread router([&loading] {
    while (loading) ParseFile(kData + "no_such_router.data", PARSE_ROUTER);
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        // Unique across threads (thread 2, pass 7 gives "2007"), so a value that leaked from
        // another load would not match.
        const std::string n = std::to_string(t * 1000 + i);
        DataSet value = DataSet::FromString("{n = " + n + "; l = (" + n + ", x);}");
        if (value->type != DataSet::DICTIONARY || value.GetPath("n", 0, false)->text != n ||
            value.GetPath("l.0", 0, false)->text != n)
          ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Cleared only after all loaders have joined, so the router parses overlap the whole run.
  loading = false;
  router.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace cgp
