// Feeds arbitrary bytes to the date parser (Date and If-Modified-Since headers), formats whatever
// it accepts and checks that it reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kel/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // header lines are short; longer inputs add nothing
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kel::DateTime date(text);
  if (date.IsValid()) {
    date.Format("ww, MMMM D, YYYY hh:mm:ss");
    // A date the parser took reads back from the form the Web server writes, within the years
    // the parser takes: it reads years below 1900 as years after 1900 (so "1900" itself would be
    // year 3800), and fields past their range may carry the date beyond kMaxParsedYear.
    const bool readable = date.Year() > 1900 && date.Year() <= 1900 + kel::kMaxParsedYear;
    if (readable && kel::DateTime(date.ToRFC1123()).ToTime() != date.ToTime()) std::abort();
  }
  kel::DateTime(int64_t{1704106800}).Format(text);
  kel::DateTime::ZoneOffset(text);
  return 0;
}
