// Text in images with a stand-in OCR program (a shell script that writes the image's own bytes
// as the recognised text, so each image's text is chosen by the test): reading part headers,
// extracting inline images into the work folder, running the program with its bounds and
// errors, and scoring the texts through the application object.
#include "scan/ocr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/log.h"
#include "scan/ocr_fixture.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ocr_test::ImagePart;
using ocr_test::Message;
using ocr_test::Multipart;
using ocr_test::Part;

TEST(PartHeaders, ParametersAndFields) {
  struct Case {
    const char* header;
    const char* name;
    bool found;
    const char* value;
  };
  const Case kCases[] = {
      {"Content-Type: image/gif; name=\"a b.gif\"", "name", true, "a b.gif"},
      {"Content-Type: image/gif; NAME=pic.gif; x=y", "name", true, "pic.gif"},
      {"Content-Type: image/gif; name=pic.gif\t(comment)", "name", true, "pic.gif"},
      {"Content-Type: image/gif; name=\"open.gif", "name", true, "open.gif"},
      {"Content-Type: multipart/mixed; boundary=", "boundary", true, ""},
      {"Content-Type: image/gif", "name", false, ""},
  };
  for (const Case& c : kCases) {
    std::string value;
    EXPECT_EQ(GetPartHeaderParameter(c.header, c.name, value), c.found) << c.header;
    EXPECT_EQ(value, c.value) << c.header;
  }

  // Folded headers, a quoted type, the file name read last wins, " inline" in any case; the
  // block ends at its empty line.
  std::istringstream in(
      "Content-Type:\t\"IMAGE/GIF\";\n name=\"first.gif\"\nContent-Disposition: INLINE;\n"
      "\tfilename=second.gif\nX-Other: boundary=no\n\nbody\n");
  MimePartInfo info;
  info.boundary = "stale";
  ReadPartHeaders(in, info);
  EXPECT_EQ(info.contentType, "image/gif");
  EXPECT_EQ(info.fileName, "second.gif");
  EXPECT_TRUE(info.isInline);
  EXPECT_EQ(info.boundary, "");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "body");
}

TEST(PartHeaders, ImageFileExtensionKeepsOnlyLettersAndDigits) {
  const std::pair<const char*, const char*> kCases[] = {
      {"x.gif", "gif"},   {"photo.jpeg", "peg"}, {"a.PNG", "png"},  {"../../bin/sh", "sh"},
      {"evil.$(x)", "x"}, {"....", "img"},       {"pic.b m", "bm"}, {"x;rm", "rm"},
  };
  for (const auto& [name, extension] : kCases) EXPECT_EQ(OcrImageExtension(name), extension);
}

