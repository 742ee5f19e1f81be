// Date and time (see datetime.h).
#include "kel/datetime.h"

#include <cstdlib>
#include <iterator>
#include <string_view>

#include "kel/clock.h"
#include "kel/strings.h"

namespace kel {
namespace {

// More than any local zone's offset from UTC (they stay within a day): a moment this far after
// 1970 in UTC is after 1970 in every zone.
constexpr std::int64_t kLocalOffsetBound = 2 * 24 * 60 * 60;

constexpr std::string_view kDayNames[14] = {"Sun",       "Mon",      "Tue",    "Wed",     "Thu",
                                            "Fri",       "Sat",      "Sunday", "Monday",  "Tuesday",
                                            "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[24] = {
    "Jan", "Feb",  "Mar",  "Apr",    "May",       "Jun",      "Jul",      "Aug",
    "Sep", "Oct",  "Nov",  "Dec",    "January",   "February", "March",    "April",
    "May", "June", "July", "August", "September", "October",  "November", "December"};

// The zone names a date may carry and their offsets from UTC.
struct ZoneName {
  std::string_view name;
  std::int64_t offset;
};
constexpr ZoneName kZoneNames[] = {{"pst", -28800}, {"pdt", -25200}, {"mst", -25200},
                                   {"mdt", -21600}, {"cst", -21600}, {"cdt", -18000},
                                   {"est", -18000}, {"edt", -14400}};

void SeedOnce() {
  // The non-secret choices of the C library's generator (counters, boundaries) need a seed.
  // A function-local static is set once even when first uses race.
  static const bool seeded = [] {
    std::srand(static_cast<unsigned>(SystemTime()));
    return true;
  }();
  (void)seeded;
}

// Whether the name is the entry in any case: both lowered alike, byte by byte. The tables are
// short, so a walk over them costs less than a lowered copy and a hash.
bool SameName(std::string_view name, std::string_view entry) {
  if (name.size() != entry.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ToLowerChar(name[i]) != ToLowerChar(entry[i])) return false;
  }
  return true;
}

// The index of the name among names, modulo period; 255 when it is none of them.
std::uint8_t Lookup(const std::string_view* names, std::size_t count, std::size_t period,
                    std::string_view name) {
  SeedOnce();
  for (std::size_t i = 0; i < count; ++i) {
    if (SameName(name, names[i])) return static_cast<std::uint8_t>(i % period);
  }
  return 255;
}

// Split for the first pieces only: the non-empty runs of text between delimiters, the first
// std::size(pieces) of them kept (as views into text, nothing copied), and their number, counted
// up to one past the room.
template <std::size_t N>
std::size_t SplitFirst(std::string_view text, std::string_view delimiters,
                       std::string_view (&pieces)[N]) {
  // One or two delimiters: a plain comparison with each costs less than a library search at
  // every byte.
  const auto is_delimiter = [delimiters](char c) {
    for (const char d : delimiters) {
      if (c == d) return true;
    }
    return false;
  };
  std::size_t count = 0;
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (count <= N) {
    while (p < n && is_delimiter(text[p])) ++p;
    if (p == n) break;
    std::size_t e = p;
    while (e < n && !is_delimiter(text[e])) ++e;
    if (count < N) pieces[count] = text.substr(p, e - p);
    ++count;
    p = e;
  }
  return count;
}

// FromString of a piece: the plain digits it reads without a stream are read here in place, and
// any other text goes to FromString itself, so that every piece reads as FromString reads it.
template <typename T>
T PieceNumber(std::string_view piece) {
  constexpr std::size_t kPlainDigits = 9;
  std::size_t n = 0;
  while (n < piece.size() && n <= kPlainDigits && piece[n] >= '0' && piece[n] <= '9') ++n;
  if (n == 0 || n > kPlainDigits) return FromString<T>(std::string(piece));
  T value = 0;
  for (std::size_t i = 0; i < n; ++i) value = static_cast<T>(value * 10 + (piece[i] - '0'));
  return value;
}

// Days from 1970-01-01 to the first of the month (1 to 12) of the year, in the proleptic
// Gregorian calendar: the count of days of whole 400-year eras and of the years and months within
// one, with March as the first month so that the leap day ends a year.
constexpr std::int64_t DaysToMonth(std::int64_t year, int month) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t of_era = year - era * 400;
  const std::int64_t of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const std::int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
  return era * 146097 + of_cycle - 719468;
}
static_assert(DaysToMonth(1970, 1) == 0 && DaysToMonth(2000, 3) == 11017 &&
              DaysToMonth(1900, 1) == -25567);

