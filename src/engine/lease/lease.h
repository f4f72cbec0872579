#pragma once
// The lease that lets one of several instances on one inbox work it while the others stand by:
// a row per inbox in orderloader_lease, taken and renewed on the database's clock, and checked
// again by every save transaction just before its COMMIT (the fence), so an instance that lost
// the lease while paused or cut off can never commit after another took over.
// Lease::Tick and Release belong to one task (the lease's own loop); MayWork, Lost, epoch and
// active may be called from any task.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/clock.h"
#include "base/error.h"

namespace orderloader::lease {

// What a step returns that did not start, or a save that was rolled back, because this instance
// may not work the inbox now: it stands by, lost the lease, or could not renew it in time.
inline constexpr Sentinel kNotActive{
    "this instance does not hold the lease now: it starts no file or database step"};

// The statements, on one row of orderloader_lease (db/schema.sql). Times are the server's
// UTC_TIMESTAMP(6): never the hosts' clocks, and unlike NOW(6) the same in every session
// whatever time_zone the connection set. Arguments are bound in the order of the "?".

// Take, in autocommit: holder, life in microseconds, name, holder. A lease that is free,
// expired or already this holder's becomes this holder's under the next epoch; the new epoch
// comes back as the statement's insert id. One row changed: taken; none: held by another.
inline constexpr std::string_view kTakeSql =
    "UPDATE orderloader_lease SET holder = ?, epoch = LAST_INSERT_ID(epoch + 1), "
    "expiry = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE name = ? AND (holder = '' OR holder = ? OR expiry <= UTC_TIMESTAMP(6))";

// Renew, in autocommit, and the fence, as the last statement of a save transaction: life in
// microseconds, name, holder, epoch. One row changed: still ours; none: another instance took
// the lease (a later epoch), so the transaction must roll back and the instance step down.
// The expiry always moves on by at least a microsecond: a row whose values stay the same counts
// as not changed, and would read as a lost lease.
inline constexpr std::string_view kRenewSql =
    "UPDATE orderloader_lease SET expiry = GREATEST(UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, "
    "expiry + INTERVAL 1 MICROSECOND) WHERE name = ? AND holder = ? AND epoch = ?";
inline constexpr std::string_view kFenceSql = kRenewSql;

// Release, in autocommit, at a clean stop: name, holder, epoch. The epoch stays, so the next
// take still raises it.
inline constexpr std::string_view kReleaseSql =
    "UPDATE orderloader_lease SET holder = '', expiry = UTC_TIMESTAMP(6) "
    "WHERE name = ? AND holder = ? AND epoch = ?";

// Who holds the lease now, for the standby's log line and to tell a missing row: name.
inline constexpr std::string_view kReadSql =
    "SELECT holder, epoch, expiry FROM orderloader_lease WHERE name = ?";

// A standby's look before it tries to take: name. A lease another instance holds and that has
// not expired by the database's clock needs no UPDATE, so a standby costs one small read a poll.
inline constexpr std::string_view kPeekSql =
    "SELECT holder, epoch, expiry, expiry > UTC_TIMESTAMP(6) FROM orderloader_lease "
    "WHERE name = ?";

// The row of a new inbox: name. Needs INSERT on the table; without it the administrator adds
// the row (the error says how).
inline constexpr std::string_view kAddRowSql =
    "INSERT IGNORE INTO orderloader_lease (name) VALUES (?)";

struct LeaseSettings {
  absl::Duration life = absl::Seconds(15);       // how long a take or renewal holds
  absl::Duration renewEvery = absl::Seconds(5);  // the active one renews, standbys poll
  absl::Duration deadline = absl::Seconds(10);   // no new step after this without renewal
};

// Empty when the settings can work: every duration positive, renewal before the deadline and
// the deadline before the end of the lease's life (else a paused leader could still start a
// step after a standby took over).
Error CheckSettings(const LeaseSettings& s);

// "<host>:<pid>": the holder an instance writes into the row; unique while the process lives.
std::string HolderName(std::string_view host, int64_t pid);

// What a take found.
struct TakeResult {
  bool taken = false;
  int64_t epoch = 0;   // the new epoch when taken
  std::string holder;  // who holds it when not taken
  absl::Time expiry;   // until when, on the server's clock (UTC)
};

// The statements above against one database, each in autocommit.
class LeaseStore {
 public:
  virtual ~LeaseStore() = default;
  virtual Error Take(std::string_view name, std::string_view holder, absl::Duration life,
                     TakeResult* result) = 0;
  // *renewed false when the row no longer holds this holder and epoch.
  virtual Error Renew(std::string_view name, std::string_view holder, int64_t epoch,
                      absl::Duration life, bool* renewed) = 0;
  virtual Error Release(std::string_view name, std::string_view holder, int64_t epoch) = 0;
};

// What a save transaction appends before its COMMIT: kFenceSql with these arguments.
struct Fence {
  std::string_view sql = kFenceSql;
  int64_t lifeMicros = 0;
  std::string name;
  std::string holder;
  int64_t epoch = 0;
};

// One instance's view of the lease. Standby until a take succeeds; active until a renewal or
// a fence matches nothing, or Release.
// store and clock must outlive this Lease.
class Lease {
 public:
  Lease(LeaseStore& store, Clock& clock, std::string name, std::string holder,
        LeaseSettings settings);
  Lease(const Lease&) = delete;  // the lease's task and the job share one object
  Lease& operator=(const Lease&) = delete;

  // One turn of the lease's loop: a standby tries to take the lease, the active one renews it,
  // each only once renewEvery has passed since its last try. Returns how long to sleep before
  // the next turn. Logs each change of role once, and a failing statement when its text changes.
  absl::Duration Tick();

  // Whether a new file or database step may start now: active, and the last successful take or
  // renewal began less than the deadline ago on the monotonic clock.
  bool MayWork();
  bool active();
  // Whether the last try found the lease held by another instance (a standby, not a failure).
  bool heldByAnother();
  int64_t epoch();
  // The fence of the current epoch; only meaningful while active.
  Fence CurrentFence();
  // A fence matched nothing: another instance holds the lease. Steps down at once.
  void Lost();
  // A clean stop: gives the lease up at once, so a standby takes over at its next poll.
  Error Release();

 private:
  LeaseStore& store_;
  Clock& clock_;
  const std::string name_;
  const std::string holder_;
  const LeaseSettings settings_;

  std::mutex mu_;  // guards the fields below; never held during a statement
  bool active_ = false;
  int64_t epoch_ = 0;
  // Counts role changes, so a statement's answer that comes after a Lost() is not applied.
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point renewedAt_{};  // when the last success was sent
  std::chrono::steady_clock::time_point triedAt_{};
  bool tried_ = false;
  bool loggedStandby_ = false;
  bool heldByAnother_ = false;
  bool loggedDeadline_ = false;
  std::string lastError_;
};

}  // namespace orderloader::lease
