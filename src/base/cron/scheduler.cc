#include "base/cron/scheduler.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/log.h"
#include "base/strings.h"

namespace orderloader::cron {
namespace {

// With nothing ever due the loop still wakes now and then, so a stop is noticed.
constexpr absl::Duration kIdleWait = absl::Hours(1);

class ClockWaiter final : public Waiter {
 public:
  explicit ClockWaiter(Clock& clock) : clock_(clock) {}
  void Wait(absl::Duration d) override { clock_.Sleep(d); }
  void Wake() override {}  // a Clock sleep cannot be cut short

 private:
  Clock& clock_;
};

void logPanic(std::string_view fault) {
  // A C++ exception carries no trace of where it was thrown; the catch site's would mislead.
  LogErrorLines(absl::StrFormat("cron: panic running job: %s\n%s", EscapeControls(fault),
                                "(no stack trace)"));
}

}  // namespace

void InterruptibleWaiter::Wait(absl::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  woken_.wait_for(lock, absl::ToChronoNanoseconds(d), [this] { return wake_; });
}

void InterruptibleWaiter::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = true;
  }
  woken_.notify_all();
}

struct Scheduler::Firings {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

Scheduler::Scheduler(Clock& clock, absl::TimeZone zone, Waiter* waiter)
    : clock_(clock),
      zone_(zone),
      ownWaiter_(waiter == nullptr ? std::make_unique<ClockWaiter>(clock) : nullptr),
      waiter_(waiter == nullptr ? *ownWaiter_ : *waiter),
      firings_(std::make_shared<Firings>()) {}

Scheduler::~Scheduler() { Stop(); }

Error Scheduler::Add(std::string_view expr, Job job) {
  assert(!loop_.joinable() && "Add after Start");
  Schedule schedule;
  if (Error err = Parse(expr, zone_, &schedule); !err.ok()) return err;
  entries_.push_back(
      Entry{schedule, std::make_shared<const Job>(std::move(job)), absl::InfiniteFuture()});
  return {};
}

void Scheduler::Start() {
  assert(!loop_.joinable() && "Start called twice");
  loop_ = std::thread(&Scheduler::run, this, clock_.Now());
}

void Scheduler::Stop() {
  if (!loop_.joinable()) return;
  stopping_ = true;
  waiter_.Wake();
  loop_.join();
  std::unique_lock<std::mutex> lock(firings_->mu);
  firings_->idle.wait(lock, [&] { return firings_->running == 0; });
}

void Scheduler::run(absl::Time start) {
  for (Entry& e : entries_) e.next = e.schedule.Next(start);
  absl::Time now = start;
  while (true) {
    absl::Time earliest = absl::InfiniteFuture();
    for (const Entry& e : entries_) earliest = std::min(earliest, e.next);
    if (earliest > now) {
      waiter_.Wait(earliest == absl::InfiniteFuture() ? kIdleWait : earliest - now);
      if (stopping_) return;
      // A wake-up can come early or late; the clock, not the wait, says what is due.
      now = clock_.Now();
      continue;
    }
    for (Entry& e : entries_) {
      if (e.next > now) continue;
      fire(e.job);
      // Counting on from now, not from the missed time, so a late wake-up fires each job once
      // rather than catching up on every activation it slept through.
      e.next = e.schedule.Next(now);
    }
  }
}

void Scheduler::fire(const std::shared_ptr<const Job>& job) {
  std::shared_ptr<Firings> firings = firings_;
  {
    std::lock_guard<std::mutex> lock(firings->mu);
    ++firings->running;
  }
  auto done = [firings] {
    std::lock_guard<std::mutex> lock(firings->mu);
    if (--firings->running == 0) firings->idle.notify_all();
  };
  try {
    std::thread([job, done] {
      try {
        // The body thread runs its own copy of the job, so overlapping firings share no
        // callable. A fault inside the body is the job's to handle; this catch covers starting
        // and waiting for it.
        std::thread body(*job);
        body.join();
      } catch (const std::exception& e) {
        logPanic(e.what());
      } catch (...) {
        logPanic("unknown exception");
      }
      done();
    }).detach();
  } catch (const std::exception& e) {
    // No thread for this firing: log it like a fault in the firing and keep the loop going.
    done();
    logPanic(e.what());
  }
}

}  // namespace orderloader::cron
