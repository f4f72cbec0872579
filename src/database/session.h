#pragma once
// A connection of its own, for a task whose statements must never wait for a pooled connection
// that a long save holds (the lease of several instances). It is opened as every connection of
// the layer is, from the parsed connection string: character set, session variables, time-outs
// and TLS alike. Each statement runs in autocommit; a failure that leaves the connection
// untrustworthy closes it, and the next statement connects again.
// Safe from several tasks: statements run one at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/db.h"
#include "database/dsn.h"

namespace orderloader::database {

struct Connection;

// What one statement gave: the rows of a read as the server wrote them (NULL as empty text), or
// the rows a change touched and its insert id.
struct SessionResult {
  int64_t affected = 0;
  uint64_t insertId = 0;
  std::vector<std::vector<std::string>> rows;
};

class Session {
 public:
  explicit Session(DsnConfig cfg);
  ~Session();
  Session(const Session&) = delete;  // owns a connection
  Session& operator=(const Session&) = delete;

  // One statement with one "?" per argument (a list becomes a placeholder group); texts go as
  // literals escaped for the connection's character set, times in the connection's zone.
  Error Run(std::string_view sql, const std::vector<Arg>& args, SessionResult* result);

  // The server's id of the open connection (its CONNECTION_ID()), 0 while none is open.
  uint64_t ConnectionId();

 private:
  Error connect();
  Error send(const std::string& sql, SessionResult* result);

  const DsnConfig cfg_;
  const std::function<void(std::string_view)> noHook_;  // set-up and statements go unreported
  std::mutex mu_;  // held for each call: one statement at a time on conn_
  std::unique_ptr<Connection> conn_;
};

}  // namespace orderloader::database
