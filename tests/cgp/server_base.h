// A private copy of the mail server's base directory fixture (tests/fixtures/cgp), made the
// current directory for the life of the object, with the server tables and router loaded from
// it. The filter's own "data" folder is left out. Every copy gets file times of its own so that
// the time-keyed reloads always see a changed file.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "support/temp_folder.h"

namespace cgp {
inline void PrintTo(const Address& address, std::ostream* out) { *out << EMail(address); }
}  // namespace cgp

namespace servertest {

namespace fs = std::filesystem;

class ServerBase {
 public:
  ServerBase() {
    static int serial = 0;
    ++serial;
    for (const auto& entry : fs::directory_iterator(TQ_FIXTURES)) {
      if (entry.path().filename() == "data") continue;
      fs::copy(entry.path(), root_ / entry.path().filename(), fs::copy_options::recursive);
    }
    // A file time unique to this copy: the router stamp is the main table's time XOR the
    // shared table's time + 1, so the shared table keeps one fixed time.
    time_ = 1'600'000'000 + serial * 100;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) SetTime(entry.path(), time_);
    }
    SetTime(root_ / "SharedDomains/Settings/Router.data", 1000);
    cwd_ = std::make_unique<testsupport::WorkingDir>(root_);
  }

  ServerBase(const ServerBase&) = delete;
  ServerBase& operator=(const ServerBase&) = delete;

  // Loads router and domain tables as the application core does at start.
  void Load() {
    cgp::LoadRouter();
    cgp::LoadDomains();
  }

  // Replaces a file's content (relative to the base) and gives it a new, unique time.
  void Write(const std::string& relative, const std::string& content) {
    { std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << content; }
    Touch(relative);
  }
  void Touch(const std::string& relative) { SetTime(root_ / relative, time_ += 7); }

  static void SetTime(const fs::path& path, long long seconds) {
    fs::last_write_time(path,
                        fs::file_time_type::clock::from_sys(
                            std::chrono::system_clock::time_point(std::chrono::seconds(seconds))));
  }
  const fs::path& Root() const { return root_; }

 private:
  const testsupport::TempFolder folder_{"tq-server"};
  const fs::path root_ = folder_.Root();
  std::unique_ptr<testsupport::WorkingDir> cwd_;  // made once the copy is complete
  long long time_ = 0;
};

}  // namespace servertest
