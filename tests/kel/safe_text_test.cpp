// Safe text: texts that need nothing done come back as they are, and every form still escapes,
// drops, keeps or cuts what it names.
#include "kel/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

kel::SafeTextForm Form(kel::ControlBytes controls, bool keepTab = false, std::size_t maxBytes = 0,
                       std::size_t maxWritten = 0) {
  kel::SafeTextForm form;
  form.controls = controls;
  form.keepTab = keepTab;
  form.maxBytes = maxBytes;
  form.maxWritten = maxWritten;
  return form;
}

TEST(SafeText, EachFormOnPlainAndControlText) {
  const std::string cut = kel::kSafeTextCutMark;
  using kel::ControlBytes;
  const struct {
    std::string text;
    kel::SafeTextForm form;
    std::string expected;
  } cases[] = {
      {"plain text é", Form(ControlBytes::kHex), "plain text é"},
      {"plain text", Form(ControlBytes::kDrop), "plain text"},
      {"", Form(ControlBytes::kHex), ""},
      {"a\tb", Form(ControlBytes::kHex), "a\\x09b"},
      {"a\tb", Form(ControlBytes::kHex, true), "a\tb"},
      {"a\tb\x01", Form(ControlBytes::kHex, true), "a\tb\\x01"},
      {"a\r\nb\x7F", Form(ControlBytes::kDrop), "ab"},
      {"a\r\nb", Form(ControlBytes::kKeep), "a\r\nb"},
      {"abc", Form(ControlBytes::kHex, false, 3), "abc"},
      {"abcd", Form(ControlBytes::kHex, false, 3), "abc" + cut},
      {"abc", Form(ControlBytes::kKeep, false, 2), "ab" + cut},
      {"abc", Form(ControlBytes::kHex, false, 0, 3), "abc"},
      {"abcd", Form(ControlBytes::kHex, false, 0, 3), "abc" + cut},
  };
  for (const auto& c : cases) EXPECT_EQ(kel::SafeText(c.text, c.form), c.expected) << c.text;
}

}  // namespace
