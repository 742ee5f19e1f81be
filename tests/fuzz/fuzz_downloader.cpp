// Feeds arbitrary bytes to the HTTP client's answer reader as a server's answer, cut into
// chunks of varying sizes as a network would deliver them (the first byte picks the cuts), and
// to the header-line parser on its own.
#include <cstdint>
#include <ostream>
#include <string>

#include "kel/downloader.h"
#include "kel/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;  // a little past the head bound is enough
  if (size == 0) return 0;
  unsigned seed = data[0];
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::unordered_map<std::string, std::string> map;
  kel::Downloader::ParseHeaders(answer, map);

  std::size_t at = 0;
  kel::Downloader::AnswerReader reader([&](std::string& chunk) {
    if (at >= answer.size()) return false;
    seed = seed * 1103515245 + 12345;
    const std::size_t n = 1 + (seed >> 16) % 700;
    chunk = answer.substr(at, n);
    at += chunk.size();
    return true;
  });
  std::ostream discard(nullptr);
  kel::Downloader::Reply reply;
  try {
    reader.ReadHead(reply);
    reader.ReadBody(discard);
  } catch (const kel::SocketException&) {
  }
  return 0;
}
