// Date patterns, the RFC 822 parser and zone handling, each with TZ set for the case.
#include "kel/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Sets TZ for one scope and restores the old value afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

TEST(DateTime, FormatsPatternsReplacingLettersEverywhere) {
  struct Case {
    std::int64_t when;
    const char* pattern;
    const char* text;
  };
  const Case cases[] = {
      {Utc(2024, 1, 5, 7, 8, 9), ".YYYYMMDD-hhmmss", ".20240105-070809"},
      {Utc(2024, 1, 7, 7, 8, 9), "ww, MMMM D, YYYY hh:mm:ss", "Sunday, January 7, 2024 07:08:09"},
      {Utc(2024, 1, 7, 7, 8, 9), "w, MMM D, YYYY", "Sun, Jan 7, 2024"},
      {Utc(2024, 1, 7, 5, 7, 9), "hhmm", "0507"},
      {Utc(2024, 12, 31, 23, 5, 3), "(YYYY/MM/DD hh:mm:ss)", "(2024/12/31 23:05:03)"},
      {Utc(2024, 1, 7, 5, 7, 9), "Date", "7ate"},  // D of the word replaced
      {Utc(2024, 3, 7, 5, 7, 9), "YY-M-h:m:s", "24-3-5:7:9"},
      {Utc(2024, 3, 7, 5, 7, 9), "MMMMM", "March3"},  // five M: long name + one digit
      {Utc(2024, 3, 7, 5, 7, 9), "YYY", "24\x01"},    // the third Y stays as its mark
      {Utc(2005, 3, 7, 5, 7, 9), "YY", "05"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kel::DateTime(c.when).Format(c.pattern), c.text) << c.pattern;
}

TEST(DateTime, ZoneOffsets) {
  struct Case {
    const char* zone;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"EST", -18000}, {"est", -18000},   {"-0500", -18000}, {"PDT", -25200},
      {"+0100", 3600}, {"-0530", -19800}, {"+01:00", 60},    {"GMT", 0},
      {"Z", 0},        {"", 0},           {"UTC", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(kel::DateTime::ZoneOffset(c.zone), c.offset) << c.zone;
}

TEST(DateTime, ParsesRfc822Dates) {
  ScopedZone zone("UTC");
  struct Case {
    const char* text;
    std::int64_t when;
  };  // -1: invalid
  const Case cases[] = {
      {"Mon, 01 Jan 2024 12:00:00 +0100", 1704106800},
      {"1 jan 2024 12:00 GMT", Utc(2024, 1, 1, 12, 0, 0)},
      {"Saturday, 2 January 99 08:00:00 EST", Utc(1999, 1, 2, 13, 0, 0)},
      {"Tue,  5 Mar 2024 23:30:00 -0200", Utc(2024, 3, 6, 1, 30, 0)},
      {"31 Dec 2200 23:59:59 +0000", Utc(2200, 12, 31, 23, 59, 59)},
      {"1 Jan 1970 00:00:00 +0000", 0},
      {"1 Jan 1900 00:00:00 +0000", -1},  // 1900 is not reduced and exceeds the limit
      {"1 Jan 05 00:00:00 +0000", -1},    // 1905
      {"1 Jan 2201 00:00:00 +0000", -1},
      {"1 Jan 2024 12:00", -1},  // no zone piece
      {"Mon, 1 Jan 2024 12:00", -1},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
      {"Sun Nov  6 08:49:37 1994", -1},
      {"1 Foo 2024 12:00:00 GMT", -1},
      {"1 Jan 2024 1200 GMT", -1},
      {"Funday, 1 Jan 2024 12:00:00 GMT", -1},
      {"", -1},
      // Runs of blanks and commas anywhere, pieces past the zone, and empty clock pieces.
      {",, Mon ,, 01 Jan 2024 12:00:00 +0100 ,,", 1704106800},
      {"1,Jan,2024,12:00:00,-0130", Utc(2024, 1, 1, 13, 30, 0)},
      {"1 Jan 2024 12:00:00 +0000 (UTC) and more", Utc(2024, 1, 1, 12, 0, 0)},
      {"1 Jan 2024 12::30 +0000", Utc(2024, 1, 1, 12, 30, 0)},
      {"1 Jan 2024 :12:30:45:99 +0000", Utc(2024, 1, 1, 12, 30, 45)},
      {"1 Jan 2024 12: +0000", -1},
      {" , , ", -1},
  };
  for (const auto& c : cases) {
    const kel::DateTime d{std::string(c.text)};
    EXPECT_EQ(d.IsValid(), c.when >= 0) << c.text;
    EXPECT_EQ(kel::DateTime::ParseSeconds(c.text),
              c.when >= 0 ? std::optional<std::int64_t>(c.when) : std::nullopt)
        << c.text;
    if (c.when >= 0) {
      EXPECT_EQ(d.ToTime(), c.when) << c.text;
      EXPECT_EQ(d.Zone(), 0) << c.text;
    } else {
      EXPECT_EQ(d.Year(), 1900) << c.text;  // all fields 0
      EXPECT_EQ(d.Day(), 0) << c.text;
    }
  }
  EXPECT_EQ(kel::DateTime(std::int64_t{1704106800}).ToRFC1123(), "Mon, 1 Jan 2024 11:00:00 GMT");
}

// The parser counts the seconds of its fields itself: they are what timegm makes of the same
// fields, out-of-range days, hours, minutes and seconds carried on, across leap years, century
// years and the limits of the years it takes.
TEST(DateTime, ParsedFieldsCountAsTimegmCountsThem) {
  ScopedZone zone("UTC");
  const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int years[] = {1970, 1971, 1972, 1999, 2000, 2001, 2024, 2100, 2199, 2200, 71, 99};
  const int days[] = {1, 0, 28, 29, 30, 31, 32, 255};
  const int clocks[] = {0, 59, 60, 61, 23, 24, 99999, -1, -3600, 2147483647, -2147483647};
  std::size_t checked = 0;
  for (const int year : years) {
    for (int month = 0; month < 12; ++month) {
      for (const int day : days) {
        for (const int clock : clocks) {
          const std::string text = "Mon, " + std::to_string(day) + " " + months[month] + " " +
                                   std::to_string(year) + " " + std::to_string(clock) + ":" +
                                   std::to_string(clock % 61) + ":" + std::to_string(-clock) +
                                   " +0000";
          std::tm tm{};
          tm.tm_year = year > 1900 ? year - 1900 : year;
          tm.tm_mon = month;
          tm.tm_mday = day;
          tm.tm_hour = clock;
          tm.tm_min = clock % 61;
          tm.tm_sec = -clock;
          const std::int64_t expected = ::timegm(&tm);
          const std::optional<std::int64_t> parsed = kel::DateTime::ParseSeconds(text);
          // Dates before 1970 are refused; the rest are the seconds timegm counts.
          if (expected >= 2 * 24 * 60 * 60) {
            ASSERT_EQ(parsed, expected) << text;
            ++checked;
          } else if (expected < 0) {
            ASSERT_EQ(parsed, std::nullopt) << text;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 5000u);
}

// The usual "Mon, 9 Jan 2024 12:00:00 +0100" shape is read at fixed places; a blank in front
// sends the same text through the general walk over its pieces, which must read it alike, for
// the shape, its near misses and its bad values.
TEST(DateTime, FixedPlaceDatesReadAsTheGeneralWalkReadsThem) {
  ScopedZone zone("UTC");
  struct Case {
    const char* text;
    std::int64_t when;  // -1: invalid
  };
  const Case cases[] = {
      {"Mon, 9 Jan 2024 12:00:00 +0100", Utc(2024, 1, 9, 11, 0, 0)},
      {"Mon, 09 Jan 2024 12:00:00 +0100", Utc(2024, 1, 9, 11, 0, 0)},
      {"Tue, 31 Dec 2024 23:59:59 -0130", Utc(2025, 1, 1, 1, 29, 59)},
      {"sUN, 1 fEB 2024 00:00:00 -0000", Utc(2024, 2, 1, 0, 0, 0)},
      {"Wed, 29 Feb 2024 24:60:60 +9999", Utc(2024, 3, 1, 1, 1, 0) - (99 * 60 + 99) * 60},
      {"Fri, 0 Mar 2024 99:99:99 +0000", Utc(2024, 2, 29, 99, 99, 99)},
      {"Sat, 99 May 2024 00:00:00 +0000", Utc(2024, 5, 99, 0, 0, 0)},
      {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
      {"Thu, 1 Jan 1970 00:00:00 -0100", 3600},
      {"Wed, 31 Dec 1969 23:00:00 +0000", -1},
      {"Sun, 1 Jun 0099 00:00:00 +0000", Utc(1999, 6, 1, 0, 0, 0)},
      {"Sun, 1 Jun 1900 00:00:00 +0000", -1},
      {"Sun, 1 Jun 2200 00:00:00 +0000", Utc(2200, 6, 1, 0, 0, 0)},
      {"Sun, 1 Jun 2201 00:00:00 +0000", -1},
      {"Mon, 9 Jan 2024 12:00:00 +0100 (CET)", Utc(2024, 1, 9, 11, 0, 0)},
      {"Mon, 9 Jan 2024 12:00:00 +0100,x", Utc(2024, 1, 9, 11, 0, 0)},
      {"Mon, 9 Jan 2024 12:00:00 +01000", Utc(2024, 1, 9, 2, 0, 0)},
      {"Mon, 9 Jan 2024 12:00:00 +0100x", Utc(2024, 1, 9, 11, 0, 0)},
      {"Mon, 9 Jan 2024 12:00:00 EST  ", Utc(2024, 1, 9, 17, 0, 0)},
      {"Mon, 9 Jan 2024 12:00:00 0100", Utc(2024, 1, 9, 12, 0, 0)},
      {"Mon, 9 Jan 2024 12.00:00 +0100", Utc(2024, 1, 9, 11, 0, 0)},
      {"Mon, 9 Jan 2024 12:00 00 +0100", Utc(2024, 1, 9, 12, 0, 0)},
      {"Mon, 9 Jan 24 12:00:00 +0100 x", -1},
      {"Mon, 9 Jan 2024 1a:00:00 +0100", Utc(2024, 1, 9, 0, 0, 0)},
      {"Mon, 1a Jan 2024 12:00:00 +0100", Utc(2024, 1, 1, 11, 0, 0)},
      {"Mon, a Jan 2024 12:00:00 +0100", Utc(2024, 1, 0, 11, 0, 0)},
      {"Mon, 9 Jam 2024 12:00:00 +0100", -1},
      {"Mon, 9 January 2024 12:00:00 +0100", Utc(2024, 1, 9, 11, 0, 0)},
      {"Mun, 9 Jan 2024 12:00:00 +0100", -1},
      {"M0n, 9 Jan 2024 12:00:00 +0100", -1},
      {"Mon; 9 Jan 2024 12:00:00 +0100", -1},
      {"Mon,9 Jan 2024 12:00:00 +0100 ", Utc(2024, 1, 9, 11, 0, 0)},
      {"Mon, 9 Jan 2024 12:00:00 +\xff"
       "100",
       Utc(2024, 1, 9, 12, 0, 0)},
      {"Mon, \xb9 Jan 2024 12:00:00 +0100", Utc(2024, 1, 0, 11, 0, 0)},
      {"Mon, 9 Jan 2024 12:00:00 +01", Utc(2024, 1, 9, 11, 59, 0)},
  };
  for (const auto& c : cases) {
    const std::optional<std::int64_t> expected =
        c.when >= 0 ? std::optional<std::int64_t>(c.when) : std::nullopt;
    EXPECT_EQ(kel::DateTime::ParseSeconds(c.text), expected) << c.text;
    EXPECT_EQ(kel::DateTime::ParseSeconds(std::string(" ") + c.text), expected) << c.text;
  }
}

TEST(DateTime, ParseIgnoresLocalDaylightSavingGap) {
  // 02:30 does not exist on that night in Berlin; the text is still read as the UTC time it names.
  ScopedZone zone("Europe/Berlin");
  const kel::DateTime d{std::string("Sun, 31 Mar 2024 02:30:00 +0000")};
  ASSERT_TRUE(d.IsValid());
  EXPECT_EQ(d.ToTime(), Utc(2024, 3, 31, 2, 30, 0));
  EXPECT_EQ(d.Hour(), 2);
}

TEST(DateTime, SetZoneKeepsTheMoment) {
  kel::DateTime d(Utc(2024, 1, 1, 23, 30, 0));
  const std::int64_t moment = d.ToTime();
  d.SetZone(3600);
  EXPECT_EQ(d.Format("YYYY-MM-DD hh:mm"), "2024-01-02 00:30");
  EXPECT_EQ(d.Zone(), 3600);
  EXPECT_EQ(d.ToTime(), moment);
  EXPECT_EQ(d.WeekDay(), 2);
  EXPECT_EQ(d.DayOfYear(), 1);
}

TEST(DateTime, CalendarRecordIsNormalised) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 32;  // carried into February
  tm.tm_hour = 25;
  const kel::DateTime d(tm, -18000);
  EXPECT_EQ(d.Format("YYYY-MM-DD hh"), "2024-02-02 01");
  EXPECT_EQ(d.WeekDay(), 5);
  EXPECT_EQ(d.DayOfYear(), 32);
  EXPECT_EQ(d.ToTime(), Utc(2024, 2, 2, 6, 0, 0));
}

TEST(DateTime, LocalTimeCarriesTheOffsetOfThatMoment) {
  // Whatever the date, daylight saving time is in force in one of these two zones, so a
  // standard offset where the summer one belongs would show as an hour's difference.
  struct Case {
    const char* name;
    std::int64_t standard;
  };
  for (const Case& c : {Case{"America/New_York", -18000}, Case{"Australia/Sydney", 36000}}) {
    ScopedZone zone(c.name);
    const kel::DateTime utc = kel::DateTime::Now(false);
    const kel::DateTime local = kel::DateTime::Now(true);
    EXPECT_EQ(utc.Zone(), 0);
    EXPECT_NEAR(static_cast<double>(local.ToTime()), static_cast<double>(utc.ToTime()), 5.0)
        << c.name;
    EXPECT_EQ(local.Zone(), kel::DateTime::LocalZoneOffset()) << c.name;
    EXPECT_EQ(local.Zone(), c.standard + (local.Tm().tm_isdst > 0 ? 3600 : 0)) << c.name;
  }
}

TEST(DateTime, NameLookups) {
  EXPECT_EQ(kel::DateTime::DayIndex("SUNDAY"), 0);
  EXPECT_EQ(kel::DateTime::DayIndex("sat"), 6);
  EXPECT_EQ(kel::DateTime::DayIndex("Sonntag"), 255);
  EXPECT_EQ(kel::DateTime::MonthIndex("december"), 11);
  EXPECT_EQ(kel::DateTime::MonthIndex("MAY"), 4);
  EXPECT_EQ(kel::DateTime::MonthName(23), "December");
  EXPECT_EQ(kel::DateTime::MonthName(24), "");
  EXPECT_EQ(kel::DateTime::DayName(14), "");
  EXPECT_EQ(kel::DateTime::ZeroPad(7, 3), "007");
  EXPECT_EQ(kel::DateTime::ZeroPad(12345, 2), "12345");
}

}  // namespace
