// Pictures of words for the tests that run the real OCR program: Python's PIL draws the words in
// black on white with a DejaVu font into an image file whose format follows its extension (a
// ".gif" is written with a palette). The paths are those of Debian's packages, which
// scripts/test.sh installs.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "kel/process.h"

namespace testsupport {

inline constexpr char kTesseract[] = "/usr/bin/tesseract";
inline constexpr char kRenderFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Writes the picture to path and returns its bytes (empty, with a failure, when PIL is missing).
inline std::string RenderWords(const std::string& path, const std::string& words) {
  static const char kRender[] =
      "import sys\n"
      "from PIL import Image, ImageDraw, ImageFont\n"
      "font = ImageFont.truetype(sys.argv[1], 40)\n"
      "image = Image.new('L', (40 + 26 * len(sys.argv[3]), 100), 255)\n"
      "ImageDraw.Draw(image).text((20, 25), sys.argv[3], font=font, fill=0)\n"
      "(image.convert('P') if sys.argv[2].endswith('.gif') else image).save(sys.argv[2])\n";
  kel::Process python("/usr/bin/python3", {"-c", kRender, kRenderFont, path, words});
  EXPECT_TRUE(python.WaitDiscardingOutput(std::chrono::seconds(60)));
  EXPECT_TRUE(WIFEXITED(python->status) && WEXITSTATUS(python->status) == 0)
      << "python3-pil is missing (scripts/test.sh installs it)";
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace testsupport
