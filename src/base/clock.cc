/*
 * Supplies the real clock, one instance shared by all callers, and the host's time zone.
 */
#include "base/clock.h"

#include <thread>

#include "absl/time/clock.h"

namespace orderloader {
namespace {

class SystemClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
  // Setting the wall clock does not move this one, so differences are true elapsed times.
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(absl::Duration d) override { absl::SleepFor(d); }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

absl::TimeZone LocalZone() { return absl::LocalTimeZone(); }

}  // namespace orderloader
