// Feeds arbitrary bytes to the router-table rules as one router file, then routes a few
// addresses through whatever table they made (wildcards, loops, odd right sides). Checks that
// routing an address twice agrees.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cgp/address.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "quiet_output.h"
#include "support/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;  // larger tables add nothing but time
  SilenceStandardOutput();       // every syntax error writes a parser line
  // One private folder per process, removed with its file when the process ends.
  static const testsupport::TempFolder folder("tq-fuzz-router");
  static const std::string path = folder / "Router.data";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kel::MutexLock lock(cgp::RouterMutex());
  cgp::ClearRouter();
  cgp::RouterTableParse parse;
  parse.main_domain = "main.example";
  parse.qualifying_domain = "qualifier.example";
  cgp::ParseRouterTable(path, parse);
  for (auto& entry : parse.entries) cgp::AddRouterEntry(entry.release());
  for (const char* text :
       {"user@example.com", "postmaster", "a-b@host.example.net", "x@y@blacklisted", "@"}) {
    const cgp::Address address = cgp::SplitAddress(text);
    // Routing reads the table only: asked twice, it answers the same.
    const cgp::Address routed = cgp::Route(address);
    const bool target = cgp::IsRouterTarget(address);
    if (cgp::Route(address) != routed || cgp::IsRouterTarget(address) != target) {
      std::fprintf(stderr, "routing %s twice gives two answers\n", text);
      std::abort();
    }
  }
  cgp::ClearRouter();
  return 0;
}
