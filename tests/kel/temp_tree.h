// A fresh directory per test under the system's temporary folder, removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tq_kel_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    r_ = root_.string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Writes a file below the root, making its folders.
  void Put(const std::string& relative, const std::string& text) {
    const std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Read(const std::string& relative) {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every entry of a folder, dot names included.
  int Entries(const std::string& relative) {
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_ / relative)) {
      (void)e;
      ++count;
    }
    return count;
  }
  bool Has(const std::string& relative) { return std::filesystem::exists(root_ / relative); }

  std::filesystem::path root_;
  std::string r_;  // root as text, without a trailing "/"
};
