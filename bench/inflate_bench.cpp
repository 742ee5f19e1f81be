// DEFLATE decoding throughput of the package unpacker against zlib's own inflate on the same
// 50 MB stream, both decoding into a 32 KB window that is handed on and dropped. The data mix
// a program package with the mail it is used on: two thirds mail-like messages (about 5 KB,
// ~36 header lines, HTML in a third of them), one third binary-looking bytes; compressed by zlib
// at its default level, as gzip does. Prints the time ratio of the two at the end: the unpacker
// drives zlib too, so the ratio is the cost of what it adds (stopping at each block boundary and
// keeping the block's first bytes, the input stream, the window hand-over).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "kel/unarchiver.h"

namespace {

constexpr std::size_t kDecodedSize = 50u << 20;

std::string Word(unsigned& seed) {
  static const char* const kWords[] = {
      "the",         "message",    "account",     "offer",    "please",  "click",
      "review",      "invoice",    "meeting",     "server",   "domain",  "filter",
      "update",      "report",     "price",       "free",     "order",   "payment",
      "deliver",     "address",    "secure",      "verify",   "team",    "today",
      "unsubscribe", "newsletter", "information", "attached", "regards", "customer"};
  seed = seed * 1103515245 + 12345;
  return kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
}

std::string Message(unsigned& seed, int index) {
  std::string m;
  for (int h = 0; h < 36; ++h) {
    seed = seed * 1103515245 + 12345;
    m += "X-Header-" + std::to_string(h) + ": " + Word(seed) + " " + std::to_string(seed % 100000) +
         " <id" + std::to_string(seed >> 8) + "@mail" + std::to_string(index % 50) +
         ".example.net>\r\n";
  }
  m += "\r\n";
  const bool html = index % 3 == 0;
  if (html) m += "<html><body><table><tr><td>";
  while (m.size() < 5000) {
    m += Word(seed);
    seed = seed * 1103515245 + 12345;
    m += (seed >> 20) % 11 == 0 ? (html ? "</td></tr><tr><td>\r\n" : ".\r\n") : " ";
  }
  if (html) m += "</td></tr></table></body></html>\r\n";
  return m;
}

// Byte runs as machine code tends to have: small opcodes, repeated patterns, some noise.
std::string Binary(unsigned& seed, std::size_t size) {
  std::string b;
  b.reserve(size);
  while (b.size() < size) {
    seed = seed * 1103515245 + 12345;
    const unsigned kind = (seed >> 16) % 4;
    if (kind == 0) {
      for (int i = 0; i < 16; ++i) b.push_back(static_cast<char>((seed >> (i % 24)) & 0xFF));
    } else if (kind == 1) {
      b.append("\x48\x89\xe5\x48\x83\xec\x20\x89\x7d\xfc\x8b\x45\xfc", 13);
    } else if (kind == 2) {
      b.append(8, '\0');
    } else {
      for (int i = 0; i < 6; ++i) {
        seed = seed * 1103515245 + 12345;
        b.push_back(static_cast<char>((seed >> 16) % 32));
      }
    }
  }
  b.resize(size);
  return b;
}

struct Data {
  std::string decoded;
  std::string compressed;
};

const Data& Stream() {
  static const Data data = [] {
    Data d;
    unsigned seed = 7;
    int index = 0;
    d.decoded.reserve(kDecodedSize);
    while (d.decoded.size() < kDecodedSize) {
      for (int i = 0; i < 20; ++i) d.decoded += Message(seed, index++);
      d.decoded += Binary(seed, 50000);
    }
    d.decoded.resize(kDecodedSize);
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    d.compressed.resize(deflateBound(&z, d.decoded.size()));
    z.next_in = reinterpret_cast<Bytef*>(d.decoded.data());
    z.avail_in = static_cast<uInt>(d.decoded.size());
    z.next_out = reinterpret_cast<Bytef*>(d.compressed.data());
    z.avail_out = static_cast<uInt>(d.compressed.size());
    deflate(&z, Z_FINISH);
    d.compressed.resize(z.total_out);
    deflateEnd(&z);
    return d;
  }();
  return data;
}

// Reads straight from memory, as a file stream reads from its buffer.
struct MemoryBuffer : std::streambuf {
  explicit MemoryBuffer(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

// Drops what is decoded, keeping only the count (and, when asked, a CRC-32 of it).
class DiscardingInflater : public kel::Unarchiver {
 public:
  DiscardingInflater() : Unarchiver("") {}
  std::size_t decoded = 0;
  bool checksum = false;
  uLong crc = crc32(0, nullptr, 0);

 protected:
  void FlushWindow(std::size_t n) override {
    decoded += n;
    if (checksum) crc = crc32(crc, Window(), static_cast<uInt>(n));
  }
};

// Both decoders are timed on output that is checked once here.
bool Verified() {
  const Data& data = Stream();
  auto inflater = std::make_unique<DiscardingInflater>();
  inflater->checksum = true;
  MemoryBuffer buffer(data.compressed);
  std::istream in(&buffer);
  const uLong expected =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.decoded.data()),
            static_cast<uInt>(data.decoded.size()));
  return inflater->Inflate(in) == 0 && inflater->decoded == data.decoded.size() &&
         inflater->crc == expected;
}

void BM_Inflate(benchmark::State& state) {
  const Data& data = Stream();
  auto inflater = std::make_unique<DiscardingInflater>();
  for (auto _ : state) {
    MemoryBuffer buffer(data.compressed);
    std::istream in(&buffer);
    inflater->decoded = 0;
    if (inflater->Inflate(in) != 0 || inflater->decoded != data.decoded.size())
      state.SkipWithError("decoding failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.decoded.size()));
}

void BM_ZlibInflate(benchmark::State& state) {
  const Data& data = Stream();
  std::vector<unsigned char> window(kel::Unarchiver::kWindowSize);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.compressed.data()));
    z.avail_in = static_cast<uInt>(data.compressed.size());
    int result = Z_OK;
    std::size_t decoded = 0;
    while (result == Z_OK) {
      z.next_out = window.data();
      z.avail_out = static_cast<uInt>(window.size());
      result = inflate(&z, Z_NO_FLUSH);
      decoded += window.size() - z.avail_out;
      benchmark::DoNotOptimize(window.data());
    }
    inflateEnd(&z);
    if (result != Z_STREAM_END || decoded != data.decoded.size())
      state.SkipWithError("zlib decoding failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.decoded.size()));
}

BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so that the ratio can be printed after all runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Verified()) {
    std::printf("Inflate does not give back the data zlib compressed\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const Data& data = Stream();
  std::printf("stream: %zu bytes decoded from %zu compressed\n", data.decoded.size(),
              data.compressed.size());
  if (reporter.times.count("BM_Inflate") != 0 && reporter.times.count("BM_ZlibInflate") != 0)
    std::printf("time ratio Inflate / zlib inflate: %.2f\n",
                reporter.times["BM_Inflate"] / reporter.times["BM_ZlibInflate"]);
  benchmark::Shutdown();
  return 0;
}
