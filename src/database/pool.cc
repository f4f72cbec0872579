/*
 * Hands out connections, takes them back and remembers the server's version text. A connection
 * belongs to one user between Acquire and Release, and its broken flag, set before the release,
 * decides whether it may be kept. One mutex guards the idle list and the version; it is not held
 * while a connection is checked, opened or queried, so a slow server does not block other threads
 * on it.
 */
#include "database/pool.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/batch_insert.h"

namespace orderloader::database {
namespace {

// Limits the idle connections, not the open ones: ten healthy leases at once mean ten connections,
// of which four are kept on return and six closed.
constexpr size_t kMaxIdle = 4;

}  // namespace

ConnectionPool::ConnectionPool(DsnConfig cfg, Error configError, StatementHook onStatement,
                               bool localInfile)
    : cfg_(std::move(cfg)),
      configError_(std::move(configError)),
      onStatement_(std::move(onStatement)),
      localInfile_(localInfile) {
  InitClientLibrary();
}

Error ConnectionPool::Acquire(std::unique_ptr<Connection>* out) {
  while (true) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.empty()) break;
      // Moved out under the lock, so two threads cannot get the same connection; the one returned
      // last goes first.
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    if (LooksAlive(*c)) {
      *out = std::move(c);
      return {};
    }
    // A dead one is closed here, outside the lock, and the next one is tried.
  }
  if (!configError_.ok()) return configError_;
  return Connect(cfg_, onStatement_, localInfile_, out);
}

void ConnectionPool::Release(std::unique_ptr<Connection> c) {
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock is let go
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (c->broken) {
      // What broke one connection (a restarted server, a network cut) has most likely broken
      // the idle ones too.
      closing.swap(idle_);
      closing.push_back(std::move(c));
    } else if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(c));
    } else {
      closing.push_back(std::move(c));
    }
  }
}

std::string ConnectionPool::Version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

Error ConnectionPool::FetchVersion(Connection& c) {
  static constexpr std::string_view kSql = "SELECT VERSION()";
  c.Report(kSql);
  if (mysql_real_query(c.get(), kSql.data(), kSql.size()) != 0) return ConnError(c);
  // Takes the whole answer off the connection, which must happen before its next statement.
  ResultPtr res(mysql_store_result(c.get()));
  if (!res) return ConnError(c);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  unsigned long* len = mysql_fetch_lengths(res.get());
  std::string v = row != nullptr && row[0] != nullptr ? std::string(row[0], len[0]) : "";
  std::lock_guard<std::mutex> lock(mu_);
  version_ = std::move(v);
  return {};
}

Error ConnectionPool::HasReturning(Connection& c, bool* yes) {
  *yes = false;
  // Version takes mu_ itself, and the mutex is not recursive, so this must not run with the lock
  // held.
  if (Version().empty()) {
    if (Error err = FetchVersion(c); !err.ok()) return err;
  }
  *yes = SupportsReturning(Version());
  return {};
}

}  // namespace orderloader::database