class OcrTest : public ::testing::Test {
 protected:
  // A stand-in OCR program: logs its arguments, hangs or writes nothing when the image says so,
  // otherwise copies the image to the text file as the OCR program writes its text.
  std::string FakeProgram() {
    const std::string path = folder_.Write(
        "fake-ocr", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + Calls() +
                        "'\ncase \"$(head -c 64 \"$1\")\" in\n"
                        "  HANG*) exec sleep 600 ;;\n  NOTEXT*) echo noise >&2; exit 1 ;;\nesac\n"
                        "cat \"$1\" > \"$2.txt\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string Calls() const { return folder_ / "calls.log"; }
  std::vector<std::string> CallLines() const {
    std::vector<std::string> lines;
    std::ifstream in(Calls());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Base() const { return folder_.Path() + "/"; }
  std::string Work() const { return Base() + "ocr_temp/"; }
  // The names of the listed images, without the work folder.
  std::vector<std::string> Names(const std::vector<std::string>& images) const {
    std::vector<std::string> names;
    for (const std::string& image : images) {
      EXPECT_EQ(image.substr(0, Work().size()), Work());
      names.push_back(image.substr(Work().size()));
    }
    return names;
  }

  testsupport::TempFolder folder_{"tq-ocr"};
};

TEST_F(OcrTest, ExtractsInlineImagesOfEveryLevel) {
  const std::string alternative =
      Multipart("alternative", "alt", {ocr_test::kText, Part("Content-Type: text/html\n", "<p>")});
  struct Case {
    const char* what;
    std::string message;
    bool multipart;
    std::vector<std::string> names;  // the files, each holding its name's first letter
  };
  const Case kCases[] = {
      {"single part", Message(ocr_test::kText), false, {}},
      {"no boundary", Message("Content-Type: multipart/mixed\n\n--x\n"), false, {}},
      {"two in one level",
       Message(Multipart("mixed", "b1", {ImagePart("x.gif", "x"), ImagePart("y.GIF", "y")})),
       true,
       {"0.gif", "1.gif"}},
      {"attachment, nameless or short name",
       Message(Multipart(
           "mixed", "b1",
           {ImagePart("a.gif", "a", "attachment"), ImagePart("", "n"), ImagePart("abc", "s"),
            Part("Content-Type: text/plain\n"
                 "Content-Disposition: inline; "
                 "filename=t.txt\n",
                 "text\n")})),
       true,
       {}},
      {"after a nested level",
       Message(Multipart("related", "rel", {alternative, ImagePart("p.png", "p")})),
       true,
       {"0.png"}},
      {"numbers go on past names taken",
       Message(Multipart("related", "rel",
                         {Multipart("mixed", "in", {ImagePart("a.gif", "a")}),
                          ImagePart("b.gif", "b"), ImagePart("c.jpg", "c")})),
       true,
       {"0.gif", "1.gif", "1.jpg"}},
      {"unclosed nested level ends at the outer separator",
       Message(Multipart(
           "related", "rel",
           {Multipart("alternative", "alt", {ocr_test::kText}, false), ImagePart("q.gif", "q")})),
       true,
       {"0.gif"}},
      {"names from the message stay out of the path",
       Message(Multipart("mixed", "b1",
                         {ImagePart("../../etc/cron.d/x;rm", "r"), ImagePart("pic.$(x)", "e")})),
       true,
       {"0.rm", "0.x"}},
      {"line ends with CR",
       [] {
         std::string m = Message(Multipart("mixed", "b1", {ImagePart("w.gif", "w")}));
         std::string crlf;
         for (char c : m) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       true,
       {"0.gif"}},
  };
  for (const Case& c : kCases) {
    OcrWorkspace workspace(Base(), "/bin/false", 3);
    ASSERT_TRUE(workspace.IsReady());
    std::istringstream in(c.message);
    std::vector<std::string> images;
    MimePartInfo headers;
    EXPECT_EQ(ExtractInlineImages(workspace, in, images, headers, false), c.multipart) << c.what;
    EXPECT_EQ(Names(images), c.names) << c.what;
    for (const std::string& image : images) {
      std::ifstream file(image, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(file)), {});
      EXPECT_EQ(content.size(), 1u) << c.what << ": " << image;
    }
  }
  EXPECT_EQ(folder_.Entries("ocr_temp"), 0);
}

TEST_F(OcrTest, CorruptImagesAreDroppedAndCountAndSizeAreBounded) {
  std::vector<std::string> parts = {
      Part("Content-Type: image/gif\nContent-Disposition: inline; filename=bad.gif\n",
           "R0lG\n@@@@ not base64\nR0lG\n"),
      ImagePart("big.gif", std::string(600000, 'B')),
  };
  for (int i = 0; i < 9; ++i) parts.push_back(ImagePart("i.gif", "I"));
  OcrWorkspace workspace(Base(), "/bin/false", 42);
  std::istringstream in(Message(Multipart("mixed", "b", parts)));
  std::vector<std::string> images;
  MimePartInfo headers;
  testsupport::LogCapture log;
  EXPECT_TRUE(ExtractInlineImages(workspace, in, images, headers, false));
  EXPECT_EQ(log.Text(),
            "* [42] unable to decode the attachment, data is corrupted\n"
            "* [42] More than 8 images, the others are not recognised\n");
  ASSERT_EQ(Names(images), (std::vector<std::string>{"0.gif", "1.gif", "2.gif", "3.gif", "4.gif",
                                                     "5.gif", "6.gif", "7.gif"}));
  EXPECT_EQ(folder_.Entries("ocr_temp"), 8);  // the corrupt one is gone
  // Decoding stops at the size bound, which is enough for the image to be skipped.
  const auto big = fs::file_size(images[0]);
  EXPECT_GE(big, kMaxOcrImageBytes);
  EXPECT_LT(big, kMaxOcrImageBytes + 100);
}

TEST_F(OcrTest, RunsTheProgramOnEachImageWithItsOwnPaths) {
  const std::string message =
      Message(Multipart("mixed", "b",
                        {ocr_test::kText, ImagePart("a.gif", "alpha words\nsecond line\n"),
                         ImagePart("b.png", "NOTEXT"), ImagePart("e.gif", "\n \f\n"),
                         ImagePart("c.gif", std::string(kMaxOcrImageBytes, 'C')),
                         ImagePart("d.gif", "delta\n" + std::string(kMaxOcrImageBytes - 7, 'D'))}));
  // Left from an earlier pass: removed when the workspace is made.
  folder_.Write("ocr_temp/ocr_current.txt", "stale text\n");
  folder_.Write("ocr_temp/9.gif", "stale image");
  OcrWorkspace workspace(Base(), FakeProgram(), 5);
  ASSERT_EQ(folder_.Entries("ocr_temp"), 0);

  std::istringstream in(message);
  std::vector<std::vector<std::string>> texts;
  EXPECT_TRUE(RecogniseImages(workspace, in, texts));
  // The image that made no text adds none (the previous image's text is not read again), nor
  // does one whose text is only white space; the one at the size bound is skipped, the one just
  // below it is recognised (its text read back only up to its bound).
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], (std::vector<std::string>{"alpha words", "second line"}));
  EXPECT_EQ(texts[1].front(), "delta");
  std::size_t read = 0;
  for (const std::string& line : texts[1]) read += line.size() + 1;
  EXPECT_LE(read, kMaxOcrTextBytes + 1);
  const std::string out = Work() + "ocr_current";
  EXPECT_EQ(CallLines(), (std::vector<std::string>{Work() + "0.gif", out, Work() + "0.png", out,
                                                   Work() + "1.gif", out, Work() + "3.gif", out}));
}

TEST_F(OcrTest, ProgramThatCannotStartOrHangs) {
  const std::string message = Message(Multipart(
      "mixed", "b", {ImagePart("a.gif", "HANG"), ImagePart("b.gif", "never recognised")}));

  // A file that is no program: every text is dropped.
  const std::string plain = folder_.Write("not-a-program", "text");
  {
    OcrWorkspace workspace(Base(), plain, 8);
    std::istringstream in(message);
    std::vector<std::vector<std::string>> texts = {{"earlier"}};
    testsupport::LogCapture log;
    EXPECT_FALSE(RecogniseImages(workspace, in, texts));
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(log.Text(),
              "* [8] Error: An error happened while trying to run the OCR engine, check your "
              "configuration. OCR has not been performed on this message.\n");
  }
  EXPECT_EQ(folder_.Entries("ocr_temp"), 0);

  // A program that never ends is killed at the time limit, and the other images are left.
  {
    OcrWorkspace workspace(Base(), FakeProgram(), 9);
    workspace.SetRunTimeout(std::chrono::milliseconds(300));
    std::istringstream in(message);
    std::vector<std::vector<std::string>> texts;
    testsupport::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(RecogniseImages(workspace, in, texts));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kOcrRunTimeout);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(log.Text(),
              "* [9] Error: The OCR engine did not finish within 0.3 seconds and was stopped. OCR "
              "has not been performed on the rest of this message.\n");
    EXPECT_EQ(CallLines().size(), 2u);  // one run: two arguments
  }
  EXPECT_EQ(folder_.Entries("ocr_temp"), 0);
}

