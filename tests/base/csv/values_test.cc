/*
 * Runs tables of input texts through ParseInt, ParseDateTime and ParseDate and compares each
 * result with a wanted value. None of the three reports an error separately: refused text comes
 * back as 0 or kZeroTime, so the tables pin down which texts are refused as well as what good ones
 * yield. The utc helper builds the wanted times, and every row runs under a trace of its input, so
 * a failure names the text that caused it.
 */
#include "base/csv/values.h"

#include <cstdint>
#include <limits>
#include <string>

#include "absl/time/civil_time.h"
#include "base/clock.h"
#include "gtest/gtest.h"

namespace orderloader::csv {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The whole text has to be an optional sign followed by ASCII digits, and that shape decides
// before size does: twenty nines clamp to kMax, but the same digits with an x behind them give 0.
// A result of 0 therefore stands for "0", "-0" and refused text alike, and kMax may be exact or
// clamped.
TEST(ParseIntTest, SignAndDigitsOnly) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // Size is judged by value, not by length: the row ending in 42 has more digits than the 19 of
  // kMax and still gives 42.
  constexpr Case kCases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},   // one past the top clamps
      {"-9223372036854775809", kMin},  // one past the bottom clamps
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", kMin},
      {"00000000000000000000000000042", 42},  // leading zeros are no overflow
      {"99999999999999999999x", 0},           // too big, but not an integer at all
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"12.5", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1,200", 0},
      {"12kg", 0},
      {"+-1", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"\xd9\xa3", 0},  // a non-ASCII digit
  };
  for (const Case& c : kCases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every bad row.
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseInt(c.in), c.want);
  }
}

// CivilSecond normalizes fields that are out of range, turning 31 April into 1 May, so a wanted
// time must be given as a real date; a mistyped one would pass through here unnoticed.
absl::Time utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  return absl::FromCivil(absl::CivilSecond(y, m, d, hh, mm, ss), absl::UTCTimeZone());
}

// Day, month, minute and second need two digits and the year four, while the hour may have one. A
// fraction may follow a point or a comma and is read as decimal places: ",25" is 250 ms. Digits
// past the ninth are dropped, not rounded or refused.
TEST(ParseDateTimeTest, LayoutAndCalendar) {
  struct Case {
    std::string_view in;
    absl::Time want;
  };
  // The row for 01-01-0001 00:00:00 is a valid date that equals kZeroTime, so this one good input
  // cannot be told from a refusal.
  const Case kCases[] = {
      {"07-03-2024 13:45:09", utc(2024, 3, 7, 13, 45, 9)},
      {"07-03-2024 00:00:00", utc(2024, 3, 7)},
      {"31-12-1999 23:59:59", utc(1999, 12, 31, 23, 59, 59)},
      {"07-03-2024 9:05:00", utc(2024, 3, 7, 9, 5)},  // one-digit hour
      {"07-03-2024 09:05:00", utc(2024, 3, 7, 9, 5)},
      {"07-03-2024 13:45:09.5", utc(2024, 3, 7, 13, 45, 9) + absl::Milliseconds(500)},
      {"07-03-2024 13:45:09,25", utc(2024, 3, 7, 13, 45, 9) + absl::Milliseconds(250)},
      {"07-03-2024 13:45:09.123456789", utc(2024, 3, 7, 13, 45, 9) + absl::Nanoseconds(123456789)},
      {"07-03-2024 13:45:09.1234567891", utc(2024, 3, 7, 13, 45, 9) + absl::Nanoseconds(123456789)},
      {"29-02-2024 10:00:00", utc(2024, 2, 29, 10)},  // leap year
      {"29-02-2000 10:00:00", utc(2000, 2, 29, 10)},  // divisible by 400
      {"01-01-1970 00:00:00", absl::UnixEpoch()},
      {"01-01-0001 00:00:00", kZeroTime},
      {"28-02-1900 12:00:00", utc(1900, 2, 28, 12)},
      // Anything else is the zero time.
      {"29-02-2023 10:00:00", kZeroTime},  // not a leap year
      {"29-02-1900 10:00:00", kZeroTime},  // century, not a leap year
      {"31-04-2023 10:00:00", kZeroTime},
      {"00-04-2023 10:00:00", kZeroTime},
      {"01-13-2023 10:00:00", kZeroTime},
      {"01-00-2023 10:00:00", kZeroTime},
      {"01-01-2023 24:00:00", kZeroTime},
      {"01-01-2023 10:60:00", kZeroTime},
      {"01-01-2023 10:00:60", kZeroTime},
      {"07-03-2024", kZeroTime},            // no time
      {"07-03-2024 13:45", kZeroTime},      // no seconds
      {"07-03-2024 13:45:09 ", kZeroTime},  // trailing blank
      {"07-03-2024 13:45:09Z", kZeroTime},
      {"07-03-2024 13:45:09.", kZeroTime},  // point without digits
      {"07-03-2024 13:45:09.5x", kZeroTime},
      {"07-03-2024  13:45:09", kZeroTime},  // two blanks
      {"07-03-2024T13:45:09", kZeroTime},
      {"7-03-2024 13:45:09", kZeroTime},  // one-digit day
      {"07-3-2024 13:45:09", kZeroTime},  // one-digit month
      {"07-03-24 13:45:09", kZeroTime},
      {"07-03-2024 13:5:09", kZeroTime},  // one-digit minute
      {"07-03-2024 13:45:9", kZeroTime},  // one-digit second
      {"07-03-2024 123:45:09", kZeroTime},
      {"07/03/2024 13:45:09", kZeroTime},
      {"2024-03-07 13:45:09", kZeroTime},
      {"07-03-+024 13:45:09", kZeroTime},
      {" 07-03-2024 13:45:09", kZeroTime},
      {"", kZeroTime},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseDateTime(c.in), c.want);
  }
}

// Text with a time behind the date is refused whole, not cut down to its date part.
TEST(ParseDateTest, LayoutAndCalendar) {
  struct Case {
    std::string_view in;
    absl::Time want;
  };
  // The year 0000 row gives a time earlier than kZeroTime, so a refusal has to be recognised by
  // equality with kZeroTime, not by an ordering test.
  const Case kCases[] = {
      {"07-03-2024", utc(2024, 3, 7)},  // midnight UTC
      {"29-02-2024", utc(2024, 2, 29)},   {"31-12-9999", utc(9999, 12, 31)},
      {"01-03-0000", utc(0, 3, 1)},  // the calendar runs on before year 1
      {"31-04-2023", kZeroTime},          {"29-02-2023", kZeroTime},
      {"32-01-2023", kZeroTime},          {"01-13-2023", kZeroTime},
      {"07-03-2024 00:00:00", kZeroTime},  // anything after the date
      {"07-03-2024 ", kZeroTime},         {"7-3-2024", kZeroTime},
      {"07-03-202", kZeroTime},           {"07-03-20245", kZeroTime},
      {"07.03.2024", kZeroTime},          {"", kZeroTime},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseDate(c.in), c.want);
  }
}

}  // namespace
}  // namespace orderloader::csv
