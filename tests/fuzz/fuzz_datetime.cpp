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
    // A date the parser took reads back from the form the Web server writes when the moment is
    // one the parser takes: not before 1970 in any zone (the zone may move a 1970 date earlier),
    // and not past kMaxParsedYear (fields past their range carry the date on, beyond what the
    // 16-bit year can show, so the full year of the record is read).
    constexpr std::int64_t kTwoDays = 2 * 24 * 60 * 60;
    const bool readable =
        date.ToTime() >= kTwoDays && date.Tm().tm_year <= static_cast<int>(kel::kMaxParsedYear);
    if (readable && kel::DateTime(date.ToRFC1123()).ToTime() != date.ToTime()) std::abort();
  }
  kel::DateTime(int64_t{1704106800}).Format(text);
  kel::DateTime::ZoneOffset(text);
  return 0;
}
