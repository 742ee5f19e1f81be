// Feeds arbitrary bytes to the helper request loop as the mail server's request lines (a FILE
// request's name read as the filter reads it, quoted or bare), and checks on the same bytes that
// unescaping an escaped text gives the text back and that an escape cut to fit stays within its
// room.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cgp/escape.h"
#include "cgp/extfilter.h"
#include "cgp/helper.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "quiet_output.h"

namespace {

// Serves "file" like a filter does: one answer line per request.
class Served : public cgp::Helper {
 public:
  Served() : cgp::Helper("REJECTED") {}
  bool Accepts(const std::string& command) override { return command == "file"; }
  void Process(unsigned int seq, const std::string&, const std::string& params) override {
    kel::outline() << seq << " OK \""
                   << cgp::EscapeToFit(cgp::ExtFilter::RequestedPath(params), kel::kMaxServerLine)
                   << '"';
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // longer request streams add nothing but time
  SilenceStandardOutput();
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::string without_cr;
  for (char c : bytes)
    if (c != '\r') without_cr += c;
  if (cgp::Unescape(cgp::Escape(bytes)) != without_cr) std::abort();
  (void)cgp::Quote(bytes);
  const std::size_t room = 16 + size % kel::kMaxServerLine;
  if (cgp::EscapeToFit(bytes, room).size() > room) std::abort();

  Served helper;
  std::istringstream in(bytes);
  try {
    helper.Run(in);
  } catch (const kel::Exception&) {
    // A CRASH request ends the loop with this exception by design.
  }
  return 0;
}
