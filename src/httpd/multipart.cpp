// Multipart bodies. A part runs from after "--" + boundary to the next one; its header ends at
// the first blank line and its content loses the CR LF that precedes the next delimiter.
#include "httpd/multipart.h"

#include <unistd.h>

#include <cerrno>

#include "kel/strings.h"

namespace kel {

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

// The value of a Content-Disposition item such as name="x": the text after the first "=",
// without tabs, line ends and double quotes at either end.
std::string ItemValue(const std::string& item) {
  std::string value = item.substr(item.find('=') + 1);
  Trim(value, "\t\r\n\"");
  return value;
}

}  // namespace

MultipartReader::MultipartReader(const std::string& boundary, HTTPd::Variables& variables,
                                 std::vector<std::string>& files, FileMaker makeFile)
    : delimiter_("--" + boundary),
      variables_(variables),
      files_(files),
      makeFile_(std::move(makeFile)) {}

MultipartReader::~MultipartReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool MultipartReader::BoundaryOf(const std::string& contentType, std::string& boundary) {
  std::size_t at = contentType.find("boundary=");
  if (at == std::string::npos) return false;
  boundary = contentType.substr(at + 9);
  std::size_t blank = boundary.find(' ');
  if (blank != std::string::npos) boundary.erase(blank);
  return true;
}

void MultipartReader::Feed(std::string_view data) {
  if (state_ == State::kDone) return;
  pending_.append(data);
  Run();
}

void MultipartReader::Run() {
  for (;;) {
    switch (state_) {
      case State::kDone:
        pending_.clear();
        return;
      case State::kPreamble: {
        std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          if (pending_.size() >= delimiter_.size())
            pending_.erase(0, pending_.size() - delimiter_.size() + 1);
          return;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter:
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::kDone;  // the closing delimiter
          break;
        }
        state_ = State::kHeader;
        break;
      case State::kHeader: {
        std::size_t blank = pending_.find("\r\n\r\n");
        std::size_t next = pending_.find(delimiter_);
        if (next != std::string::npos && (blank == std::string::npos || next < blank)) {
          // A part without a blank line has no content: nothing to store.
          pending_.erase(0, next + delimiter_.size());
          state_ = State::kAfterDelimiter;
          break;
        }
        if (blank == std::string::npos) {
          if (pending_.size() > kMaxPartHeaderBytes) Fail();
          return;
        }
        StartPart(pending_.substr(0, blank));
        pending_.erase(0, blank + 4);
        if (state_ != State::kDone) state_ = State::kContent;
        break;
      }
      case State::kContent: {
        std::size_t next = pending_.find(delimiter_);
        if (next == std::string::npos) {
          // Hold back what may be the start of a delimiter and the CR LF before it.
          const std::size_t keep = delimiter_.size() + 1;
          if (pending_.size() > keep) {
            Emit(std::string_view(pending_).substr(0, pending_.size() - keep));
            pending_.erase(0, pending_.size() - keep);
          }
          return;
        }
        Emit(std::string_view(pending_).substr(0, next >= 2 ? next - 2 : 0));
        EndPart();
        pending_.erase(0, next + delimiter_.size());
        if (state_ != State::kDone) state_ = State::kAfterDelimiter;
        break;
      }
    }
  }
}

void MultipartReader::Finish() {
  if (state_ == State::kContent) {
    Emit(std::string_view(pending_).substr(0, pending_.size() >= 2 ? pending_.size() - 2 : 0));
    EndPart();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  state_ = State::kDone;
}

void MultipartReader::StartPart(const std::string& header) {
  name_.clear();
  fileName_.clear();
  value_.clear();
  path_.clear();
  skip_ = false;
  for (const std::string& line : SplitByString(header, "\r\n")) {
    if (!StartsWithNoCase(line, "Content-Disposition")) continue;
    for (std::string item : Split(line, ";")) {
      Trim(item, " \t\r\n");
      if (item.find('=') == std::string::npos) continue;
      if (StartsWithNoCase(item, "name"))
        name_ = ItemValue(item);
      else if (StartsWithNoCase(item, "filename"))
        fileName_ = ItemValue(item);
    }
    break;  // only the first Content-Disposition line counts
  }
  if (name_.empty()) {
    skip_ = true;
    return;
  }
  ToLower(name_);
  formBytes_ += kPartOverheadBytes + name_.size() + fileName_.size();
  if (formBytes_ > kMaxFormBytes) return Fail();
  if (!fileName_.empty()) {
    // A request that may not store files is refused at its first file part.
    if (!makeFile_ || ++fileCount_ > kMaxUploadFiles) return Fail();
    fd_ = makeFile_(path_);
    if (!path_.empty()) files_.push_back(path_);
  }
}

void MultipartReader::Emit(std::string_view bytes) {
  if (skip_ || bytes.empty() || state_ == State::kDone) return;
  if (!fileName_.empty()) {
    // A file that cannot be written loses its content; the field still names it.
    if (fd_ >= 0 && !WriteAll(fd_, bytes)) {
      ::close(fd_);
      fd_ = -1;
    }
    return;
  }
  formBytes_ += bytes.size();
  if (formBytes_ > kMaxFormBytes) return Fail();
  value_.append(bytes);
}

void MultipartReader::EndPart() {
  if (skip_ || state_ == State::kDone) return;
  if (!fileName_.empty()) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    HTTPd::AddVar(variables_, name_, path_ + "\n" + fileName_);
  } else {
    HTTPd::AddVar(variables_, name_, value_);
  }
  skip_ = true;
}

void MultipartReader::Fail() {
  overflow_ = true;
  state_ = State::kDone;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kel
