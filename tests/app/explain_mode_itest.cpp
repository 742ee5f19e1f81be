// The explain mode with the real OCR program (Debian's tesseract): a message whose words are good
// but whose inline picture (rendered at test time by Python's PIL with a DejaVu font) shows spam
// words gets the OCR's score, and the explanation names it as the last amount.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kel/codecs.h"
#include "support/filter_process.h"
#include "support/rendered_words.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BaseDirectory;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

using testsupport::kRenderFont;
using testsupport::kTesseract;

std::string Plain(const std::string& subject, const std::string& body) {
  return "From: someone@outside.example\nTo: bob@mail.example.test\nSubject: " + subject +
         "\nDate: Mon, 02 Jun 2025 10:15:00 +0200\n\n" + body;
}

TEST(ExplainModeWithOcr, NamesTheOcrScoreAsTheLastAmount) {
  ASSERT_TRUE(fs::exists(kTesseract)) << "tesseract-ocr is missing (scripts/test.sh installs it)";
  ASSERT_TRUE(fs::exists(kRenderFont)) << "fonts-dejavu-core is missing";
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("tmp/.keep", "");
  // Only the words count here: the fixed amounts for short mail, new words and a lone
  // attachment are off.
  base.Write("data/tarnquill.settings",
             std::string("{ ocr_enabled = YES; ocr_tesseract = \"") + kTesseract +
                 "\"; m_veryshortemailadd = 0; m_newwordscountenabled = NO; "
                 "m_checkmessagedate = NO; m_fromcheckenabled = NO; m_attachmentspam = NO; }\n");
  for (int n = 0; n < 3; ++n) {
    base.Write("Train/Spam/" + std::to_string(n), Plain("offer", "cheap viagra pills online\n"));
    base.Write("Train/Good/" + std::to_string(n), Plain("notes", "meeting agenda minutes\n"));
  }
  {
    FilterProcess learn(
        TQ_TARNQUILL, base,
        ProcessOptions{{"--mode", "l", "-s", base / "Train/Spam", "-g", base / "Train/Good"},
                       {{"TMPDIR", base / "tmp/"}}});
    learn.CloseInput();
    ASSERT_EQ(learn.WaitForExit(), 0) << learn.Errors();
  }

  const std::string encoded = kel::Base64Encode(
      testsupport::RenderWords(base / "tmp/offer.png", "cheap viagra pills online"));
  std::string image;
  for (std::size_t i = 0; i < encoded.size(); i += 76) image += encoded.substr(i, 76) + "\n";
  base.Write("picture.eml",
             "Return-Path: <someone@outside.example>\nFrom: someone@outside.example\n"
             "To: postmaster@mail.example.test\nSubject: notes\n"
             "Date: Mon, 02 Jun 2025 10:15:00 +0200\nMIME-Version: 1.0\n"
             "Content-Type: multipart/related; boundary=\"b\"\n\n--b\n"
             "Content-Type: text/plain\n\nmeeting agenda minutes\n--b\n"
             "Content-Type: image/png\nContent-Transfer-Encoding: base64\n"
             "Content-Disposition: inline; filename=\"offer.png\"\n\n" +
                 image + "--b--\n");

  FilterProcess program(
      TQ_TARNQUILL, base,
      ProcessOptions{{"--mode", "x", "--json", "picture.eml"}, {{"TMPDIR", base / "tmp/"}}});
  program.CloseInput();
  ASSERT_EQ(program.WaitForExit(120000), 0) << program.Errors();
  const std::vector<std::string> lines = program.Output();
  ASSERT_EQ(lines.size(), 1u) << program.Errors();
  const std::string& json = lines[0];
  EXPECT_NE(json.find("\"additions\":[{\"check\":\"OCR detected spam-like text in images (OCR "
                      "score: "),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"spam\":true"), std::string::npos) << json;
  // The explanation's own work folder is gone; the filter's was never used.
  EXPECT_FALSE(base.Exists("ocr_temp"));
  for (const auto& entry : fs::directory_iterator(base / "tmp"))
    EXPECT_EQ(entry.path().filename().string().rfind("tarnquill-explain", 0), std::string::npos)
        << entry.path();
}

}  // namespace
