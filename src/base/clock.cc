/*
 * Backs the Clock interface with Abseil's wall time and the standard steady clock, and cuts a long
 * sleep into slices so that a jump of the wall clock can end it early.
 */
#include "base/clock.h"

#include <algorithm>
#include <thread>

#include "absl/time/clock.h"

namespace orderloader {
namespace {

class SystemClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(absl::Duration d) override { absl::SleepFor(d); }
  void SleepWatchingWallClock(absl::Duration d) override { SleepInSlices(*this, d); }
};

}  // namespace

bool WallClockStepped(absl::Time wallThen, std::chrono::steady_clock::time_point monoThen,
                      absl::Time wallNow, std::chrono::steady_clock::time_point monoNow,
                      absl::Duration* step) {
  *step = (wallNow - wallThen) - absl::FromChrono(monoNow - monoThen);
  // Wall time 10 s on and monotonic time 4 s on give a step of 6 s; a difference of exactly 1 s is
  // still tolerated.
  return absl::AbsDuration(*step) > kStepTolerance;
}

void SleepInSlices(Clock& clock, absl::Duration d) {
  const absl::Time wall = clock.Now();
  const auto mono = clock.Monotonic();
  const auto end = mono + absl::ToChronoNanoseconds(d);
  for (auto now = mono; now < end; now = clock.Monotonic()) {
    clock.Sleep(std::min(kStepCheck, absl::FromChrono(end - now)));
    absl::Duration step;
    // Measured from the start, not the last slice, so small steps add up: two of 0.6 s together
    // end the sleep.
    if (WallClockStepped(wall, mono, clock.Now(), clock.Monotonic(), &step)) return;
  }
}

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

absl::TimeZone LocalZone() { return absl::LocalTimeZone(); }

}  // namespace orderloader
