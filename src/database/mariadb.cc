/*
 * Runs database operations over a shared connection pool. Find, First and Insert note the start
 * time, lease a connection, and take each further step only while err is ok, so the first failure
 * is the one reported and returned. Their lease ends before the diagnostic is written, so the
 * connection is not held during reporting. Insert wraps its batch in a transaction of its own,
 * while Begin leaves the transaction to the caller.
 */
#include "database/mariadb.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "database/batch_insert.h"
#include "database/connection.h"
#include "database/diagnostics.h"
#include "database/dsn.h"
#include "database/execute.h"
#include "database/pool.h"
#include "database/statement.h"
#include "database/transaction.h"

namespace orderloader::database {

// Lives on the heap, so the pool keeps its address when Open moves the state into the handle;
// connections point into the pool.
struct MariaDb::State {
  State(DsnConfig cfg, Error configError, const MariaDbOptions& opts)
      : pool(std::move(cfg), std::move(configError), opts.onStatement, opts.bulk),
        useReturning(!opts.disableReturning) {}

  ConnectionPool pool;
  const bool useReturning;  // keys through INSERT ... RETURNING where the server has it
};

namespace {

// The statement of a read, written out only when a diagnostic needs it.
StatementWriter explained(const Statement& st, absl::TimeZone zone) {
  // Holds st by reference, so the writer must run while the caller's statement is alive; the zone
  // is copied.
  return [&st, zone](const std::function<void(std::string_view)>& emit) {
    emit(ExplainStatement(st.sql, st.params, zone));
  };
}

}  // namespace

MariaDb::MariaDb(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, since unique_ptr needs the full type to delete it.
MariaDb::~MariaDb() = default;

std::string MariaDb::Version() const { return state_->pool.Version(); }

Error MariaDb::Find(const TableDesc& table, const Query& q, std::vector<Row>* rows, int64_t* count,
                    std::source_location loc) {
  auto start = std::chrono::steady_clock::now();
  Statement st;
  std::vector<Row> got;
  Error err = SelectStatement(table, q, &st);
  if (err.ok()) {
    Lease lease(&state_->pool);
    err = lease.Acquire();
    if (err.ok()) err = Select(lease.conn(), table, st, &got);
  }
  if (err.ok()) {
    *count = static_cast<int64_t>(got.size());
    *rows = std::move(got);
  }
  // *count is read only when err is ok, since a failed read does not set it.
  ReportStatement(loc, Since(start), err, err.ok() ? *count : 0,
                  explained(st, state_->pool.config().loc));
  return err;
}

Error MariaDb::First(const TableDesc& table, const Query& q, Row* row, std::source_location loc) {
  auto start = std::chrono::steady_clock::now();
  Statement st;
  std::vector<Row> got;
  Error err = FirstStatement(table, q, &st);
  if (err.ok()) {
    Lease lease(&state_->pool);
    err = lease.Acquire();
    if (err.ok()) err = Select(lease.conn(), table, st, &got);
  }
  // Unlike in Find, no row is an error. It is set before the report, so the diagnostic carries it,
  // and it keeps front() below off an empty vector.
  if (err.ok() && got.empty()) err = kRecordNotFound;
  if (err.ok()) *row = std::move(got.front());
  ReportStatement(loc, Since(start), err, err.ok() ? 1 : 0,
                  explained(st, state_->pool.config().loc));
  return err;
}

Error MariaDb::Insert(const TableDesc& table, RowSource* rows, int64_t* affected,
                      std::source_location loc) {
  auto start = std::chrono::steady_clock::now();
  *affected = 0;
  State& s = *state_;
  InsertOutcome out;
  Error err;
  {
    Lease lease(&s.pool);
    err = lease.Acquire();
    bool returning = false;
    if (err.ok() && rows->size() > 0 && s.useReturning) {
      err = s.pool.HasReturning(lease.conn(), &returning);
    }
    if (err.ok()) err = Exec(lease.conn(), "START TRANSACTION");
    // Remembers that a transaction was opened even after err turns bad; without one there is
    // nothing to roll back.
    bool begun = err.ok();
    if (err.ok()) {
      if (rows->size() == 0) {
        err = kEmptySlice;
      } else {
        InsertPlan plan = PlanInsert(table, *rows, returning, lease.conn().maxPacket);
        err = InsertRows(lease.conn(), table, *rows, plan, &out);
      }
    }
    if (begun && err.ok()) {
      err = Exec(lease.conn(), "COMMIT");
      if (!err.ok()) lease.conn().broken = true;  // committed or not: nobody knows
    } else if (begun && !lease.conn().broken) {
      // err keeps the failure that led here. If the rollback fails too, the broken mark makes the
      // pool close the connection instead of reusing it with a transaction possibly open.
      if (!Exec(lease.conn(), "ROLLBACK").ok()) lease.conn().broken = true;
    }
  }
  if (err.ok()) {
    // Keys reach the records only after COMMIT has succeeded, so a failed batch leaves the records
    // as they were.
    for (const auto& [i, key] : out.keys) rows->SetKey(i, key);
    *affected = out.count;
  }
  ReportInsert(loc, Since(start), err, out, *rows, s.pool.config().loc);
  return err;
}

Error MariaDb::Begin(std::unique_ptr<Tx>* tx, std::source_location loc) {
  return BeginTransaction(&state_->pool, state_->useReturning, loc, tx);
}

Error MariaDb::Ping() {
  Lease lease(&state_->pool);
  if (Error err = lease.Acquire(); !err.ok()) return err;
  if (mysql_ping(lease.conn().get()) != 0) return ConnError(lease.conn());
  return {};
}

Error Open(const std::string& dsn, std::unique_ptr<MariaDb>* db, std::source_location loc) {
  return Open(dsn, MariaDbOptions{}, db, loc);
}

Error Open(const std::string& dsn, const MariaDbOptions& options, std::unique_ptr<MariaDb>* db,
           std::source_location loc) {
  // The overloads pass loc along, so a failure names the original caller and not this line.
  return Open(ParseDsn(dsn), options, db, loc);
}

Error Open(const ParsedDsn& dsn, const MariaDbOptions& options, std::unique_ptr<MariaDb>* db,
           std::source_location loc) {
  Error err = dsn.error;
  // The pool takes its own copy of err: a parse error goes on failing each Acquire, while err here
  // decides whether to connect at all.
  auto state = std::make_unique<MariaDb::State>(dsn.config, err, options);
  if (err.ok()) {
    Lease lease(&state->pool);
    err = lease.Acquire();
    if (err.ok()) err = state->pool.FetchVersion(lease.conn());
    if (err.ok() && mysql_ping(lease.conn().get()) != 0) err = ConnError(lease.conn());
  }
  *db = std::make_unique<MariaDb>(std::move(state));
  if (!err.ok()) PrintDiagnostic(Priority::kError, OpenFailureText(CallerText(loc), err.message()));
  return err;
}

}  // namespace orderloader::database
