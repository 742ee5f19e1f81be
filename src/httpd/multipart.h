// Streaming reader of a multipart/form-data body: fed the body in pieces as it arrives, it adds
// text fields to the request variables and writes file parts straight to private temporary
// files, so a large upload never sits in memory. Never throws; going past a bound sets
// Overflow and stores nothing more.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/httpd.h"

namespace kel {

// Most file parts one body may carry.
inline constexpr std::size_t kMaxUploadFiles = 64;
// What each part counts against kMaxFormBytes besides its text, so that a body of many tiny
// parts is bounded as well.
inline constexpr std::size_t kPartOverheadBytes = 64;

class MultipartReader {
 public:
  // Makes a new private file; its descriptor (or -1) and its path. Without one, a file part
  // sets Overflow: the request may not store files.
  using FileMaker = std::function<int(std::string& path)>;

  MultipartReader(const std::string& boundary, HTTPd::Variables& variables,
                  std::vector<std::string>& files, FileMaker makeFile);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  void Feed(std::string_view data);
  // The end of the body: a last part without its closing delimiter still counts.
  void Finish();
  bool Overflow() const { return overflow_; }

  // "boundary=" and what follows up to the first blank, or empty when the content type names
  // no boundary.
  static bool BoundaryOf(const std::string& contentType, std::string& boundary);

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeader, kContent, kDone };

  void Run();
  void StartPart(const std::string& header);
  void Emit(std::string_view bytes);
  void EndPart();
  void Fail();

  std::string delimiter_;
  HTTPd::Variables& variables_;
  std::vector<std::string>& files_;
  FileMaker makeFile_;
  std::string pending_;
  State state_ = State::kPreamble;
  bool overflow_ = false;

  // The part being read.
  bool skip_ = false;
  std::string name_;
  std::string fileName_;
  std::string value_;
  std::string path_;
  int fd_ = -1;
  std::size_t formBytes_ = 0;
  std::size_t fileCount_ = 0;
};

}  // namespace kel
