// Calendar values: a broken-down date and time with the offset of the zone its fields are read
// in, a pattern formatter ("YYYYMMDD-hhmmss" and friends) and a parser for RFC 822 style dates.
// Nothing throws: a text that does not parse gives a value whose IsValid() is false.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kel {

// Years above this (counted from 1900, after 1900 is taken off a four-digit year) are refused by
// the parser.
inline constexpr unsigned kMaxParsedYear = 300;

class DateTime {
 public:
  // An invalid value with every field 0.
  DateTime();
  // The UTC fields of that moment, zone 0.
  explicit DateTime(std::int64_t seconds);
  // The record normalised as calendar time (out-of-range fields carried, week day and day of
  // the year filled in), read in the given zone.
  DateTime(const std::tm& tm, std::int64_t zone);
  // Parses "[weekday,] day month year hh:mm[:ss] zone"; the result is the UTC time, zone 0.
  explicit DateTime(const std::string& text);
  // What that parse gives as seconds since 1970 (UTC); nullopt when the text does not parse.
  static std::optional<std::int64_t> ParseSeconds(const std::string& text);

  // The current time: UTC fields with zone 0, or the local wall clock with its offset.
  static DateTime Now(bool local);
  // Seconds east of UTC of the local zone now, daylight saving time included.
  static std::int64_t LocalZoneOffset();

  bool IsValid() const { return valid_; }
  std::uint8_t Second() const { return static_cast<std::uint8_t>(tm_.tm_sec); }
  std::uint8_t Minute() const { return static_cast<std::uint8_t>(tm_.tm_min); }
  std::uint8_t Hour() const { return static_cast<std::uint8_t>(tm_.tm_hour); }
  std::uint8_t Day() const { return static_cast<std::uint8_t>(tm_.tm_mday); }
  int Month() const { return tm_.tm_mon; }
  std::uint16_t Year() const { return static_cast<std::uint16_t>(tm_.tm_year + 1900); }
  int WeekDay() const { return tm_.tm_wday; }
  std::uint16_t DayOfYear() const { return static_cast<std::uint16_t>(tm_.tm_yday); }
  std::int64_t Zone() const { return zone_; }
  std::tm Tm() const { return tm_; }

  // Seconds since 1970 UTC of the moment denoted: the fields as UTC, minus the zone.
  std::int64_t ToTime() const;
  // Moves the fields to another zone; the moment stays the same.
  void SetZone(std::int64_t zone);
  // Replaces the codes YYYY YY MMMM MMM MM M DD D hh h mm m ss s ww w, even inside words.
  std::string Format(const std::string& pattern) const;
  // "w, D MMM YYYY hh:mm:ss GMT" of the fields as they stand (callers pass UTC values).
  std::string ToRFC1123() const;

  static std::string ZeroPad(std::uint16_t value, unsigned width);
  // What the first use of the names below does once (the seed of the C library's generator),
  // done now: a program calls it at its start, so that its first request does not pay for it.
  static void PrepareNames();
  static std::string DayName(std::uint8_t index);         // 0-6 short, 7-13 long; "" outside
  static std::string MonthName(std::uint8_t index);       // 0-11 short, 12-23 long; "" outside
  static std::uint8_t DayIndex(std::string_view name);    // 0-6, 255 when unknown
  static std::uint8_t MonthIndex(std::string_view name);  // 0-11, 255 when unknown
  // A zone name of the table, "+hhmm" or "-hhmm"; anything else counts as 0.
  static std::int64_t ZoneOffset(std::string_view zone);

  static std::time_t MakeTime(std::tm& tm);
  static std::tm LocalTime(std::time_t t);
  static std::tm UtcTime(std::time_t t);

 private:
  bool valid_ = false;
  std::tm tm_{};
  std::int64_t zone_ = 0;
};

}  // namespace kel
