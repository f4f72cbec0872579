#include "base/cron/scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "fakes/fake_clock.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::cron {
namespace {

using ::testing::ElementsAre;

// Holds the loop in each wait until the test steps it, then moves the fake clock on by what the
// loop asked for, so every activation happens exactly when the test says.
class SteppedWaiter : public Waiter {
 public:
  explicit SteppedWaiter(fakes::FakeClock& clock) : clock_(clock) {}

  void Wait(absl::Duration d) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++waits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return woken_ || consumed_ < granted_; });
    if (woken_) return;
    ++consumed_;
    clock_.Sleep(d + late_);
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    changed_.notify_all();
  }

  // Ends the loop's current wait, `late` after the time it asked for, and returns once the loop
  // waits again: by then it has started every firing that was due.
  void Step(absl::Duration late = absl::ZeroDuration()) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return waits_ == granted_ + 1; });
    late_ = late;
    ++granted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waits_ == granted_ + 1; });
  }

 private:
  fakes::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  int waits_ = 0;     // waits the loop has begun
  int granted_ = 0;   // waits the test has let end
  int consumed_ = 0;  // waits that have ended
  absl::Duration late_;
  bool woken_ = false;
};

// When a job ran, by the fake clock. WaitFor blocks until the firings are in; a firing that
// never comes leaves the test to the runner's time-out.
class Runs {
 public:
  void Add(absl::Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(t);
    changed_.notify_all();
  }
  std::vector<absl::Time> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return times_.size() >= n; });
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<absl::Time> times_;
};

absl::Time utc(int h, int m, int s) {
  return absl::FromCivil(absl::CivilSecond(2024, 3, 7, h, m, s), absl::UTCTimeZone());
}

class SchedulerTest : public ::testing::Test {
 protected:
  fakes::FakeClock clock_{utc(10, 0, 5)};
  SteppedWaiter waiter_{clock_};
  Scheduler scheduler_{clock_, absl::UTCTimeZone(), &waiter_};
};

TEST_F(SchedulerTest, FiresJobsOnTheirActivations) {
  Runs everyTwenty, everyMinute;
  ASSERT_TRUE(scheduler_.Add("*/20 * * * * *", [&] { everyTwenty.Add(clock_.Now()); }).ok());
  ASSERT_TRUE(scheduler_.Add("0 * * * * *", [&] { everyMinute.Add(clock_.Now()); }).ok());
  scheduler_.Start();

  waiter_.Step();
  EXPECT_THAT(everyTwenty.WaitFor(1), ElementsAre(utc(10, 0, 20)));
  waiter_.Step();
  EXPECT_THAT(everyTwenty.WaitFor(2), ElementsAre(utc(10, 0, 20), utc(10, 0, 40)));
  waiter_.Step();
  EXPECT_THAT(everyTwenty.WaitFor(3), ElementsAre(utc(10, 0, 20), utc(10, 0, 40), utc(10, 1, 0)));
  EXPECT_THAT(everyMinute.WaitFor(1), ElementsAre(utc(10, 1, 0)));
  scheduler_.Stop();

  // One wait per activation: the loop slept until each one and no longer.
  EXPECT_THAT(clock_.sleeps(),
              ElementsAre(absl::Seconds(15), absl::Seconds(20), absl::Seconds(20)));
}

