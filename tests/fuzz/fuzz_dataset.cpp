// Feeds arbitrary bytes to the data-syntax loader, prints what it loads, and scans the same
// bytes in router and page-template modes; also uses them as a path to create in a small tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cgp/cgparser_scanner.h"
#include "cgp/dataset.h"
#include "kel/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  const std::string text(reinterpret_cast<const char*>(data), size);
  cgp::DataSet value = cgp::DataSet::FromString(text);
  const std::string printed = cgp::DataSet::ToString(value, false);
  cgp::DataSet::ToString(value, true);
  // What the printer writes must load again.
  if (!value->IsEmpty() && cgp::DataSet::FromString(printed)->IsEmpty()) __builtin_trap();
  cgparser::ScanText(text, cgparser::MODE_ROUTER);
  cgparser::ScanText(text, cgparser::MODE_PAGE_TEXT);
  if (size < 256) {
    cgp::DataSet tree = cgp::DataSet::FromString("{a = (x, {b = c;}); s = t;}");
    try {
      tree.GetPath(text, cgp::DataSet::STRING, true);
    } catch (const kel::Exception&) {
    }
  }
  return 0;
}
