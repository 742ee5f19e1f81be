#include "scan/ocr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cgp/extfilter.h"
#include "core/applied_settings.h"
#include "core/data_stores.h"
#include "core/process_state.h"
#include "kel/codecs.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/path.h"
#include "kel/process.h"
#include "kel/strings.h"
#include "parser/string_message.h"
#include "scan/scanner.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"
#include "tokens/tokenizer.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotFoundLine =
    "Error: OCR enabled, but Tesseract is not found, check your configuration. OCR has not been "
    "performed on this message.";
constexpr const char* kStartFailedLine =
    "Error: An error happened while trying to run the OCR engine, check your configuration. OCR "
    "has not been performed on this message.";
// The OCR program's own threads spin while they wait for work; on a busy mail server that makes
// a sub-second run take many seconds. One thread is plenty for the small pictures of spam.
constexpr const char* kOcrEnvironment = "OMP_THREAD_LIMIT=1";

// The message's lines, each cut at kMaxOcrLineBytes (the rest of a longer line is skipped) and
// without its line end, with one line of look-ahead that a nested level hands back to the level
// whose separator it is.
class PartLines {
 public:
  explicit PartLines(std::istream& in) : in_(in) {}

  bool Next(std::string& line) {
    if (hasPending_) {
      hasPending_ = false;
      line.swap(pending_);
      return true;
    }
    line.clear();
    std::streambuf* buffer = in_.rdbuf();
    if (buffer == nullptr || ended_) return false;
    bool any = false;
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
      any = true;
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (line.size() < kMaxOcrLineBytes) line.push_back(static_cast<char>(c));
    }
    ended_ = true;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
  }

  void PutBack(std::string line) {
    pending_ = std::move(line);
    hasPending_ = true;
  }

 private:
  std::istream& in_;
  std::string pending_;
  bool hasPending_ = false;
  bool ended_ = false;
};

// The parameters and flags of one complete header.
void TakeHeader(const std::string& header, MimePartInfo& info) {
  static const std::string kContentType = "content-type:";
  static const std::string kContentDisposition = "content-disposition:";
  if (kel::StartsWithNoCase(header, kContentType)) {
    std::size_t start = kContentType.size();
    while (start < header.size() &&
           (header[start] == ' ' || header[start] == '\t' || header[start] == '"'))
      ++start;
    std::size_t end = header.find_first_of(" \t\";", start);
    if (end == std::string::npos) end = header.size();
    info.contentType = kel::ToLowerCopy(std::string_view(header).substr(start, end - start));
    GetPartHeaderParameter(header, "boundary", info.boundary);
    GetPartHeaderParameter(header, "name", info.fileName);
  } else if (kel::StartsWithNoCase(header, kContentDisposition)) {
    GetPartHeaderParameter(header, "filename", info.fileName);
    if (kel::ContainsNoCase(header, " inline")) info.isInline = true;
  }
}

void ReadHeaders(PartLines& lines, MimePartInfo& info) {
  info.Clear();
  std::string header;
  std::string line;
  while (lines.Next(line) && !line.empty()) {
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation line; a header past its bound keeps what it has.
      if (!header.empty() && header.size() + 1 + line.size() <= kMaxOcrHeaderBytes)
        header.append(1, ' ').append(line);
      continue;
    }
    if (!header.empty()) TakeHeader(header, info);
    header.swap(line);
    if (header.size() > kMaxOcrHeaderBytes) header.resize(kMaxOcrHeaderBytes);
  }
  if (!header.empty()) TakeHeader(header, info);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One extraction: the workspace, the list being built, and the separators of the levels that
// enclose the one being read, innermost last.
struct Extraction {
  OcrWorkspace& workspace;
  PartLines& lines;
  std::vector<std::string>& images;
  std::vector<std::string> enclosing;
  bool capped = false;  // the image count bound was reached and logged

  // True when the line is the separator (or the closing one) of an enclosing level: a part that
  // was never closed ends there, and the line belongs to that level.
  bool EndsEnclosingLevel(const std::string& line) const {
    if (line.size() < 3 || line[0] != '-' || line[1] != '-') return false;
    for (const std::string& separator : enclosing)
      if (line == separator || line == separator + "--") return true;
    return false;
  }
};

enum class PartEnd { kSeparator, kLevelClosed, kStreamEnd };