TEST_F(SchedulerTest, LongJobDoesNotHoldBackLaterFirings) {
  Runs started;
  std::mutex mu;
  std::condition_variable released;
  bool release = false;
  ASSERT_TRUE(scheduler_
                  .Add("* * * * * *",
                       [&] {
                         started.Add(clock_.Now());
                         std::unique_lock<std::mutex> lock(mu);
                         released.wait(lock, [&] { return release; });
                       })
                  .ok());
  scheduler_.Start();

  waiter_.Step();
  waiter_.Step();
  waiter_.Step();
  // Three firings of one job at work at once: none waited for the one before.
  EXPECT_EQ(started.WaitFor(3).size(), 3u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  released.notify_all();
  scheduler_.Stop();
}

TEST_F(SchedulerTest, EveryCountsFromStartThenFromEachActivation) {
  clock_.SetNow(utc(10, 0, 5) + absl::Milliseconds(400));
  Runs runs;
  ASSERT_TRUE(scheduler_.Add("@every 90s", [&] { runs.Add(clock_.Now()); }).ok());
  scheduler_.Start();

  waiter_.Step();
  runs.WaitFor(1);
  waiter_.Step(absl::Milliseconds(2500));  // the loop wakes late once
  runs.WaitFor(2);
  waiter_.Step();
  std::vector<absl::Time> times = runs.WaitFor(3);
  scheduler_.Stop();

  EXPECT_THAT(times,
              ElementsAre(utc(10, 1, 35), utc(10, 3, 7) + absl::Milliseconds(500), utc(10, 4, 37)));
  // The late wake-up moves the series on rather than bunching firings to catch up.
  EXPECT_THAT(clock_.sleeps(), ElementsAre(absl::Milliseconds(89600), absl::Seconds(92.5),
                                           absl::Milliseconds(89500)));
}

TEST_F(SchedulerTest, RejectedExpressionRegistersNothing) {
  bool ran = false;
  Error err = scheduler_.Add("* * *", [&] { ran = true; });
  EXPECT_EQ(err.message(), "Expected 5 to 6 fields, found 3: * * *");
  scheduler_.Start();
  waiter_.Step();
  scheduler_.Stop();
  EXPECT_FALSE(ran);
  EXPECT_THAT(clock_.sleeps(), ElementsAre(absl::Hours(1)));  // nothing due, an idle hour
}

// The first copy of this job after `armed` is set fails: the one fault a firing task meets
// before the body runs.
struct FailsWhenCopied {
  std::atomic<bool>* armed;
  Runs* runs;
  fakes::FakeClock* clock;
  FailsWhenCopied(std::atomic<bool>* a, Runs* r, fakes::FakeClock* c)
      : armed(a), runs(r), clock(c) {}
  FailsWhenCopied(const FailsWhenCopied& o) : armed(o.armed), runs(o.runs), clock(o.clock) {
    if (armed->exchange(false)) throw std::runtime_error("job cannot be copied");
  }
  void operator()() const { runs->Add(clock->Now()); }
};

TEST_F(SchedulerTest, FaultInFiringIsLoggedAndSchedulingGoesOn) {
  fakes::LogCapture log;
  std::atomic<bool> armed{false};
  Runs runs;
  ASSERT_TRUE(scheduler_.Add("* * * * * *", FailsWhenCopied(&armed, &runs, &clock_)).ok());
  armed = true;
  scheduler_.Start();

  waiter_.Step();
  waiter_.Step();
  EXPECT_THAT(runs.WaitFor(1), ElementsAre(utc(10, 0, 7)));  // the next firing runs the job
  scheduler_.Stop();

  EXPECT_THAT(log.lines(),
              ElementsAre("cron: panic running job: job cannot be copied\n(no stack trace)"));
}

// The programs' waiter: a stop (Wake) ends the wait under way and every later one at once, so a
// schedule whose next activation is a year away stops as fast as any other.
TEST(InterruptibleWaiterTest, WakeEndsEveryWaitAtOnce) {
  InterruptibleWaiter waiter;
  waiter.Wake();
  const auto before = std::chrono::steady_clock::now();
  waiter.Wait(absl::Hours(24 * 365));
  waiter.Wait(absl::Hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(1));

  // A scheduler on it stops although nothing is due for a year.
  fakes::FakeClock clock;
  InterruptibleWaiter real;
  {
    Scheduler c(clock, absl::UTCTimeZone(), &real);
    ASSERT_TRUE(c.Add("0 0 0 1 1 *", [] {}).ok());
    c.Start();
  }  // the destructor's Stop returns: the test would hang otherwise
}

}  // namespace
}  // namespace orderloader::cron
