// What the OCR tests share: MIME messages with inline images built in memory, and an application
// object of their own (settings on the built-in defaults and a token database in a private
// folder, one per test program) whose token sets know a few spam and good words, made the
// instance for the life of a test.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tarnquill.h"
#include "kel/codecs.h"
#include "support/settings_values.h"
#include "support/temp_folder.h"
#include "tokens/scan_app.h"
#include "tokens/token_database.h"

namespace ocr_test {

// One MIME part: its header lines and its body.
inline std::string Part(const std::string& headers, const std::string& body) {
  return headers + "\n" + body;
}

// An image part: the bytes base64-encoded in lines of 76 characters.
inline std::string ImagePart(const std::string& name, const std::string& bytes,
                             const std::string& disposition = "inline") {
  const std::string encoded = kel::Base64Encode(bytes);
  std::string body;
  for (std::size_t i = 0; i < encoded.size(); i += 76) body += encoded.substr(i, 76) + "\n";
  std::string headers = "Content-Type: image/" + name.substr(name.rfind('.') + 1) + "\n" +
                        "Content-Transfer-Encoding: base64\n" +
                        "Content-Disposition: " + disposition;
  if (!name.empty()) headers += "; filename=\"" + name + "\"";
  return Part(headers + "\n", body);
}

// A multipart body of the parts, closed; as a nested part its own Content-Type header leads.
inline std::string Multipart(const std::string& subtype, const std::string& boundary,
                             const std::vector<std::string>& parts, bool closed = true) {
  std::string text = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\n\n";
  text += "This is a multi-part message in MIME format.\n";
  for (const std::string& part : parts) text += "--" + boundary + "\n" + part;
  if (closed) text += "--" + boundary + "--\n";
  return text;
}

// A whole message: a few header lines before the top-level part.
inline std::string Message(const std::string& top) {
  return "From: sender@example.com\nTo: user@example.com\nSubject: pictures\n"
         "Date: Sat, 12 Dec 2026 10:00:00 +0000\nMIME-Version: 1.0\n" +
         top;
}

inline const char kText[] = "Content-Type: text/plain\n\nSee the picture.\n";

// Words the token sets know: each spam word seen in 200 spam messages, each good word in 200 good
// ones.
inline const std::vector<std::string> kSpamWords = {"cheap", "pills", "viagra", "online",
                                                    "ocrspamword"};
inline const std::vector<std::string> kGoodWords = {"meeting", "agenda", "minutes", "ocrgoodword"};

class OcrTestApp : public scan_test::ScanTestApp {
 public:
  OcrTestApp() {
    GetSettings().Open(Base());
    auto database = std::make_shared<TokenDatabase>();
    database->Open(Base());
    std::vector<std::pair<std::string, std::int32_t>> spam, good;
    for (const std::string& word : kSpamWords) spam.emplace_back(word, 200);
    for (const std::string& word : kGoodWords) good.emplace_back(word, 200);
    database->AddTokens(true, spam, 400);
    database->AddTokens(false, good, 400);
    SetTokenDatabase(database);
    State().SetBaseDirectory(Base());
  }
  // The token database saves its sets when it goes: before the folder does.
  ~OcrTestApp() override { SetTokenDatabase(nullptr); }
  std::string Base() const { return folder_.Path() + "/"; }
  const testsupport::TempFolder& Folder() const { return folder_; }

  void SetSetting(const std::string& key, const std::string& value) {
    testsupport::SetSetting(GetSettings(), key, value, CommitMode::kApply);
  }

 private:
  testsupport::TempFolder folder_{"tq-ocr-app"};  // made before the members that use it
};

inline OcrTestApp& App() {
  static OcrTestApp app;
  return app;
}

// Sets the OCR application's OCR program for the life of the scope.
class UseApp {
 public:
  explicit UseApp(const std::string& program) { App().SetSetting("ocr_tesseract", program); }
  ~UseApp() { App().SetSetting("ocr_tesseract", ""); }
  UseApp(const UseApp&) = delete;
  UseApp& operator=(const UseApp&) = delete;
};

}  // namespace ocr_test
