#pragma once
// A LeaseStore over one row held in memory, on the fake clock's wall time as the server's
// clock: it takes, renews and releases as the statements do, so several Lease objects can
// compete for it. Told to fail its next statements; counts the statements it ran.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "engine/lease/lease.h"

namespace orderloader::fakes {

class FakeLeaseStore : public lease::LeaseStore {
 public:
  explicit FakeLeaseStore(Clock& clock) : clock_(clock) {}

  Error Take(std::string_view, std::string_view holder, absl::Duration life,
             lease::TakeResult* result) override {
    ++statements_;
    if (Error err = failing(); !err.ok()) return err;
    *result = lease::TakeResult{};
    const absl::Time now = clock_.Now();
    if (holder_.empty() || holder_ == holder || expiry_ <= now) {
      const std::string previous = holder_;
      holder_ = std::string(holder);
      sessions_.clear();
      ++epoch_;
      expiry_ = now + life;
      result->taken = true;
      result->epoch = epoch_;
      if (!endOnTake_.empty()) {
        result->holder = previous;
        result->ended = std::exchange(endOnTake_, "");
      }
    } else {
      result->holder = holder_;
      result->expiry = expiry_;
    }
    return {};
  }
  Error Renew(std::string_view, std::string_view holder, int64_t epoch, absl::Duration life,
              bool* renewed) override {
    ++statements_;
    if (duringRenew_) duringRenew_();
    if (Error err = failing(); !err.ok()) return err;
    *renewed = Matches(holder, epoch);
    if (*renewed) expiry_ = std::max(clock_.Now() + life, expiry_ + absl::Microseconds(1));
    return {};
  }
  Error Release(std::string_view, std::string_view holder, int64_t epoch) override {
    ++statements_;
    if (Error err = failing(); !err.ok()) return err;
    if (Matches(holder, epoch)) {
      holder_.clear();
      expiry_ = clock_.Now();
    }
    return {};
  }

  Error Record(std::string_view, std::string_view holder, int64_t epoch,
               std::string_view sessions) override {
    ++statements_;
    if (Error err = failing(); !err.ok()) return err;
    if (Matches(holder, epoch)) sessions_ = std::string(sessions);
    return {};
  }

  // What the fence of a save transaction would find.
  bool Matches(std::string_view holder, int64_t epoch) const {
    return holder_ == holder && epoch_ == epoch;
  }
  bool FenceMatches(const lease::Fence& f) const { return Matches(f.holder, f.epoch); }

  void FailNext(int count, std::string text) {
    failures_ = count;
    failText_ = std::move(text);
  }
  // The next take that succeeds finds the row locked by the former holder and ends these of
  // its sessions, as the real store does for a holder cut off before its COMMIT.
  void EndOnTake(std::string sessions) { endOnTake_ = std::move(sessions); }
  // Runs while a renewal is under way, before it reaches the row.
  void DuringRenew(std::function<void()> f) { duringRenew_ = std::move(f); }

  const std::string& holder() const { return holder_; }
  int64_t epoch() const { return epoch_; }
  const std::string& sessions() const { return sessions_; }
  int statements() const { return statements_; }

 private:
  Error failing() {
    if (failures_ == 0) return {};
    --failures_;
    return Error(failText_);
  }

  Clock& clock_;
  std::string holder_;
  std::string sessions_;
  std::string endOnTake_;
  int64_t epoch_ = 0;
  absl::Time expiry_ = absl::UnixEpoch();
  int failures_ = 0;
  std::string failText_;
  int statements_ = 0;
  std::function<void()> duringRenew_;
};

}  // namespace orderloader::fakes
