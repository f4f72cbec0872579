#pragma once
// The lease's statements over a MariaDB connection of its own (Connector/C), so renewals never
// wait for a pooled connection that a long save holds. Each statement runs in autocommit; a
// failed statement drops the connection, and the next one connects again.
// Safe from several tasks (the lease's loop, and a stop signal's release): statements run one
// at a time.

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/dsn.h"
#include "engine/lease/lease.h"

struct st_mysql;  // MYSQL of Connector/C

namespace orderloader::lease {

// Where the lease's database is. Keep the time-outs below the lease's deadline: a renewal that
// hangs longer than that is worth nothing.
struct LeaseConnection {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string socket;  // when set, used instead of host and port
  std::string user;
  std::string password;
  std::string database;
  int timeoutSeconds = 5;  // connect, read and write
  // The connection string's TLS, as every connection of the service has it (DsnConfig).
  database::DsnConfig::Tls tls = database::DsnConfig::Tls::kOff;
  std::string tlsCa, tlsCert, tlsKey;
};

// Where the lease's database is, from the service's connection string: the same server,
// account and database. Its time-outs are the string's own where they are shorter than
// `timeout`, else `timeout` (whole seconds, at least one).
Error LeaseConnectionFor(std::string_view dsn, absl::Duration timeout, LeaseConnection* where);
// The same from the string's parsed settings.
LeaseConnection LeaseConnectionFor(const database::DsnConfig& cfg, absl::Duration timeout);

class MariaDbLeaseStore : public LeaseStore {
 public:
  explicit MariaDbLeaseStore(LeaseConnection where);
  ~MariaDbLeaseStore() override;
  MariaDbLeaseStore(const MariaDbLeaseStore&) = delete;  // owns a connection
  MariaDbLeaseStore& operator=(const MariaDbLeaseStore&) = delete;

  Error Take(std::string_view name, std::string_view holder, absl::Duration life,
             TakeResult* result) override;
  Error Renew(std::string_view name, std::string_view holder, int64_t epoch, absl::Duration life,
              bool* renewed) override;
  Error Release(std::string_view name, std::string_view holder, int64_t epoch) override;

 private:
  struct Result {
    uint64_t affected = 0;
    uint64_t insertId = 0;
    std::vector<std::vector<std::string>> rows;
  };
  struct Arg;
  Error run(std::string_view sql, std::initializer_list<Arg> args, Result* result);
  Error connect();
  Error failure();

  LeaseConnection where_;
  std::mutex mu_;  // held for each public call: one statement at a time on conn_
  st_mysql* conn_ = nullptr;
};

}  // namespace orderloader::lease
