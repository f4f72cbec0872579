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
};

Clock& RealClock();  // a function-local static; only main() asks for it

// The host's zone as every Linux program reads it: TZ when set, else /etc/localtime.
absl::TimeZone LocalZone();

// 1 January of year 1, 00:00:00 UTC: the time that means "not set".
inline constexpr absl::Time kZeroTime = absl::FromUnixSeconds(-62135596800);
inline absl::Time ZeroTime() { return kZeroTime; }
inline bool IsZeroTime(absl::Time t) { return t == kZeroTime; }

}  // namespace orderloader
