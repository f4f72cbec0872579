/*
 * Keeps one instance's role, standby or active, and changes it on the store's answers. Tick takes
 * the lease while standing by and renews it while active, MayWork tells the job whether a step may
 * start, and Lost and Release end the active role between turns. They share the fields under mu_,
 * and each change of role raises generation_. The constructor does not check its settings, so
 * CheckSettings has to be called separately.
 */
#include "engine/lease/lease.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace orderloader::lease {
namespace {

absl::Duration since(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point then) {
  return absl::FromChrono(now - then);
}

std::string serverTime(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E6S UTC", t, absl::UTCTimeZone());
}

}  // namespace

Error CheckSettings(const LeaseSettings& s) {
  if (s.life <= absl::ZeroDuration() || s.renewEvery <= absl::ZeroDuration() ||
      s.deadline <= absl::ZeroDuration()) {
    return Error(StrCat("ha: lease life (", absl::FormatDuration(s.life), "), renewal (",
                        absl::FormatDuration(s.renewEvery), ") and deadline (",
                        absl::FormatDuration(s.deadline), ") must all be positive"));
  }
  // Equal values are refused too: the defaults pass as 5 s < 10 s < 15 s, while renewal and
  // deadline both at 10 s fail here.
  if (s.renewEvery >= s.deadline) {
    return Error(StrCat("ha: the renewal interval (", absl::FormatDuration(s.renewEvery),
                        ") must be shorter than the deadline (", absl::FormatDuration(s.deadline),
                        ")"));
  }
  if (s.deadline >= s.life) {
    return Error(StrCat("ha: the deadline (", absl::FormatDuration(s.deadline),
                        ") must be shorter than the lease life (", absl::FormatDuration(s.life),
                        ")"));
  }
  return {};
}

std::string HolderName(std::string_view host, int64_t pid) { return StrCat(host, ":", pid); }

Lease::Lease(LeaseStore& store, Clock& clock, std::string name, std::string holder,
             LeaseSettings settings)
    : store_(store),
      clock_(clock),
      name_(std::move(name)),
      holder_(std::move(holder)),
      settings_(settings) {}

absl::Duration Lease::Tick() {
  // Read before the statement is sent, so the deadline counts from no later than the server's new
  // expiry does. With the defaults, a renewal sent at 0 s and answered at 3 s lets steps start
  // until 10 s, and the row holds until at least 15 s.
  const auto now = clock_.Monotonic();
  bool wasActive;
  int64_t epoch;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An early call sends nothing: 2 s after a try, with renewEvery at 5 s, it returns 3 s.
    if (tried_ && since(now, triedAt_) < settings_.renewEvery) {
      return settings_.renewEvery - since(now, triedAt_);
    }
    tried_ = true;
    // Set before the outcome is known, so a failed try also waits the full interval.
    triedAt_ = now;
    wasActive = active_;
    epoch = epoch_;
    generation = generation_;
  }
  // The statement runs without the lock: a slow server must not hold up MayWork, which then
  // tells the job to wait once the deadline passes.
  bool renewed = false;
  TakeResult taken;
  Error err = wasActive ? store_.Renew(name_, holder_, epoch, settings_.life, &renewed)
                        : store_.Take(name_, holder_, settings_.life, &taken);

  std::lock_guard<std::mutex> lock(mu_);
  // An overtaken answer changes nothing; applying a late renewal would refresh renewedAt_ for a
  // role already given up.
  if (generation != generation_) return settings_.renewEvery;  // Lost() or Release() came first
  heldByAnother_ = false;
  if (!err.ok()) {
    // Every few seconds while the database is away: one line per new failure text.
    if (err.message() != lastError_) {
      lastError_ = std::string(err.message());
      Errorln(wasActive ? "Error renewing lease" : "Error taking lease", name_ + ":", err);
    }
    // A failed statement does not prove the lease lost, so active_ and epoch_ stay and the next
    // turn renews again. renewedAt_ stays too, so MayWork still stops at the deadline.
    return settings_.renewEvery;
  }
  lastError_.clear();
  if (wasActive) {
    if (renewed) {
      renewedAt_ = now;
      loggedDeadline_ = false;
    } else {
      active_ = false;
      heldByAnother_ = true;
      ++generation_;
      // Lets the next failed take name the new holder in the log.
      loggedStandby_ = false;
      Logln("Stepping down: lease", name_, "of epoch", epoch, "is held by another instance");
    }
  } else if (taken.taken) {
    active_ = true;
    epoch_ = taken.epoch;
    renewedAt_ = now;
    loggedDeadline_ = false;
    ++generation_;
    Logln("Taking over: lease", name_, "taken by", holder_, "with epoch", taken.epoch);
  } else {
    heldByAnother_ = true;
    if (!loggedStandby_) {
      loggedStandby_ = true;
      Logln("Standing by: lease", name_, "is held by", taken.holder, "until",
            serverTime(taken.expiry));
    }
  }
  return settings_.renewEvery;
}

bool Lease::MayWork() {
  const auto now = clock_.Monotonic();
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return false;
  // Exactly at the deadline the answer is already no. The role stays active, so a later renewal
  // allows work again.
  if (since(now, renewedAt_) < settings_.deadline) return true;
  if (!loggedDeadline_) {
    loggedDeadline_ = true;
    Warnln("Lease", name_, "not renewed for", absl::FormatDuration(since(now, renewedAt_)),
           "- starting no new step until it is");
  }
  return false;
}

bool Lease::active() {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

bool Lease::heldByAnother() {
  std::lock_guard<std::mutex> lock(mu_);
  return heldByAnother_;
}

int64_t Lease::epoch() {
  std::lock_guard<std::mutex> lock(mu_);
  return epoch_;
}

Fence Lease::CurrentFence() {
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the values under the lock, so a later role change does not alter a fence already handed
  // out.
  return Fence{kFenceSql, absl::ToInt64Microseconds(settings_.life), name_, holder_, epoch_};
}

void Lease::Lost() {
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated call, or one after Release, does nothing and logs nothing.
  if (!active_) return;
  active_ = false;
  ++generation_;
  loggedStandby_ = false;
  Warnln("Stepping down: the commit's lease check found lease", name_, "of epoch", epoch_,
         "held by another instance");
}

Error Lease::Release() {
  int64_t epoch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_) return {};
    // Steps down before the statement is sent, so no new step starts while it runs, and the role
    // stays given up even if it fails.
    active_ = false;
    ++generation_;
    epoch = epoch_;
  }
  Error err = store_.Release(name_, holder_, epoch);
  if (!err.ok()) {
    // It lapses on its own after its life; a standby then takes it.
    Errorln("Error releasing lease", name_ + ":", err);
    return err;
  }
  Logln("Released lease", name_, "of epoch", epoch);
  return {};
}

}  // namespace orderloader::lease