// Decodes the lines of one image part into the file until the level's separator; a line that
// does not decode drops the image. Writing stops at the size bound, which the recognition skips.
PartEnd DecodeImage(Extraction& x, const std::string& separator, const std::string& path) {
  const std::string closing = separator + "--";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  bool good = file.is_open();
  if (good) x.images.push_back(path);
  std::size_t written = 0;
  std::string line;
  while (x.lines.Next(line)) {
    if (line == separator) return PartEnd::kSeparator;
    if (line == closing) return PartEnd::kLevelClosed;
    if (x.EndsEnclosingLevel(line)) {
      x.lines.PutBack(std::move(line));
      return PartEnd::kLevelClosed;
    }
    if (!good) continue;
    kel::TrimRight(line, " \t");
    bool failed = false;
    const std::string bytes = kel::Base64DecodeChecked(line, failed);
    if (failed) {
      kel::logline(x.workspace.Sequence()) << "unable to decode the attachment, data is corrupted";
      file.close();
      x.images.pop_back();
      std::error_code ignored;
      fs::remove(path, ignored);
      good = false;
      continue;
    }
    if (written < kMaxOcrImageBytes) {
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      written += bytes.size();
    }
  }
  return PartEnd::kStreamEnd;
}

// Reads the parts of one multipart level (its headers already read); returns at the level's
// closing separator, at an enclosing level's separator, or at the end of the message.
void ExtractLevel(Extraction& x, const MimePartInfo& headers, int depth) {
  const std::string separator = "--" + headers.boundary;
  const std::string closing = separator + "--";
  int number = 0;  // counts up within one level while a name is taken
  std::string line;
  bool at_separator = false;
  for (;;) {
    if (!at_separator) {
      if (!x.lines.Next(line)) return;
      if (line == closing) return;
      if (x.EndsEnclosingLevel(line)) {
        x.lines.PutBack(std::move(line));
        return;
      }
      if (line != separator) continue;
    }
    at_separator = false;

    MimePartInfo part;
    ReadHeaders(x.lines, part);
    if (kel::Contains(part.contentType, "multipart")) {
      if (depth < kMaxOcrMultipartDepth && kel::StartsWith(part.contentType, "multipart/") &&
          !part.boundary.empty()) {
        x.enclosing.push_back(separator);
        ExtractLevel(x, part, depth + 1);
        x.enclosing.pop_back();
      }
      continue;
    }
    const std::string name = kel::ToLowerCopy(part.fileName);
    if (!part.isInline || !kel::Contains(part.contentType, "image") || name.size() <= 3) continue;
    if (x.images.size() >= kMaxOcrImages) {
      if (!x.capped)
        kel::logline(x.workspace.Sequence())
            << "More than " << kMaxOcrImages << " images, the others are not recognised";
      x.capped = true;
      continue;
    }
    const std::string extension = OcrImageExtension(name);
    const auto name_for = [&] {
      return x.workspace.Folder() + std::to_string(number) + "." + extension;
    };
    std::string path = name_for();
    while (Exists(path)) {
      ++number;
      path = name_for();
    }
    switch (DecodeImage(x, separator, path)) {
      case PartEnd::kSeparator:
        at_separator = true;
        break;
      case PartEnd::kLevelClosed:
      case PartEnd::kStreamEnd:
        return;
    }
  }
}

bool ExtractFrom(OcrWorkspace& workspace, PartLines& lines, std::vector<std::string>& images,
                 MimePartInfo& headers, bool nested) {
  if (!nested) ReadHeaders(lines, headers);
  if (!kel::StartsWith(headers.contentType, "multipart/") || headers.boundary.empty()) return false;
  Extraction x{workspace, lines, images, {}};
  ExtractLevel(x, headers, 1);
  return true;
}

// The text file the OCR program left, at most kMaxOcrTextBytes of it; false when there is none
// or it holds only white space (the program writes a page break even for a picture without
// text, and an empty text would score as a neutral message, above most real mail).
bool ReadText(const std::string& path, std::vector<std::string>& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  std::size_t total = 0;
  bool blank = true;
  std::string line;
  while (total < kMaxOcrTextBytes && std::getline(file, line)) {
    if (line.size() > kMaxOcrTextBytes - total) line.resize(kMaxOcrTextBytes - total);
    total += line.size() + 1;
    if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) blank = false;
    text.push_back(std::move(line));
  }
  return !blank;
}

}  // namespace

OcrWorkspace::OcrWorkspace(const std::string& base_directory, const std::string& program,
                           unsigned int sequence)
    : folder_(base_directory + kOcrFolder), program_(program), sequence_(sequence) {
  // The work folder is the filter's own: exact path, private to it, never a link.
  std::string path = folder_;
  path.pop_back();
  struct stat st;
  if (::mkdir(path.c_str(), 0700) != 0 &&
      (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::chmod(path.c_str(), 0700) != 0))
    return;
  ClearFolder(folder_);
  ready_ = true;
}

OcrWorkspace::~OcrWorkspace() {
  if (ready_) ClearFolder(folder_);
}

void ClearFolder(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_directory(ignored) || it->is_symlink(ignored)) fs::remove(it->path(), ignored);
  }
}