// A request's log lines are gathered and sent with its answer; a program run may last until its
// time-out, so what the request logged before it is out when the program starts. The stand-in
// reads the test's own output as it stands at that moment.
TEST_F(OcrTest, TheRequestsLinesAreOutBeforeTheProgramRuns) {
  const std::string program =
      folder_.Write("ocr-reading-the-log", "#!/bin/sh\ncat /proc/$PPID/fd/1 > \"$2.txt\"\n");
  fs::permissions(program, fs::perms::owner_all);
  OcrWorkspace workspace(Base(), program, 6);
  std::istringstream in(Message(Multipart("mixed", "b", {ImagePart("a.gif", "any")})));
  std::vector<std::vector<std::string>> texts;
  testsupport::LogCapture log;
  {
    const kel::BatchedLines batch;
    kel::logline(6) << "scanned before the images";
    EXPECT_TRUE(RecogniseImages(workspace, in, texts));
  }
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], (std::vector<std::string>{"* [6] scanned before the images"}));
  EXPECT_EQ(log.Text(), "* [6] scanned before the images\n");
}

class ScoreImageTextTest : public OcrTest {
 protected:
  // The message file, behind a server envelope.
  std::string MessageFile(const std::string& top) {
    return folder_.Write("queue/1.msg",
                         "S SMTP [127.0.0.1]\nR W <user@example.com>\n\n" + Message(top));
  }
  double Score(const std::string& top) {
    return ocr_test::App().GetScanner().ScoreImageText(12, MessageFile(top));
  }
  std::string AppWork() const { return ocr_test::App().Base() + "ocr_temp"; }
};