// What timegm gives for the fields of a parsed date: the month is a real one, and the day, hour,
// minute and second out of their ranges carry on into the next (or back into the one before),
// as timegm carries them. Counted here rather than through the C library's search, which
// costs far more than the sum.
std::int64_t UtcSeconds(const std::tm& tm) {
  const std::int64_t days = DaysToMonth(std::int64_t{1900} + tm.tm_year, tm.tm_mon + 1) +
                            (static_cast<std::int64_t>(tm.tm_mday) - 1);
  return days * 86400 + static_cast<std::int64_t>(tm.tm_hour) * 3600 +
         static_cast<std::int64_t>(tm.tm_min) * 60 + tm.tm_sec;
}

std::tm FromSeconds(std::int64_t seconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(seconds);
  ::gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

DateTime::DateTime() = default;

DateTime::DateTime(std::int64_t seconds) : valid_(true), tm_(FromSeconds(seconds)) {}

DateTime::DateTime(const std::tm& tm, std::int64_t zone) : valid_(true), tm_(tm), zone_(zone) {
  // Normalised as calendar time rather than through the local zone, so that a daylight-saving
  // mark that does not fit the date cannot move the fields by an hour.
  const int dst = tm.tm_isdst;
  std::tm copy = tm;
  tm_ = FromSeconds(::timegm(&copy));
  tm_.tm_isdst = dst;
}

DateTime::DateTime(const std::string& text) {
  const std::optional<std::int64_t> seconds = ParseSeconds(text);
  if (!seconds) return;
  valid_ = true;
  tm_ = FromSeconds(*seconds);
}

std::optional<std::int64_t> DateTime::ParseSeconds(const std::string& text) {
  // Only the first six pieces are read; the others need not be split off.
  std::string_view pieces[6];
  const std::size_t count = SplitFirst(text, " ,", pieces);
  if (count < 5) return std::nullopt;
  std::size_t first = 0;
  if (PieceNumber<unsigned>(pieces[0]) == 0) {
    if (DayIndex(pieces[0]) == 255 || count < 6) return std::nullopt;
    first = 1;
  }
  std::tm tm{};
  tm.tm_mday = static_cast<std::uint8_t>(PieceNumber<unsigned>(pieces[first]));
  const std::uint8_t month = MonthIndex(pieces[first + 1]);
  if (month == 255) return std::nullopt;
  tm.tm_mon = month;
  unsigned year = PieceNumber<unsigned>(pieces[first + 2]);
  if (year > 1900) year -= 1900;
  if (year > kMaxParsedYear) return std::nullopt;
  tm.tm_year = static_cast<int>(year);
  std::string_view clock[3];
  const std::size_t clock_count = SplitFirst(pieces[first + 3], ":", clock);
  if (clock_count < 2) return std::nullopt;
  tm.tm_hour = PieceNumber<int>(clock[0]);
  tm.tm_min = PieceNumber<int>(clock[1]);
  tm.tm_sec = clock_count > 2 ? PieceNumber<int>(clock[2]) : 0;
  tm.tm_isdst = -1;
  // The fields are converted as UTC so that a local daylight-saving gap cannot shift them.
  const std::int64_t fields = UtcSeconds(tm);
  // Dates before 1970 (read as local time) are refused, as the stored data never held them.
  // mktime reads the zone file again on every call; only fields within kLocalOffsetBound of 1970
  // need it to tell.
  if (fields < kLocalOffsetBound) {
    std::tm local = tm;
    if (::mktime(&local) < 0) return std::nullopt;
  }
  return fields - ZoneOffset(pieces[first + 4]);
}

DateTime DateTime::Now(bool local) {
  const std::time_t now = SystemTime();
  DateTime value(static_cast<std::int64_t>(now));
  if (local) {
    // The offset is that of the same moment, so a summer time carries its summer offset.
    value.tm_ = LocalTime(now);
    value.zone_ = value.tm_.tm_gmtoff;
  }
  return value;
}

std::int64_t DateTime::LocalZoneOffset() { return LocalTime(SystemTime()).tm_gmtoff; }

std::int64_t DateTime::ToTime() const {
  std::tm copy = tm_;
  return static_cast<std::int64_t>(::timegm(&copy)) - zone_;
}

void DateTime::SetZone(std::int64_t zone) {
  std::tm copy = tm_;
  tm_ = FromSeconds(static_cast<std::int64_t>(::timegm(&copy)) + (zone - zone_));
  zone_ = zone;
}

std::string DateTime::Format(const std::string& pattern) const {
  std::string text = pattern;
  const char letters[] = "YMDhmsw";
  for (char& c : text) {
    for (int k = 0; k < 7; ++k) {
      if (c == letters[k]) {
        c = static_cast<char>(k + 1);
        break;
      }
    }
  }
  const std::string Y = "\x01", M = "\x02", D = "\x03", h = "\x04", m = "\x05", s = "\x06",
                    w = "\x07";
  const unsigned month = static_cast<unsigned>(tm_.tm_mon) + 1;
  auto pad = [](int value, unsigned width) {
    return ZeroPad(static_cast<std::uint16_t>(value), width);
  };
  // Longest runs first, so that "MMMM" is never read as two "MM".
  ReplaceAll(text, Y + Y + Y + Y, pad(Year(), 4));
  ReplaceAll(text, Y + Y, pad(Year() % 100, 2));
  ReplaceAll(text, M + M + M + M, MonthName(static_cast<std::uint8_t>(tm_.tm_mon + 12)));
  ReplaceAll(text, M + M + M, MonthName(static_cast<std::uint8_t>(tm_.tm_mon)));
  ReplaceAll(text, M + M, pad(month, 2));
  ReplaceAll(text, M, pad(month, 1));
  ReplaceAll(text, D + D, pad(tm_.tm_mday, 2));
  ReplaceAll(text, D, pad(tm_.tm_mday, 1));
  ReplaceAll(text, h + h, pad(tm_.tm_hour, 2));
  ReplaceAll(text, h, pad(tm_.tm_hour, 1));
  ReplaceAll(text, m + m, pad(tm_.tm_min, 2));
  ReplaceAll(text, m, pad(tm_.tm_min, 1));
  ReplaceAll(text, s + s, pad(tm_.tm_sec, 2));
  ReplaceAll(text, s, pad(tm_.tm_sec, 1));
  ReplaceAll(text, w + w, DayName(static_cast<std::uint8_t>(tm_.tm_wday + 7)));
  ReplaceAll(text, w, DayName(static_cast<std::uint8_t>(tm_.tm_wday)));
  return text;
}

std::string DateTime::ToRFC1123() const { return Format("w, D MMM YYYY hh:mm:ss") + " GMT"; }

std::string DateTime::ZeroPad(std::uint16_t value, unsigned width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

std::string DateTime::DayName(std::uint8_t index) {
  SeedOnce();
  return std::string(index < 14 ? kDayNames[index] : std::string_view());
}

std::string DateTime::MonthName(std::uint8_t index) {
  SeedOnce();
  return std::string(index < 24 ? kMonthNames[index] : std::string_view());
}

std::uint8_t DateTime::DayIndex(std::string_view name) {
  return Lookup(kDayNames, std::size(kDayNames), 7, name);
}

std::uint8_t DateTime::MonthIndex(std::string_view name) {
  return Lookup(kMonthNames, std::size(kMonthNames), 12, name);
}

std::int64_t DateTime::ZoneOffset(std::string_view zone) {
  SeedOnce();
  for (const ZoneName& entry : kZoneNames) {
    if (SameName(zone, entry.name)) return entry.offset;
  }
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return 0;
  std::int16_t a = static_cast<std::int16_t>(PieceNumber<int>(zone.substr(1)));
  if (zone[0] == '-') a = static_cast<std::int16_t>(-a);
  // hhmm: hours times 100 plus minutes, turned into minutes, then seconds.
  return static_cast<std::int64_t>(a - (a / 100) * 40) * 60;
}

std::time_t DateTime::MakeTime(std::tm& tm) { return ::mktime(&tm); }

std::tm DateTime::LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::tm DateTime::UtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

}  // namespace kel
