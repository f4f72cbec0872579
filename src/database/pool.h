#pragma once
// The connection pool of one MariaDb handle: idle connections kept for the next operation, a
// dead or broken one closed instead of reused, a new one opened when none is idle; and what the
// pool has learned of its server (the version answer). Safe for concurrent use: a job body and
// the keep-alive ping lease connections at the same time. Internal to the database layer.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/connection.h"
#include "database/dsn.h"

namespace orderloader::database {

class ConnectionPool {
 public:
  // configError: a malformed connection string, with which every Acquire then fails.
  // localInfile: connections may send LOAD DATA LOCAL INFILE (the bulk mode).
  ConnectionPool(DsnConfig cfg, Error configError, StatementHook onStatement,
                 bool localInfile = false);
  ConnectionPool(const ConnectionPool&) = delete;  // its connections point into it
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const DsnConfig& config() const { return cfg_; }

  // A live idle connection, or a new one.
  Error Acquire(std::unique_ptr<Connection>* out);
  // Back to the idle ones; a broken one is closed, and the idle ones with it.
  void Release(std::unique_ptr<Connection> c);

  // The server's answer to SELECT VERSION(); empty until a connection has given it.
  std::string Version() const;
  // Asks SELECT VERSION() on c and keeps the answer.
  Error FetchVersion(Connection& c);
  // Whether the server has INSERT ... RETURNING. A pool whose opening failed learns the version
  // from its first working connection, c.
  Error HasReturning(Connection& c, bool* yes);

  // The bulk mode: whether connections may send LOAD DATA LOCAL INFILE, and whether the server
  // has refused it. A refusal holds for the pool's life: MarkLocalInfileRefused returns true
  // only to the first caller, which logs it.
  bool localInfile() const { return localInfile_ && !localInfileRefused_.load(); }
  bool MarkLocalInfileRefused() { return !localInfileRefused_.exchange(true); }

 private:
  const DsnConfig cfg_;
  const Error configError_;
  const StatementHook onStatement_;
  const bool localInfile_;
  std::atomic<bool> localInfileRefused_{false};

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  std::string version_;                            // guarded by mu_
};

// A connection taken from the pool for one operation (or one transaction), given back on every
// way out; a broken one is closed instead.
class Lease {
 public:
  explicit Lease(ConnectionPool* pool) : pool_(pool) {}
  ~Lease() { Release(); }
  Lease(const Lease&) = delete;  // one owner of the connection
  Lease& operator=(const Lease&) = delete;
  Error Acquire() { return pool_->Acquire(&c_); }
  Connection& conn() { return *c_; }
  const Connection& conn() const { return *c_; }
  bool held() const { return c_ != nullptr; }
  void Release() {
    if (c_) pool_->Release(std::move(c_));
  }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> c_;
};

}  // namespace orderloader::database
