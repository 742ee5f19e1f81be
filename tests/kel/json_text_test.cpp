// The one JSON escaper in its two forms: each row is a text and what each form makes of it.
#include "kel/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct JsonCase {
  std::string text;
  const char* data;
  const char* script;
};

const JsonCase kCases[] = {
    {"plain words", "plain words", "plain words"},
    {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
    {"one\ntwo\r", "one\\ntwo\\r", "one\\ntwo\\r"},
    {"tab\there", "tab\\there", "tab\\u0009here"},
    {"it's <b>", "it's <b>", "it\\u0027s \\u003cb>"},
    {"</script><!--", "</script><!--", "\\u003c/script>\\u003c!--"},
    {std::string("nul\0bell\x07", 9), "nul\\u0000bell\\u0007", "nul\\u0000bell\\u0007"},
    {"del\x7f", "del\\u007f", "del\x7f"},
    // UTF-8 is kept; a byte that begins no sequence is its own code point in data, kept in a page.
    {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"caf\xe9", "caf\\u00e9", "caf\xe9"},
    {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "\xed\xa0\x80"},  // a surrogate is no character
    {"\xc3", "\\u00c3", "\xc3"},                                // a sequence cut short
    {"", "", ""},
};

TEST(EscapeJson, WritesEachFormsEscapes) {
  for (const JsonCase& c : kCases) {
    EXPECT_EQ(kel::EscapeJson(c.text, kel::JsonForm::kData), c.data) << c.text;
    EXPECT_EQ(kel::EscapeJson(c.text, kel::JsonForm::kScript), c.script) << c.text;
  }
}

}  // namespace
