#pragma once
// Wall time, monotonic time and sleeping. Anything that stamps or waits goes through a Clock,
// so tests run on a fake clock and never sleep.

#include <chrono>

#include "absl/time/time.h"

namespace orderloader {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  virtual void Sleep(absl::Duration d) = 0;
  // Sleeps for d, or returns within about kStepCheck once the wall clock was stepped (see
  // SleepInSlices), for a wait that is meant in wall time: a schedule's. The default sleeps for
  // d: a fake clock steps only when its test says, and the test sees to the rest.
  virtual void SleepWatchingWallClock(absl::Duration d) { Sleep(d); }
};

// How often a sleep watching the wall clock looks at it, and by how much more than the monotonic
// clock the wall clock must have moved to count as stepped (by an administrator or a time
// service) rather than late: a wake-up moves both alike.
inline constexpr absl::Duration kStepCheck = absl::Seconds(1);
inline constexpr absl::Duration kStepTolerance = absl::Seconds(1);

// Whether the wall clock was stepped between two readings of both clocks; *step is by how much
// (negative: back).
bool WallClockStepped(absl::Time wallThen, std::chrono::steady_clock::time_point monoThen,
                      absl::Time wallNow, std::chrono::steady_clock::time_point monoNow,
                      absl::Duration* step);

// Sleeps on clock for d in slices of at most kStepCheck, and returns after the first slice that
// finds the wall clock stepped: a sleep on the monotonic clock alone would sleep through it.
void SleepInSlices(Clock& clock, absl::Duration d);

Clock& RealClock();  // a function-local static; only main() asks for it

// The host's zone as every Linux program reads it: TZ when set, else /etc/localtime.
absl::TimeZone LocalZone();

// 1 January of year 1, 00:00:00 UTC: the time that means "not set".
inline constexpr absl::Time kZeroTime = absl::FromUnixSeconds(-62135596800);
inline absl::Time ZeroTime() { return kZeroTime; }
inline bool IsZeroTime(absl::Time t) { return t == kZeroTime; }

}  // namespace orderloader
