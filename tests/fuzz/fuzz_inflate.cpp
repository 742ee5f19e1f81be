// Feeds arbitrary bytes to the DEFLATE decoder as a raw stream and compares with zlib: whatever
// zlib decodes completely must decode to the same bytes here.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kel/exception.h"
#include "kel/unarchiver.h"

namespace {

class Collector : public kel::Unarchiver {
 public:
  Collector() : Unarchiver("") {}
  std::string output;

 protected:
  void FlushWindow(std::size_t n) override {
    output.append(reinterpret_cast<const char*>(Window()), n);
  }
};

// zlib's result: true with the output when the stream decoded to its end.
bool ZlibInflate(const std::string& stream, std::string& output) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int result = Z_OK;
  unsigned char chunk[16384];
  while (result == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    result = inflate(&z, Z_NO_FLUSH);
    output.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 13) return 0;  // longer streams add time, not new paths
  const std::string stream(reinterpret_cast<const char*>(data), size);
  static Collector* collector = new Collector();  // the 32 KB window is made once
  collector->output.clear();
  std::istringstream in(stream);
  int result = 1;
  try {
    result = collector->Inflate(in);
  } catch (const kel::UnarchiverException&) {
  }
  std::string expected;
  if (ZlibInflate(stream, expected) && (result != 0 || collector->output != expected)) std::abort();
  return 0;
}
