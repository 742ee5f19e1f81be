// Text in images: the inline images of a message are written into the work folder
// "ocr_temp/" under the base directory, the OCR program (Tesseract, setting "ocr_tesseract") is
// run on each, and the text it writes is scored like a message of its own
// (Scanner::ScoreImageText, declared in scan/scanner.h, defined in ocr.cpp).
//
// The message is outside input and never reaches the program's command: the program path is the
// administrator's setting, its arguments are the work folder's own file names (a number and at
// most three of [a-z0-9] taken from the part's file name), and it is started from an argument
// vector without a shell. Every run is bounded in time (the program is killed and its pipes are
// drained), and the images, their count, sizes and the text read back are bounded too.
//
// Nothing here throws but for std::bad_alloc: failures are log lines with the request's sequence
// number, and a message whose images cannot be recognised simply scores 0.0 here.
#pragma once
#include <chrono>
#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// The work folder below the base directory, and the output base of the OCR program in it (the
// program writes its text to the output base + ".txt").
inline constexpr char kOcrFolder[] = "ocr_temp/";
inline constexpr char kOcrOutputBase[] = "ocr_current";
// Images of this size or more are not recognised: large pictures are photographs rather than
// spam text, and the program's time grows with them. Decoding stops there too.
inline constexpr std::size_t kMaxOcrImageBytes = 512000;
// Images recognised from one message at most; later ones are not extracted.
inline constexpr std::size_t kMaxOcrImages = 8;
// One run of the OCR program; a run that takes longer is killed, and the message's remaining
// images are left alone, so that a hanging program never stalls the mail.
inline constexpr std::chrono::seconds kOcrRunTimeout{20};
// Multipart levels descended into; deeper ones are read past as plain lines.
inline constexpr int kMaxOcrMultipartDepth = 16;
// Longest line read from the message (a base64 image of the largest size still fits on one) and
// the most of one part header kept with its continuation lines.
inline constexpr std::size_t kMaxOcrLineBytes = 1 << 20;
inline constexpr std::size_t kMaxOcrHeaderBytes = 64 * 1024;
// The most of the program's text file that is read back.
inline constexpr std::size_t kMaxOcrTextBytes = 64 * 1024;

// The header fields of one MIME part that the extraction needs.
struct MimePartInfo {
  std::string contentType;  // lower case, without parameters
  std::string boundary;     // "boundary" parameter of Content-Type
  std::string fileName;     // "name" of Content-Type or "filename" of Content-Disposition
  bool isInline = false;    // Content-Disposition holds " inline" (any case)

  void Clear() { *this = MimePartInfo(); }
};

// The work folder of one OCR pass, made private (0700) and emptied when built, emptied again
// when destroyed (errors while emptying are ignored).
class OcrWorkspace {
 public:
  OcrWorkspace(const std::string& base_directory, const std::string& program,
               unsigned int sequence);
  ~OcrWorkspace();
  OcrWorkspace(const OcrWorkspace&) = delete;
  OcrWorkspace& operator=(const OcrWorkspace&) = delete;

  // False when the folder could not be made; nothing is recognised then.
  bool IsReady() const { return ready_; }
  // The folder with its trailing "/".
  const std::string& Folder() const { return folder_; }
  const std::string& Program() const { return program_; }
  unsigned int Sequence() const { return sequence_; }
  // How long one run of the program may take (kOcrRunTimeout unless a test shortens it).
  std::chrono::milliseconds RunTimeout() const { return runTimeout_; }
  void SetRunTimeout(std::chrono::milliseconds timeout) { runTimeout_ = timeout; }

 private:
  std::string folder_;
  std::string program_;
  unsigned int sequence_;
  std::chrono::milliseconds runTimeout_ = kOcrRunTimeout;
  bool ready_ = false;
};

// Extracts the inline images of the message (read from its headers on, the server's envelope
// already skipped) and runs the OCR program on each; every text it wrote is appended to texts as
// a list of lines. False when the message has no multipart structure with a boundary, or when the
// program could not be started (no text is kept then).
bool RecogniseImages(OcrWorkspace& workspace, std::istream& message,
                     std::vector<std::vector<std::string>>& texts);

// Writes each inline image part (base64-decoded, whatever its transfer encoding says) into the
// work folder and appends its path to images. When not nested the message's own headers are read
// into headers first; otherwise headers are the part's, already read. True when the part was a
// multipart part with a boundary.
bool ExtractInlineImages(OcrWorkspace& workspace, std::istream& message,
                         std::vector<std::string>& images, MimePartInfo& headers, bool nested);

// Reads one header block (up to its empty line) into info, which is cleared first.
void ReadPartHeaders(std::istream& message, MimePartInfo& info);

// Finds name + "=" in the header line (any case); a value in double quotes runs to the closing
// quote, any other to the first blank, tab, ";" or double quote. False when absent.
bool GetPartHeaderParameter(const std::string& header, const std::string& name, std::string& value);

// Deletes every file in the folder (exact path); what cannot be deleted is left.
void ClearFolder(const std::string& folder);

// The work folder's name for an image part's file name: the lower-cased name's last three
// characters, of which only [a-z0-9] are kept ("img" when none is), after a number.
std::string OcrImageExtension(const std::string& file_name);
