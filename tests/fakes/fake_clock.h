#pragma once
// A Clock for tests: time stands still until a test sets or advances it, and Sleep returns at
// once after moving both clocks on, so "waited five seconds" takes no time. Safe from any thread.

#include <chrono>
#include <mutex>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"

namespace orderloader::fakes {

class FakeClock : public Clock {
 public:
  // 7 March 2024, 10:00:00 UTC: an ordinary working day, far from any zone's clock change.
  FakeClock()
      : FakeClock(absl::FromCivil(absl::CivilSecond(2024, 3, 7, 10, 0, 0), absl::UTCTimeZone())) {}
  explicit FakeClock(absl::Time now) : now_(now) {}

  absl::Time Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard<std::mutex> lock(mu_);
    return monotonic_;
  }
  // Records d and moves both clocks on by it (by nothing when d is negative).
  void Sleep(absl::Duration d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    advanceLocked(d);
  }

  // Sets the wall clock only; the monotonic clock never jumps.
  void SetNow(absl::Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  void SetMonotonic(std::chrono::steady_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    monotonic_ = t;
  }
  // Moves both clocks on by d without recording a sleep.
  void Advance(absl::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    advanceLocked(d);
  }
  std::vector<absl::Duration> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  void advanceLocked(absl::Duration d) {
    if (d <= absl::ZeroDuration()) return;
    now_ += d;
    monotonic_ += absl::ToChronoNanoseconds(d);
  }

  mutable std::mutex mu_;
  absl::Time now_;
  // Well away from the steady clock's epoch, so "an hour ago" is still a valid reading.
  std::chrono::steady_clock::time_point monotonic_ =
      std::chrono::steady_clock::time_point(std::chrono::hours(24 * 365));
  std::vector<absl::Duration> sleeps_;
};

}  // namespace orderloader::fakes
