// Feeds arbitrary bytes to the data-syntax loader and checks that printing is stable: once a
// value has been printed and loaded again (which normalises it: joined strings, dropped empty
// keys, an unwrapped one-element list), printing and loading it again changes nothing, in the
// one-line form and in the multi-line form alike. Also scans the same bytes in router and
// page-template modes and uses them as a path to create in a small tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cgp/cgparser_scanner.h"
#include "cgp/dataset.h"
#include "kel/exception.h"

namespace {

std::string Printed(const cgp::DataSet& value) { return cgp::DataSet::ToString(value, false); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  const std::string text(reinterpret_cast<const char*>(data), size);
  const cgp::DataSet value = cgp::DataSet::FromString(text);
  const std::string printed = Printed(value);
  // What the printer writes must load again.
  if (!value->IsEmpty() && cgp::DataSet::FromString(printed)->IsEmpty()) __builtin_trap();

  const cgp::DataSet normalised = cgp::DataSet::FromString(printed);
  const std::string once = Printed(normalised);
  if (Printed(cgp::DataSet::FromString(once)) != once) __builtin_trap();
  const std::string multiline = cgp::DataSet::ToString(normalised, true);
  if (Printed(cgp::DataSet::FromString(multiline)) != once) __builtin_trap();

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
