// A private folder under the system's temporary folder ($TMPDIR or /tmp), made fresh for its
// owner and removed with all it holds when the object goes, and a scope that makes a folder the
// working directory (the mail server's base directory in production). Header-only and free of
// the test framework, so that fuzz targets use it too. A folder that cannot be made leaves
// Path() empty, and the first file a test writes there then fails.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "cgp/serverfiles.h"

namespace testsupport {

class TempFolder {
 public:
  // The prefix names the user in the folder's name, for whoever finds one left by a crash. A
  // parent given puts the folder there instead (a memory file system, where saves need no sync).
  explicit TempFolder(const std::string& prefix = "tq-test",
                      const std::filesystem::path& parent = {}) {
    std::error_code ec;
    std::string pattern = ((parent.empty() ? std::filesystem::temp_directory_path(ec) : parent) /
                           (prefix + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    // A test may have taken write or search rights away; removing needs them back.
    std::error_code ec;
    const auto all = std::filesystem::perms::owner_all;
    const auto add = std::filesystem::perm_options::add;
    std::filesystem::permissions(path_, all, add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), all, add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  // A parent on a memory file system when there is one, else empty (the temporary folder).
  static std::filesystem::path MemoryParent() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder, without a trailing "/".
  const std::string& Path() const { return path_; }
  std::filesystem::path Root() const { return path_; }
  // The full path of a name below the folder.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes a file below the folder, making the folders on its way; returns its full path.
  std::string Write(const std::string& relative, const std::string& content) const {
    std::string path = *this / relative;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(*this / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Has(const std::string& relative) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(*this / relative, ec));
  }
  // Every entry of a folder below, dot names included; -1 when it cannot be listed.
  int Entries(const std::string& relative) const {
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator(*this / relative, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++count;
    return ec ? -1 : count;
  }

 private:
  std::string path_;
};

// Makes a folder the working directory for the life of the scope.
class WorkingDir {
 public:
  // The main domain name is read once from the working directory's server settings, so a scope
  // that moves into another base forgets what the last base said, on entry and on exit.
  explicit WorkingDir(const std::filesystem::path& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
    cgp::ForgetMainDomainName();
  }
  ~WorkingDir() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
    cgp::ForgetMainDomainName();
  }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace testsupport
