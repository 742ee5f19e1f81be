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
// up to one past the room. The delimiters are a predicate known at compile time: a date is split
// at every byte, and a walk over a list of delimiters there costs more than the rest of the parse.
template <std::size_t N, typename IsDelimiter>
std::size_t SplitFirst(std::string_view text, IsDelimiter is_delimiter,
                       std::string_view (&pieces)[N]) {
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

constexpr auto kIsFieldDelimiter = [](char c) { return c == ' ' || c == ','; };
constexpr auto kIsClockDelimiter = [](char c) { return c == ':'; };

// FromString of a piece: the plain digits it reads without a stream are read here in place, and
// any other text goes to FromString itself, so that every piece reads as FromString reads it.
template <typename T>
T PieceNumber(std::string_view piece) {
  constexpr std::size_t kPlainDigits = 9;
  // Digits are counted and summed in one walk; a tenth digit sends the piece to FromString, so the
  // sum never needs more than nine of them.
  const std::size_t limit = piece.size() < kPlainDigits + 1 ? piece.size() : kPlainDigits + 1;
  std::uint64_t value = 0;
  std::size_t n = 0;
  for (; n < limit; ++n) {
    const unsigned digit = static_cast<unsigned char>(piece[n]) - unsigned{'0'};
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  if (n > 0 && n <= kPlainDigits) return static_cast<T>(value);
  // A letter (a week day's name, say) cannot begin a number: FromString would give 0 for it too,
  // without the copy.
  if (n == 0 && !piece.empty()) {
    const char first = piece[0];
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) return T{};
  }
  return FromString<T>(std::string(piece));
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

// A date's fields as its text gives them, before the year is reduced and checked.
struct DateFields {
  std::uint8_t day = 0;
  std::uint8_t month = 0;
  unsigned year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t zone = 0;
};

// "+hhmm" or "-hhmm" read as hours times 100 plus minutes, turned into minutes, then seconds.
std::int64_t SignedZoneSeconds(char sign, std::int16_t hhmm) {
  if (sign == '-') hhmm = static_cast<std::int16_t>(-hhmm);
  return static_cast<std::int64_t>(hhmm - (hhmm / 100) * 40) * 60;
}

// The general walk over a date's pieces: "[weekday,] day month year hh:mm[:ss] zone", runs of
// blanks and commas between them. False when the text is no date.
bool ReadAnyDate(std::string_view text, DateFields& fields) {
  // Only the first six pieces are read; the others need not be split off.
  std::string_view pieces[6];
  const std::size_t count = SplitFirst(text, kIsFieldDelimiter, pieces);
  if (count < 5) return false;
  std::size_t first = 0;
  if (PieceNumber<unsigned>(pieces[0]) == 0) {
    if (DateTime::DayIndex(pieces[0]) == 255 || count < 6) return false;
    first = 1;
  }
  fields.day = static_cast<std::uint8_t>(PieceNumber<unsigned>(pieces[first]));
  fields.month = DateTime::MonthIndex(pieces[first + 1]);
  if (fields.month == 255) return false;
  fields.year = PieceNumber<unsigned>(pieces[first + 2]);
  std::string_view clock[3];
  const std::size_t clock_count = SplitFirst(pieces[first + 3], kIsClockDelimiter, clock);
  if (clock_count < 2) return false;
  fields.hour = PieceNumber<int>(clock[0]);
  fields.minute = PieceNumber<int>(clock[1]);
  fields.second = clock_count > 2 ? PieceNumber<int>(clock[2]) : 0;
  fields.zone = DateTime::ZoneOffset(pieces[first + 4]);
  return true;
}

// The form nearly every message carries, "Mon, 9 Jan 2024 12:00:00 +0100" with a day of one or
// two digits, read at its fixed places. False for any other text (the general walk then reads
// it); when true, the fields are those the general walk reads from the same text.
bool ReadCommonDate(std::string_view text, DateFields& fields) {
  const auto digit = [text](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(text[at])) - unsigned{'0'};
  };
  const auto two = [&digit](std::size_t at) {
    return digit(at) > 9 || digit(at + 1) > 9 ? -1
                                              : static_cast<int>(digit(at) * 10 + digit(at + 1));
  };
  const auto letter = [text](std::size_t at) {
    const char c = text[at];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  // "Mon, 9 Jan 2024 12:00:00 +0100" is 30 bytes; a two-digit day makes it 31.
  constexpr std::size_t kShortLength = 30;
  if (text.size() < kShortLength || text[3] != ',' || text[4] != ' ') return false;
  const std::size_t day_digits = text[6] == ' ' ? 1 : 2;
  const std::size_t m = 5 + day_digits + 1;  // where the month begins
  const std::size_t end = m + 23;            // just past the zone
  if (text.size() < end || (text.size() > end && text[end] != ' ' && text[end] != ','))
    return false;
  if (!letter(0) || !letter(1) || !letter(2)) return false;
  const int day = day_digits == 1 ? (digit(5) > 9 ? -1 : static_cast<int>(digit(5))) : two(5);
  const int century = two(m + 4);
  const int year = two(m + 6);
  const int hour = two(m + 9);
  const int minute = two(m + 12);
  const int second = two(m + 15);
  const int zone_hours = two(m + 19);
  const int zone_minutes = two(m + 21);
  if ((day | century | year | hour | minute | second | zone_hours | zone_minutes) < 0) return false;
  if (text[m - 1] != ' ' || text[m + 3] != ' ' || text[m + 8] != ' ' || text[m + 11] != ':' ||
      text[m + 14] != ':' || text[m + 17] != ' ' || (text[m + 18] != '+' && text[m + 18] != '-'))
    return false;
  if (DateTime::DayIndex(text.substr(0, 3)) == 255) return false;
  const std::uint8_t month = DateTime::MonthIndex(text.substr(m, 3));
  if (month == 255) return false;
  fields.day = static_cast<std::uint8_t>(day);
  fields.month = month;
  fields.year = static_cast<unsigned>(century * 100 + year);
  fields.hour = hour;
  fields.minute = minute;
  fields.second = second;
  fields.zone =
      SignedZoneSeconds(text[m + 18], static_cast<std::int16_t>(zone_hours * 100 + zone_minutes));
  return true;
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
  DateFields fields;
  if (!ReadCommonDate(text, fields) && !ReadAnyDate(text, fields)) return std::nullopt;
  std::tm tm{};
  tm.tm_mday = fields.day;
  tm.tm_mon = fields.month;
  unsigned year = fields.year;
  if (year > 1900) year -= 1900;
  if (year > kMaxParsedYear) return std::nullopt;
  tm.tm_year = static_cast<int>(year);
  tm.tm_hour = fields.hour;
  tm.tm_min = fields.minute;
  tm.tm_sec = fields.second;
  tm.tm_isdst = -1;
  // The fields are converted as UTC so that a local daylight-saving gap cannot shift them.
  const std::int64_t seconds = UtcSeconds(tm);
  // Dates before 1970 (read as local time) are refused, as the stored data never held them.
  // mktime reads the zone file again on every call; only fields within kLocalOffsetBound of 1970
  // need it to tell.
  if (seconds < kLocalOffsetBound) {
    std::tm local = tm;
    if (::mktime(&local) < 0) return std::nullopt;
  }
  return seconds - fields.zone;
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

void DateTime::PrepareNames() { SeedOnce(); }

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
  // A signed offset, the common form, is read first: no zone name begins with a sign.
  if (zone.empty()) return 0;
  if (zone[0] != '+' && zone[0] != '-') {
    for (const ZoneName& entry : kZoneNames) {
      if (SameName(zone, entry.name)) return entry.offset;
    }
    return 0;
  }
  return SignedZoneSeconds(zone[0], static_cast<std::int16_t>(PieceNumber<int>(zone.substr(1))));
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