TEST_F(ScoreImageTextTest, MissingProgramIsLoggedAndScoresZero) {
  const std::string message = Multipart("mixed", "b", {ImagePart("a.gif", "ocrspamword")});
  const std::string kNotFound =
      "* [12] Error: OCR enabled, but Tesseract is not found, check your configuration. OCR has "
      "not been performed on this message.\n";
  for (const std::string& program : {std::string(), folder_ / "missing", folder_.Path()}) {
    ocr_test::UseApp use(program);
    testsupport::LogCapture log;
    EXPECT_EQ(Score(message), 0.0) << program;
    EXPECT_EQ(log.Text(), kNotFound) << program;
  }
  ocr_test::UseApp use(FakeProgram());
  testsupport::LogCapture log;
  EXPECT_GT(Score(message), 0.9);
  EXPECT_EQ(log.Text().find("not found"), std::string::npos);
}

TEST_F(ScoreImageTextTest, HighestTextScoreWinsAndNothingIsLeft) {
  ocr_test::UseApp use(FakeProgram());
  // A single-part message never starts the program.
  EXPECT_EQ(Score(ocr_test::kText), 0.0);
  EXPECT_FALSE(fs::exists(Calls()));

  const std::string good = ImagePart("g.gif", "ocrgoodword meeting agenda minutes\n");
  const std::string spam = ImagePart("s.gif", "cheap viagra pills online ocrspamword\n");
  const double good_alone = Score(Multipart("mixed", "b", {good}));
  const double spam_alone = Score(Multipart("mixed", "b", {spam}));
  EXPECT_LT(good_alone, 0.2);
  EXPECT_GT(spam_alone, 0.9);
  EXPECT_EQ(Score(Multipart("mixed", "b", {good, spam})), spam_alone);
  EXPECT_EQ(Score(Multipart("mixed", "b", {spam, good})), spam_alone);
  EXPECT_EQ(fs::directory_iterator(AppWork()), fs::directory_iterator());

  // A text the scoring rates above 1.0 (an overlong line adds a whole point) counts as 1.0.
  const std::string overlong = ImagePart("o.gif", "ocrspamword " + std::string(20000, 'w'));
  EXPECT_EQ(Score(Multipart("mixed", "b", {overlong})), 1.0);
}

}  // namespace
