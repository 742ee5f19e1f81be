// Feeds arbitrary bytes to the HTTP client's answer reader as a server's answer, cut into
// chunks of varying sizes as a network would deliver them (the first byte picks the cuts), and
// to the header-line parser on its own. Checks that the cuts do not matter: the answer read in
// other chunks gives the same reply, body and error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>

#include "kel/downloader.h"
#include "kel/exception.h"

namespace {

using kel::Downloader;

// What the reader made of the answer, in a text.
std::string Read(const std::string& answer, unsigned seed) {
  std::size_t at = 0;
  Downloader::AnswerReader reader([&](std::string& chunk) {
    if (at >= answer.size()) return false;
    seed = seed * 1103515245 + 12345;
    const std::size_t n = 1 + (seed >> 16) % 700;
    chunk = answer.substr(at, n);
    at += chunk.size();
    return true;
  });
  Downloader::Reply reply;
  std::ostringstream body;
  std::string error;
  try {
    reader.ReadHead(reply);
    reader.ReadBody(body);
  } catch (const kel::Exception& e) {
    error = e.Message();
  }
  std::string got = std::to_string(reply.status) + " " + reply.contentType + " " +
                    std::to_string(reply.contentLength) + "\n";
  for (const auto& [name, value] :
       std::map<std::string, std::string>(reply.headers.begin(), reply.headers.end()))
    got += name + ": " + value + "\n";
  return got + "error " + error + "\nbody " + body.str();
}

// The bounds are checked as chunks arrive: where a line or the head ends within a chunk of the
// bound, the cuts decide whether it was met first.
bool NearABound(const std::string& answer) {
  constexpr std::size_t kBound = Downloader::kMaxHeadSize;
  const std::size_t head = answer.find("\r\n\r\n");
  if (head != std::string::npos && head + 1024 > kBound && head < kBound + 1024) return true;
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string::npos) end = answer.size();
    if (end - start > kBound - 1024) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;  // a little past the head bound is enough
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::unordered_map<std::string, std::string> map;
  Downloader::ParseHeaders(answer, map);

  const std::string read = Read(answer, seed);
  if (!NearABound(answer) && Read(answer, seed + 1) != read) {
    std::fprintf(stderr, "the same answer in other chunks reads otherwise\n");
    std::abort();
  }
  return 0;
}
