#pragma once
// The real database layer over MariaDB Connector/C: a small pool of connections opened from the
// connection string, server-side prepared statements, and the diagnostics on standard output.
// One MariaDb may be used from several threads at once (a job body and the keep-alive ping).
// This facade only ties the rooms together: statement texts (statement.h), the batch insert's
// plan (batch_insert.h), result conversion (results.h) and diagnostics need no server; the pool
// (pool.h), the statements on a connection (execute.h) and the caller's transactions
// (transaction.h) are the Connector/C side.
//
// Recovery: a handle whose opening failed, or whose connections broke, keeps working once the
// server answers again; every operation takes a live pooled connection or opens a new one. An
// operation whose connection broke under it returns the error and is never retried, since it
// may have been carried out; the next operation opens a fresh connection.
//
// Time-outs: without timeout/readTimeout/writeTimeout in the connection string the client's
// defaults apply, which means a server that accepts the connection and then hangs can block an
// operation for ever; set readTimeout and writeTimeout to bound that.

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "database/db.h"
#include "database/dsn.h"

namespace orderloader::database {

struct MariaDbOptions {
  // Receives the text of every statement as the layer hands it to the server (plain statements
  // and prepares; a prepared statement executed again is not reported again), from the thread
  // of the operation. The statements a new connection sends for its own set-up (SET NAMES,
  // session variables, the packet limit) are not reported.
  std::function<void(std::string_view sql)> onStatement;
  // Writes keys back through the last insert id even where the server has INSERT ... RETURNING.
  bool disableReturning = false;
  // The bulk mode (database.bulk in app.yml): in a transaction the caller holds, a batch whose
  // keys nobody keeps (RowSource::KeysWanted) goes by LOAD DATA LOCAL INFILE, streamed from
  // memory; so does one whose keys are kept if its table has a unique column (TableDesc::unique),
  // the keys then read back in one SELECT and paired with the rows by that column. A server that
  // refuses it gets the INSERTs, with one log line for the handle's life; a batch the server does
  // not take exactly as sent (an error or a warning on a value) is taken back and goes by the
  // INSERTs in the same transaction, which store it or say why.
  bool bulk = false;
};

class MariaDb final : public Db {
 public:
  struct State;
  explicit MariaDb(std::unique_ptr<State> state);
  ~MariaDb() override;
  MariaDb(const MariaDb&) = delete;  // owns the pool's connections
  MariaDb& operator=(const MariaDb&) = delete;

  Error Find(const TableDesc& table, const Query& q, std::vector<Row>* rows, int64_t* count,
             std::source_location loc = std::source_location::current()) override;
  Error First(const TableDesc& table, const Query& q, Row* row,
              std::source_location loc = std::source_location::current()) override;
  Error Insert(const TableDesc& table, RowSource* rows, int64_t* affected,
               std::source_location loc = std::source_location::current()) override;
  // The transaction holds one connection until Commit or Rollback; it must not outlive this
  // MariaDb. Tx::Insert writes keys back as soon as its statements succeed: after a Rollback the
  // records keep those keys, and the caller clears them. A failed Tx::Insert of several
  // statements takes back the ones before through a savepoint; where that is not possible (the
  // connection broke, or the server ended the transaction), the whole transaction is rolled back
  // and ends, and a later Commit fails.
  Error Begin(std::unique_ptr<Tx>* tx,
              std::source_location loc = std::source_location::current()) override;
  Error Ping() override;

  // The server's answer to SELECT VERSION(); empty until a connection has given it.
  std::string Version() const;

 private:
  std::unique_ptr<State> state_;
};

// Opens the layer: parses the connection string, connects, asks SELECT VERSION() and pings.
// *db is set also on failure: that handle connects by itself once the server answers (a
// malformed string keeps failing with its parse error). A failure is printed as the opening
// diagnostic and returned.
Error Open(const std::string& dsn, std::unique_ptr<MariaDb>* db,
           std::source_location loc = std::source_location::current());
Error Open(const std::string& dsn, const MariaDbOptions& options, std::unique_ptr<MariaDb>* db,
           std::source_location loc = std::source_location::current());
// The same with the string parsed already (a program's start-up parses it once, with the file).
Error Open(const ParsedDsn& dsn, const MariaDbOptions& options, std::unique_ptr<MariaDb>* db,
           std::source_location loc = std::source_location::current());

}  // namespace orderloader::database
