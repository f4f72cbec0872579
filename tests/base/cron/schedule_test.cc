#include "base/cron/schedule.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/clock.h"
#include "gtest/gtest.h"

namespace orderloader::cron {
namespace {

constexpr char kLayout[] = "%Y-%m-%d %H:%M:%E*S %Ez";

absl::Time at(const char* text) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(kLayout, text, &t, &err)) << text << ": " << err;
  return t;
}

absl::TimeZone zone(const char* name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

TEST(ScheduleTest, NextActivation) {
  struct Case {
    const char* expr;
    const char* zone;
    const char* after;
    const char* want;  // nullptr: never fires
  };
  // 2024-03-07 is a Thursday.
  const Case kCases[] = {
      // Strictly after, on whole seconds.
      {"* * * * * *", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-07 10:00:01 +00:00"},
      {"* * * * * *", "UTC", "2024-03-07 10:00:00.5 +00:00", "2024-03-07 10:00:01 +00:00"},
      {"30 * * * * *", "UTC", "2024-03-07 10:00:30 +00:00", "2024-03-07 10:01:30 +00:00"},
      {"0 0 12 * * *", "UTC", "2024-03-07 12:00:00 +00:00", "2024-03-08 12:00:00 +00:00"},
      // Five fields are second to month; the day of week is then any day.
      {"0 */15 * * *", "UTC", "2024-03-07 10:07:00 +00:00", "2024-03-07 10:15:00 +00:00"},
      {"0 */15 * * *", "UTC", "2024-03-07 10:45:00 +00:00", "2024-03-07 11:00:00 +00:00"},
      {"0 0 0 1 *", "UTC", "2024-03-07 10:00:00 +00:00", "2024-04-01 00:00:00 +00:00"},
      // Steps over the whole range, from a single value to the maximum, and over a range.
      {"*/20 * * * * *", "UTC", "2024-03-07 10:00:41 +00:00", "2024-03-07 10:01:00 +00:00"},
      {"5/20 * * * * *", "UTC", "2024-03-07 10:00:26 +00:00", "2024-03-07 10:00:45 +00:00"},
      {"5/20 * * * * *", "UTC", "2024-03-07 10:00:45 +00:00", "2024-03-07 10:01:05 +00:00"},
      {"10-30/10 * * * * *", "UTC", "2024-03-07 10:00:30 +00:00", "2024-03-07 10:01:10 +00:00"},
      // A step larger than the field, up to the largest integer, keeps just the start.
      {"59/9223372036854775807 * * * * *", "UTC", "2024-03-07 10:00:00 +00:00",
       "2024-03-07 10:00:59 +00:00"},
      {"0 0 3-4/100 * * *", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-08 03:00:00 +00:00"},
      {"0 0 8,12,18 * * *", "UTC", "2024-03-07 12:30:00 +00:00", "2024-03-07 18:00:00 +00:00"},
      {"0 0 9-17 * * mon-fri", "UTC", "2024-03-08 17:00:00 +00:00", "2024-03-11 09:00:00 +00:00"},
      // Names in any letter case.
      {"0 0 0 1 JAN,Jul *", "UTC", "2024-03-07 10:00:00 +00:00", "2024-07-01 00:00:00 +00:00"},
      {"0 0 0 * * SuN", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-10 00:00:00 +00:00"},
      // Day rule: two restricted day fields fire on either; the 13th or a Friday.
      {"0 0 0 13 * fri", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-08 00:00:00 +00:00"},
      {"0 0 0 13 * fri", "UTC", "2024-03-08 00:00:00 +00:00", "2024-03-13 00:00:00 +00:00"},
      // ... but a day field written with * or ?, even with a step, narrows the other: an odd
      // day that is a Monday, a 15th that is a Sunday, Wednesday or Saturday.
      {"0 0 0 */2 * mon", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-11 00:00:00 +00:00"},
      {"0 0 0 ? * 1", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-11 00:00:00 +00:00"},
      {"0 0 0 15 * */3", "UTC", "2024-03-07 10:00:00 +00:00", "2024-05-15 00:00:00 +00:00"},
      // Month ends, leap days, the turn of the year.
      {"0 0 0 31 * *", "UTC", "2024-03-31 00:00:00 +00:00", "2024-05-31 00:00:00 +00:00"},
      {"0 0 0 29 2 *", "UTC", "2024-03-01 00:00:00 +00:00", "2028-02-29 00:00:00 +00:00"},
      {"0 0 0 1 1 *", "UTC", "2024-12-31 23:59:59 +00:00", "2025-01-01 00:00:00 +00:00"},
      // Dates that never come are accepted and never fire; nor does one past five years
      // (2100 is no leap year).
      {"0 0 0 30 2 *", "UTC", "2024-03-07 10:00:00 +00:00", nullptr},
      {"0 0 0 31 4,6,9,11 *", "UTC", "2024-03-07 10:00:00 +00:00", nullptr},
      {"0 0 0 29 2 *", "UTC", "2097-03-01 00:00:00 +00:00", nullptr},
      // Descriptors.
      {"@yearly", "UTC", "2024-03-07 10:00:00 +00:00", "2025-01-01 00:00:00 +00:00"},
      {"@annually", "UTC", "2024-03-07 10:00:00 +00:00", "2025-01-01 00:00:00 +00:00"},
      {"@monthly", "UTC", "2024-03-07 10:00:00 +00:00", "2024-04-01 00:00:00 +00:00"},
      {"@weekly", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-10 00:00:00 +00:00"},
      {"@daily", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-08 00:00:00 +00:00"},
      {"@midnight", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-08 00:00:00 +00:00"},
      {"@hourly", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-07 11:00:00 +00:00"},
      // @every: whole seconds, at least one, from the given time's whole second.
      {"@every 1h30m", "UTC", "2024-03-07 10:00:00.7 +00:00", "2024-03-07 11:30:00 +00:00"},
      {"@every 90s", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-07 10:01:30 +00:00"},
      {"@every 2.9s", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-07 10:00:02 +00:00"},
      {"@every 500ms", "UTC", "2024-03-07 10:00:00.2 +00:00", "2024-03-07 10:00:01 +00:00"},
      {"@every 0", "UTC", "2024-03-07 10:00:00 +00:00", "2024-03-07 10:00:01 +00:00"},
      // Local wall time: the zone decides, not UTC.
      {"0 0 9 * * *", "Europe/Berlin", "2024-03-07 09:00:00 +00:00", "2024-03-08 09:00:00 +01:00"},
      // Spring forward (Berlin skips 02:00-03:00 on 31 March 2024): a skipped time does not
      // fire that day, and the hourly job goes straight to 03:00.
      {"0 30 2 * * *", "Europe/Berlin", "2024-03-30 03:00:00 +01:00", "2024-04-01 02:30:00 +02:00"},
      {"0 0 * * * *", "Europe/Berlin", "2024-03-31 01:30:00 +01:00", "2024-03-31 03:00:00 +02:00"},
      {"@every 1h", "Europe/Berlin", "2024-03-31 01:30:00 +01:00", "2024-03-31 03:30:00 +02:00"},
      {"0 30 2 * * *", "America/New_York", "2024-03-09 12:00:00 -05:00",
       "2024-03-11 02:30:00 -04:00"},
      // Fall back (Berlin repeats 02:00-03:00 on 27 October 2024): a repeated time fires once,
      // in its first pass.
      {"0 30 2 * * *", "Europe/Berlin", "2024-10-27 00:00:00 +02:00", "2024-10-27 02:30:00 +02:00"},
      {"0 30 2 * * *", "Europe/Berlin", "2024-10-27 02:30:00 +02:00", "2024-10-28 02:30:00 +01:00"},
      {"0 */15 * * * *", "Europe/Berlin", "2024-10-27 02:50:00 +02:00",
       "2024-10-27 03:00:00 +01:00"},
      {"0 */15 * * * *", "Europe/Berlin", "2024-10-27 02:10:00 +01:00",
       "2024-10-27 03:00:00 +01:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.expr) + " after " + c.after + " in " + c.zone);
    absl::TimeZone tz = zone(c.zone);
    Schedule schedule;
    Error err = Parse(c.expr, tz, &schedule);
    ASSERT_TRUE(err.ok()) << err.message();
    absl::Time got = schedule.Next(at(c.after));
    absl::Time want = c.want == nullptr ? absl::InfiniteFuture() : at(c.want);
    EXPECT_EQ(got, want) << "got " << absl::FormatTime(kLayout, got, tz);
  }
}

// The host's zone comes from TZ when it is set, as for every other program: schedules and log
// stamps then follow its daylight-saving changes (file-name stamps: the ingest tests).
TEST(ScheduleTest, LocalZoneFollowsTz) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved == nullptr ? "" : saved;
  ASSERT_EQ(setenv("TZ", "Europe/Berlin", 1), 0);
  Schedule schedule;
  Error err = Parse("0 30 2 * * *", LocalZone(), &schedule);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(schedule.Next(at("2024-03-30 03:00:00 +01:00")), at("2024-04-01 02:30:00 +02:00"));
  if (saved == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", before.c_str(), 1);
  }
}

TEST(ScheduleTest, DefaultNeverFires) {
  EXPECT_EQ(Schedule().Next(at("2024-03-07 10:00:00 +00:00")), absl::InfiniteFuture());
}

TEST(ScheduleTest, RejectsWithOperatorText) {
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case kCases[] = {
      {"", "Empty spec string"},
      {"* * * *", "Expected 5 to 6 fields, found 4: * * * *"},
      {"0 0 0 1 1 * 2024", "Expected 5 to 6 fields, found 7: 0 0 0 1 1 * 2024"},
      {"   ", "Expected 5 to 6 fields, found 0:    "},
      {" @daily", "Expected 5 to 6 fields, found 1:  @daily"},
      {"1-2-3 * * * * *", "Too many hyphens: 1-2-3"},
      {"*/2/3 * * * * *", "Too many slashes: */2/3"},
      {"x * * * * *", "Failed to parse int from x: parsing \"x\": invalid syntax"},
      {"0 0 0 1 jan-foo *", "Failed to parse int from foo: parsing \"foo\": invalid syntax"},
      {"0 0 jan * * *", "Failed to parse int from jan: parsing \"jan\": invalid syntax"},
      {"0 0 0 * * 1,,3", "Failed to parse int from : parsing \"\": invalid syntax"},
      {"*-5 * * * * *", "Failed to parse int from *: parsing \"*\": invalid syntax"},
      {"99999999999999999999 * * * * *",
       "Failed to parse int from 99999999999999999999: parsing \"99999999999999999999\": value "
       "out of range"},
      {"*/-5 * * * * *", "Negative number (-5) not allowed: -5"},
      {"0 0 0 0 * *", "Beginning of range (0) below minimum (1): 0"},
      {"0 0 0 1 0-13 *", "Beginning of range (0) below minimum (1): 0-13"},
      {"60 * * * * *", "End of range (60) above maximum (59): 60"},
      {"0 0 0 * * 7", "End of range (7) above maximum (6): 7"},
      {"0 0 24 * * *", "End of range (24) above maximum (23): 24"},
      {"0 0 20-10 * * *", "Beginning of range (20) beyond end of range (10): 20-10"},
      {"*/0 * * * * *", "Step of range should be a positive number: */0"},
      {"5/0 * * * * *", "Step of range should be a positive number: 5/0"},
      {"@every 1x", "Failed to parse duration @every 1x: unknown unit \"x\" in duration \"1x\""},
      {"@every 10", "Failed to parse duration @every 10: missing unit in duration \"10\""},
      {"@every 1h30", "Failed to parse duration @every 1h30: missing unit in duration \"1h30\""},
      {"@every ", "Failed to parse duration @every : invalid duration \"\""},
      {"@every abc", "Failed to parse duration @every abc: invalid duration \"abc\""},
      {"@every 1h 30m",
       "Failed to parse duration @every 1h 30m: unknown unit \"h \" in duration "
       "\"1h 30m\""},
      {"@every 9999999h",
       "Failed to parse duration @every 9999999h: invalid duration \"9999999h\""},
      {"@every", "Unrecognized descriptor: @every"},
      {"@Daily", "Unrecognized descriptor: @Daily"},
      {"@reboot", "Unrecognized descriptor: @reboot"},
      {"@daily 0", "Unrecognized descriptor: @daily 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    Schedule schedule;
    EXPECT_EQ(Parse(c.expr, absl::UTCTimeZone(), &schedule).message(), c.want);
  }
}

}  // namespace
}  // namespace orderloader::cron
