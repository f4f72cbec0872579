#pragma once
// A FakeClock for tests of a whole program's Run: the thread that made it (the test's, which
// calls Run) sleeps as on a FakeClock, while every other thread (the scheduler's loop) gets
// `freeSleeps` such sleeps and is then held in its next one until Release. Released sleeps
// return without moving time on, so a scheduler being stopped fires nothing more. A test thus
// lets the scheduler reach exactly the firings it wants, at times it knows, and no others.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "absl/time/time.h"
#include "fakes/fake_clock.h"

namespace orderloader::testsupport {

class HeldClock final : public fakes::FakeClock {
 public:
  HeldClock(absl::Time now, int freeSleeps) : FakeClock(now), freeSleeps_(freeSleeps) {}

  void Sleep(absl::Duration d) override {
    if (std::this_thread::get_id() != owner_) {
      std::unique_lock<std::mutex> lock(mu_);
      if (freeSleeps_ == 0) {
        held_.wait(lock, [&] { return released_; });
        return;
      }
      --freeSleeps_;
    }
    FakeClock::Sleep(d);
  }

  // Sets how many more sleeps of other threads pass before they are held.
  void HoldAfter(int freeSleeps) {
    std::lock_guard<std::mutex> lock(mu_);
    freeSleeps_ = freeSleeps;
  }

  // Lets every held sleep, and every later one of another thread, return at once.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    held_.notify_all();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable held_;
  int freeSleeps_;
  bool released_ = false;
};

}  // namespace orderloader::testsupport
