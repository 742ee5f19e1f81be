// Text in images with the real OCR program (Debian's tesseract) on pictures rendered at test time
// by Python's PIL from Debian with a DejaVu font: the words of an inline PNG and GIF are
// recognised and scored, the spam picture's score wins, and a broken picture gives nothing but
// leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kel/strings.h"
#include "scan/ocr.h"
#include "scan/ocr_fixture.h"
#include "support/log_capture.h"
#include "support/rendered_words.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ocr_test::ImagePart;
using ocr_test::Multipart;

using testsupport::kRenderFont;
using testsupport::kTesseract;

class OcrTesseractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTesseract)) << "tesseract-ocr is missing (scripts/test.sh installs it)";
    ASSERT_TRUE(fs::exists(kRenderFont)) << "fonts-dejavu-core is missing";
  }

  // The bytes of an image showing the words.
  std::string Render(const std::string& name, const std::string& words) {
    return testsupport::RenderWords(folder_ / name, words);
  }

  testsupport::TempFolder folder_{"tq-ocr-real"};
};

TEST_F(OcrTesseractTest, RecognisesInlinePngAndGifAndScoresTheirText) {
  const std::string spam = ImagePart("offer.png", Render("offer.png", "cheap viagra pills online"));
  const std::string good = ImagePart("notes.gif", Render("notes.gif", "meeting agenda minutes"));

  // What the program reads from each picture.
  {
    OcrWorkspace workspace(folder_.Path() + "/", kTesseract, 1);
    std::istringstream in(ocr_test::Message(Multipart("related", "b", {good, spam})));
    std::vector<std::vector<std::string>> texts;
    ASSERT_TRUE(RecogniseImages(workspace, in, texts));
    ASSERT_EQ(texts.size(), 2u);
    std::string first, second;
    for (const std::string& line : texts[0]) first += line + " ";
    for (const std::string& line : texts[1]) second += line + " ";
    EXPECT_TRUE(kel::ContainsNoCase(first, "meeting agenda minutes")) << first;
    EXPECT_TRUE(kel::ContainsNoCase(second, "cheap viagra pills online")) << second;
  }
  EXPECT_EQ(folder_.Entries("ocr_temp"), 0);

  // Scored like a message: the spam picture's score wins whatever comes first.
  ocr_test::UseApp use(kTesseract);
  const std::string file = folder_ / "1.msg";
  const auto score = [&](const std::vector<std::string>& parts) {
    folder_.Write("1.msg", ocr_test::Message(Multipart("mixed", "b", parts)));
    return ocr_test::App().GetScanner().ScoreImageText(3, file);
  };
  const double good_alone = score({ocr_test::kText, good});
  const double both = score({good, spam});
  EXPECT_LT(good_alone, 0.5);
  EXPECT_GT(both, 0.9);
  EXPECT_EQ(fs::directory_iterator(ocr_test::App().Base() + "ocr_temp"), fs::directory_iterator());
}

TEST_F(OcrTesseractTest, BrokenPictureGivesNoScoreAndLeavesNothing) {
  std::string png = Render("cut.png", "cheap viagra pills online");
  const std::string cut = png.substr(0, png.size() / 3);
  const std::string garbage(3000, '\x5a');
  ocr_test::UseApp use(kTesseract);
  const std::string file = folder_.Write(
      "2.msg", ocr_test::Message(Multipart(
                   "mixed", "b", {ImagePart("cut.png", cut), ImagePart("junk.gif", garbage)})));
  testsupport::LogCapture log;
  const double score = ocr_test::App().GetScanner().ScoreImageText(4, file);
  const std::string text = log.Text();
  EXPECT_EQ(score, 0.0);
  EXPECT_EQ(text.find("Error"), std::string::npos) << text;
  EXPECT_EQ(fs::directory_iterator(ocr_test::App().Base() + "ocr_temp"), fs::directory_iterator());
}

}  // namespace
