// Feeds arbitrary bytes to the date parser (Date and If-Modified-Since headers) and formats
// whatever it accepts.
#include <cstdint>
#include <string>

#include "kel/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // header lines are short; longer inputs add nothing
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kel::DateTime date(text);
  if (date.IsValid()) {
    date.Format("ww, MMMM D, YYYY hh:mm:ss");
    date.ToRFC1123();
  }
  kel::DateTime(int64_t{1704106800}).Format(text);
  kel::DateTime::ZoneOffset(text);
  return 0;
}
