#pragma once
// One connection to the server over Connector/C, and the one adapter that turns the client's
// failures into Error. Internal to the database layer: only its Connector/C files include it.
// A connection is used by one thread at a time (the one that leased it from the pool).

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "database/client_error.h"
#include "database/dsn.h"

namespace orderloader::database {

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlClose>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// Receives the text of every statement the layer hands to the server (MariaDbOptions).
using StatementHook = std::function<void(std::string_view sql)>;

// The server's default, used when a connection cannot tell its own.
inline constexpr uint64_t kDefaultMaxPacket = 16u << 20;

// The one local file a connection sends when its server asks for one: the rows of a load of
// ours, under the name its statement gave, and only while that statement runs (LoadRows arms it,
// then disarms it). Any other request is refused, whatever it names.
struct LocalFileOffer {
  std::string_view name;  // empty: nothing is offered
  std::function<size_t(char* buf, size_t len)> read;
  std::string refused;  // the name of the request refused last, for its error text
};

struct Connection {
  MysqlPtr mysql;
  // Reached by the client library's local-file callbacks, which hold its address: a
  // Connection stays where it was made (the pool keeps it behind a unique_ptr).
  LocalFileOffer localFile;
  const DsnConfig* cfg = nullptr;              // the pool's, which outlives its connections
  const StatementHook* onStatement = nullptr;  // the pool's; may hold no function
  uint64_t maxPacket = kDefaultMaxPacket;
  // The session's auto_increment_increment: a multi-row INSERT's keys are the first generated
  // one and then this far apart (a Galera cluster sets it to the number of its nodes).
  uint64_t autoIncrementStep = 1;
  bool broken = false;  // closed instead of going back to the pool
  // The error number of the last failure taken through ConnError or StmtError, so a caller can
  // tell what kind of failure it was without reading the text.
  unsigned lastError = 0;

  MYSQL* get() const { return mysql.get(); }
  // Tells the hook, if any, about a statement this connection is about to send.
  void Report(std::string_view sql) const {
    if (onStatement != nullptr && *onStatement) (*onStatement)(sql);
  }
};

// Once per process, before the first connection: mysql_library_init is not thread-safe.
void InitClientLibrary();

// The connection's last error; marks it broken when the error leaves it untrustworthy.
Error ConnError(Connection& c);
Error StmtError(Connection& c, MYSQL_STMT* s);

// Whether a pooled connection still looks open, without a round trip.
bool LooksAlive(const Connection& c);

// Opens a connection as cfg says and gives it its session set-up (character set, session
// variables), its packet limit and its auto-increment step. Set-up statements are not reported to
// the hook. localInfile: the connection may send LOAD DATA LOCAL INFILE (the bulk mode), and then
// only what c.localFile offers; off, the client refuses every request for a local file.
Error Connect(const DsnConfig& cfg, const StatementHook& onStatement, bool localInfile,
              std::unique_ptr<Connection>* out);

// A statement without parameters whose result, if any, is dropped (transactions, savepoints).
Error Exec(Connection& c, std::string_view sql);

}  // namespace orderloader::database
