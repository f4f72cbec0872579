#pragma once
// The lease's statements over a database session of its own (database/session.h), so renewals
// never wait for a pooled connection that a long save holds. The session is opened from the
// service's parsed connection string like every other connection, its time-outs cut to the
// lease's bound.
// Safe from several tasks (the lease's loop, and a stop signal's release): statements run one
// at a time.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "database/dsn.h"
#include "database/session.h"
#include "engine/lease/lease.h"

namespace orderloader::lease {

// The service's connection settings as the lease's session uses them: the same server,
// account, database, character set, session variables and TLS, with each time-out (connect,
// read, write) the string's own where it is shorter than `timeout`, else `timeout` cut to whole
// seconds (at least one), so a renewal that hangs cannot outlast the lease's deadline.
database::DsnConfig LeaseDsnConfig(database::DsnConfig cfg, absl::Duration timeout);

class MariaDbLeaseStore : public LeaseStore {
 public:
  explicit MariaDbLeaseStore(database::DsnConfig cfg);

  Error Take(std::string_view name, std::string_view holder, absl::Duration life,
             TakeResult* result) override;
  Error Renew(std::string_view name, std::string_view holder, int64_t epoch, absl::Duration life,
              bool* renewed) override;
  Error Release(std::string_view name, std::string_view holder, int64_t epoch) override;
  Error Record(std::string_view name, std::string_view holder, int64_t epoch,
               std::string_view sessions) override;

 private:
  // Ends the recorded sessions of the holder the peek found (its row), where they are on this
  // session's server and under this account; their ids go into result->ended.
  Error endSessions(const std::vector<std::string>& peeked, TakeResult* result);
  Error take(std::string_view name, std::string_view holder, absl::Duration life,
             TakeResult* result);

  database::Session session_;
  std::mutex mu_;  // held for each public call: a take's statements go together
};

}  // namespace orderloader::lease
