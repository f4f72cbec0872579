#pragma once
// Cron expressions: parsing them, with the error texts operators see at start-up, and finding
// the next activation in a time zone. Pure values; safe to share between threads once parsed.

#include <cstdint>
#include <string_view>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/error.h"

namespace orderloader::cron {

class Schedule {
 public:
  Schedule() = default;  // never fires

  // The first whole second strictly after `after` that matches, searched up to five years
  // ahead; absl::InfiniteFuture() when there is none (30 February, or nothing parsed).
  //
  // Daylight saving: a wall-clock time that a zone skips does not fire that day (a job at 02:30
  // does not run on the day 02:00 jumps to 03:00), and a wall-clock time that a zone repeats
  // fires once, at its first occurrence. Jobs therefore never run twice for one local time; the
  // price is that a job due every few minutes pauses during the repeated hour's second pass.
  //
  // For `@every`, the interval is added to `after` cut down to its whole second; the scheduler
  // passes its start and then each activation.
  absl::Time Next(absl::Time after) const;

 private:
  friend Error Parse(std::string_view expr, absl::TimeZone zone, Schedule* schedule);

  // The first wall-clock second at or after `from`, up to the end of `lastYear`, whose fields
  // match; false when there is none.
  bool nextWallTime(absl::CivilSecond from, absl::civil_year_t lastYear,
                    absl::CivilSecond* match) const;
  bool dayMatches(absl::CivilDay day) const;

  absl::TimeZone zone_;
  absl::Duration every_ = absl::ZeroDuration();  // non-zero for `@every`; the fields are unused
  // Bit v set: value v matches.
  uint64_t seconds_ = 0;
  uint64_t minutes_ = 0;
  uint64_t hours_ = 0;
  uint64_t daysOfMonth_ = 0;
  uint64_t months_ = 0;
  uint64_t daysOfWeek_ = 0;  // 0 is Sunday
  // Written with `*` or `?`: such a day field narrows the other one instead of widening it.
  bool domStar_ = false;
  bool dowStar_ = false;
};

// Parses five or six blank-separated fields (second minute hour day-of-month month
// [day-of-week]) or a descriptor (`@daily`, `@every 1h30m`, ...), to be evaluated in `zone`.
// On failure *schedule is left alone and the error is the text operators read, such as
// "Expected 5 to 6 fields, found 4: 0 0 * *".
Error Parse(std::string_view expr, absl::TimeZone zone, Schedule* schedule);

}  // namespace orderloader::cron