bool GetPartHeaderParameter(const std::string& header, const std::string& name,
                            std::string& value) {
  const std::size_t found = kel::FindNoCase(header, name + "=");
  if (found == std::string::npos) return false;
  std::size_t start = found + name.size() + 1;
  std::size_t end;
  if (start < header.size() && header[start] == '"') {
    ++start;
    end = header.find('"', start);
  } else {
    end = header.find_first_of(" \t;\"", start);
  }
  if (end == std::string::npos) end = header.size();
  value = header.substr(start, end - start);
  return true;
}

std::string OcrImageExtension(const std::string& file_name) {
  std::string extension;
  const std::size_t from = file_name.size() > 3 ? file_name.size() - 3 : 0;
  for (std::size_t i = from; i < file_name.size(); ++i) {
    const char c = kel::ToLowerChar(file_name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) extension += c;
  }
  return extension.empty() ? "img" : extension;
}

void ReadPartHeaders(std::istream& message, MimePartInfo& info) {
  PartLines lines(message);
  ReadHeaders(lines, info);
}

bool ExtractInlineImages(OcrWorkspace& workspace, std::istream& message,
                         std::vector<std::string>& images, MimePartInfo& headers, bool nested) {
  PartLines lines(message);
  return ExtractFrom(workspace, lines, images, headers, nested);
}

bool RecogniseImages(OcrWorkspace& workspace, std::istream& message,
                     std::vector<std::vector<std::string>>& texts) {
  std::vector<std::string> images;
  MimePartInfo headers;
  if (!workspace.IsReady() || !ExtractInlineImages(workspace, message, images, headers, false))
    return false;

  const std::string output_base = workspace.Folder() + kOcrOutputBase;
  const std::string text_file = output_base + ".txt";
  for (const std::string& image : images) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(image, ec);
    if (!ec && size >= kMaxOcrImageBytes) continue;  // a size that cannot be read counts as small
    // The text of the previous image must not stand in for one the program did not write.
    fs::remove(text_file, ec);
    // A run may take up to its time-out: the request's lines so far go out before it.
    kel::FlushBatchedLines();
    try {
      kel::Process program(workspace.Program(), {image, output_base}, {kOcrEnvironment});
      if (!program.WaitDiscardingOutput(workspace.RunTimeout())) {
        kel::logline(workspace.Sequence())
            << "Error: The OCR engine did not finish within "
            << workspace.RunTimeout().count() / 1000.0
            << " seconds and was stopped. OCR has not been performed on the rest of this message.";
        break;
      }
    } catch (const kel::Exception&) {
      kel::logline(workspace.Sequence()) << kStartFailedLine;
      texts.clear();
      return false;
    }
    std::vector<std::string> text;
    if (ReadText(text_file, text)) texts.push_back(std::move(text));
  }
  return true;
}

double Scanner::ScoreImageText(unsigned int sequence, const std::string& message_path,
                               const std::string& work_base) {
  const std::string program = settings_.Snapshot()->switches.ocr_tesseract;
  if (program.empty() || !kel::FileExists(program)) {
    kel::logline(sequence) << kNotFoundLine;
    return 0.0;
  }
  std::ifstream message(kel::ResolvePath(message_path), std::ios::binary);
  if (!message.is_open()) {
    kel::logline(sequence) << "Error: The message file cannot be read for OCR.";
    return 0.0;
  }
  cgp::ExtFilter::SkipEnvelope(message);

  std::vector<std::vector<std::string>> texts;
  {
    OcrWorkspace workspace(work_base.empty() ? state_.GetBaseDirectory() : work_base, program,
                           sequence);
    if (!workspace.IsReady()) {
      kel::logline(sequence) << "Error: The OCR work folder " << workspace.Folder()
                             << " cannot be made. OCR has not been performed on this message.";
      return 0.0;
    }
    RecogniseImages(workspace, message, texts);
  }  // the images and texts are gone before scoring, which may throw in client mode

  double best = 0.0;
  for (const std::vector<std::string>& lines : texts) {
    StringMessage text(lines);
    TokenMap tokens;
    TextStats stats;
    int messages = 0;
    TokenizeMessage(TokenizerSettings::Current(settings_, stores_.GetListDatabase()), 0, text,
                    tokens, messages, &stats);
    stats.pgpFound = false;
    double score = scorer_.ScoreText(static_cast<int>(sequence), text, tokens, stats, true);
    // The text pass may add to a full score (an overlong line) or meet a broken setting: the OCR
    // score competes with the message's own, which is always within 0..1.
    if (!(score >= 0.0)) score = 0.0;
    score = std::min(score, 1.0);
    best = std::max(best, score);
  }
  return best;
}
