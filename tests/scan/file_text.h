// Whole files as text for the scan tests that prepare a message or a record file and read it back.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

namespace scan_test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace scan_test
