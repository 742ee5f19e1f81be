// What the lists benchmarks share: the owners' domain and counts, the words their entries and
// messages are made of, and the process's memory as they report it.
#pragma once
#include <fstream>
#include <random>
#include <string>
#include <utility>

namespace lists_bench {

inline constexpr int kUsers = 100;
inline constexpr int kWords = 300;
inline constexpr char kDomain[] = "corp.example";

// An entry's word begins "zq", a message's "xw": no entry matches a message.
inline std::string Word(std::mt19937& random, const char* start = "zq") {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string word = start;
  const int length = 4 + static_cast<int>(random() % 7);
  for (int i = 0; i < length; ++i) word.push_back(kLetters[random() % 26]);
  return word;
}

// The process's resident memory now and at its peak, in MiB (/proc/self/status).
inline std::pair<double, double> Memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double rss = 0, peak = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
  }
  return {rss, peak};
}

}  // namespace lists_bench
