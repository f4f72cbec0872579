#pragma once
// The cron scheduler: jobs registered under expressions, fired by a loop in a thread of its own.
// Every firing gets a fresh thread, which runs the job in one more thread and waits for it, so
// the loop never waits for a job and firings of one job may overlap; callers guard their jobs.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/clock.h"
#include "base/cron/schedule.h"
#include "base/error.h"

namespace orderloader::cron {

// How the loop waits for its next activation. The default sleeps on the Clock; tests pass one
// that steps the loop through fake time a wait at a time.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Returns once `d` has passed, or early after Wake.
  virtual void Wait(absl::Duration d) = 0;
  // Ends the current wait, and every later one, at once. Called by Scheduler::Stop.
  virtual void Wake() = 0;
};

// A Waiter on the system's steady time that Wake cuts short: the programs' own, so that a stop
// (a signal) does not wait for the next activation, which may be a year away.
class InterruptibleWaiter final : public Waiter {
 public:
  void Wait(absl::Duration d) override;
  void Wake() override;

 private:
  std::mutex mu_;
  std::condition_variable woken_;
  bool wake_ = false;  // guarded by mu_; stays set: every later wait ends at once too
};

class Scheduler {
 public:
  using Job = std::function<void()>;

  // clock, and waiter when given, must outlive this Scheduler. Expressions are evaluated in
  // `zone`; without a waiter the loop sleeps on `clock`.
  Scheduler(Clock& clock, absl::TimeZone zone, Waiter* waiter = nullptr);
  ~Scheduler();                          // stops a started loop, as Stop does
  Scheduler(const Scheduler&) = delete;  // the loop thread points at this object
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `expr`, before Start. A rejected expression returns its parse error
  // and registers nothing. Jobs due in the same second fire in registration order.
  Error Add(std::string_view expr, Job job);

  // Reads the clock once (an `@every` interval counts from here) and starts the loop thread.
  // Call at most once.
  void Start();

  // For tests: ends the loop and returns once it and every firing have ended. With the default
  // waiter the loop ends only when its current sleep does.
  void Stop();

 private:
  struct Entry {
    Schedule schedule;
    std::shared_ptr<const Job> job;
    absl::Time next;
  };
  struct Firings;  // the count of firings still running, shared with their threads

  void run(absl::Time start);
  void fire(const std::shared_ptr<const Job>& job);

  Clock& clock_;
  absl::TimeZone zone_;
  std::unique_ptr<Waiter> ownWaiter_;  // the Clock sleeper, when no waiter was given
  Waiter& waiter_;
  std::vector<Entry> entries_;  // written before Start, then only by the loop thread
  std::shared_ptr<Firings> firings_;
  std::atomic<bool> stopping_{false};
  std::thread loop_;
};

}  // namespace orderloader::cron
