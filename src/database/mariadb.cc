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

namespace orderloader::database {

struct MariaDb::State {
  State(DsnConfig cfg, Error configError, const MariaDbOptions& opts)
      : pool(std::move(cfg), std::move(configError), opts.onStatement), options(opts) {}

  ConnectionPool pool;
  const MariaDbOptions options;

  // Whether inserts on c may take their keys through INSERT ... RETURNING.
  Error useReturning(Connection& c, bool* yes);
};

namespace {

constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";
// Set in a caller's transaction before a batch that goes in several statements.
constexpr std::string_view kSavepoint = "SAVEPOINT ol_batch";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT ol_batch";

using Steady = std::chrono::steady_clock;

absl::Duration since(Steady::time_point start) { return absl::FromChrono(Steady::now() - start); }

// The statement of a read, written out only when a diagnostic needs it.
StatementWriter explained(const Statement& st, absl::TimeZone zone) {
  return [&st, zone](const std::function<void(std::string_view)>& emit) {
    emit(ExplainStatement(st.sql, st.params, zone));
  };
}

StatementWriter plain(std::string_view sql) {
  return [sql](const std::function<void(std::string_view)>& emit) { emit(sql); };
}

// What one batch insert did, for its diagnostic and for writing the keys back.
struct InsertOutcome {
  InsertShape shape;
  bool sent = false;  // an INSERT went to the server: the diagnostic writes it out
  int64_t count = 0;
  std::vector<std::pair<size_t, uint64_t>> keys;  // applied only once the batch is through
};

// Executes the planned batch on c and keeps what the diagnostic and the key write-back need.
Error insertPlanned(Connection& c, const TableDesc& table, const RowSource& rows,
                    const InsertPlan& plan, InsertOutcome* out) {
  out->shape = plan.shape;
  out->sent = true;
  return InsertRows(c, table, rows, plan, &out->count, &out->keys);
}

// The insert's diagnostic: the whole batch written out piecewise, never held whole.
void reportInsert(const std::source_location& loc, Steady::time_point start, const Error& err,
                  const InsertOutcome& out, const RowSource& rows, absl::TimeZone zone) {
  ReportStatement(loc, since(start), err, err.ok() ? out.count : 0,
                  [&](const std::function<void(std::string_view)>& emit) {
                    if (out.sent) ExplainInsertTo(out.shape, rows, zone, emit);
                  });
}

}  // namespace

Error MariaDb::State::useReturning(Connection& c, bool* yes) {
  *yes = false;
  if (options.disableReturning) return {};
  // A handle whose opening failed learns the version from its first working connection.
  if (pool.Version().empty()) {
    if (Error err = pool.FetchVersion(c); !err.ok()) return err;
  }
  *yes = SupportsReturning(pool.Version());
  return {};
}

namespace {

class MariaDbTx final : public Tx {
 public:
  MariaDbTx(MariaDb::State* s, std::source_location loc) : s_(s), lease_(&s->pool), loc_(loc) {}
  ~MariaDbTx() override {
    if (!done_) IgnoreError(Rollback());  // an abandoned transaction stores nothing
  }
  MariaDbTx(const MariaDbTx&) = delete;  // holds a connection
  MariaDbTx& operator=(const MariaDbTx&) = delete;

  Error begin() {
    auto start = Steady::now();
    Error err = lease_.Acquire();
    if (err.ok()) err = Exec(lease_.conn(), "START TRANSACTION");
    ReportStatement(loc_, since(start), err, 0, plain("START TRANSACTION"));
    if (!err.ok()) {
      done_ = true;
      lease_.Release();
    }
    return err;
  }

  Error Insert(const TableDesc& table, RowSource* rows, int64_t* affected,
               std::source_location loc) override {
    auto start = Steady::now();
    *affected = 0;
    InsertOutcome out;
    Error err;
    if (done_) {
      err = Error(std::string(kTxDone));
    } else if (rows->size() == 0) {
      err = kEmptySlice;
    } else {
      bool returning = false;
      err = s_->useReturning(lease_.conn(), &returning);
      if (err.ok()) err = insertInTx(table, *rows, returning, &out);
    }
    if (err.ok()) {
      for (const auto& [i, key] : out.keys) rows->SetKey(i, key);
      *affected = out.count;
    }
    reportInsert(loc, start, err, out, *rows, s_->pool.config().loc);
    return err;
  }

  Error Commit() override { return finish("COMMIT"); }
  Error Rollback() override { return finish("ROLLBACK"); }

 private:
  // A batch in several statements is taken back whole when a later one fails; a single
  // statement is undone by the server on its own.
  Error insertInTx(const TableDesc& table, const RowSource& rows, bool returning,
                   InsertOutcome* out) {
    Connection& c = lease_.conn();
    InsertPlan plan = PlanInsert(table, rows, returning, c.maxPacket);
    out->shape = plan.shape;
    if (plan.split()) {
      if (Error err = Exec(c, kSavepoint); !err.ok()) return err;
    }
    Error err = insertPlanned(c, table, rows, plan, out);
    if (!err.ok() && plan.split()) undoPieces();
    return err;
  }

  Error finish(std::string_view sql) {
    if (done_) return Error(std::string(kTxDone));
    done_ = true;
    auto start = Steady::now();
    Error err = Exec(lease_.conn(), sql);
    // After a failed COMMIT or ROLLBACK nobody knows the transaction's state: the connection
    // is closed, which makes the server roll back whatever is left.
    if (!err.ok()) lease_.conn().broken = true;
    lease_.Release();
    ReportStatement(loc_, since(start), err, 0, plain(sql));
    return err;
  }

  // After a failed batch in several statements: takes back the ones that went through. Where
  // that fails (the connection broke, or the server already ended the transaction), the
  // transaction ends here: its connection is closed, which rolls back all of it, and a later
  // Commit fails instead of storing part of the batch.
  void undoPieces() {
    Connection& c = lease_.conn();
    if (!c.broken && Exec(c, kRollbackToSavepoint).ok()) return;
    c.broken = true;
    done_ = true;
    lease_.Release();
  }

  MariaDb::State* s_;
  Lease lease_;
  std::source_location loc_;
  bool done_ = false;
};

}  // namespace

MariaDb::MariaDb(std::unique_ptr<State> state) : state_(std::move(state)) {}
MariaDb::~MariaDb() = default;

std::string MariaDb::Version() const { return state_->pool.Version(); }

Error MariaDb::Find(const TableDesc& table, const Query& q, std::vector<Row>* rows, int64_t* count,
                    std::source_location loc) {
  auto start = Steady::now();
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
  ReportStatement(loc, since(start), err, err.ok() ? *count : 0,
                  explained(st, state_->pool.config().loc));
  return err;
}

Error MariaDb::First(const TableDesc& table, const Query& q, Row* row, std::source_location loc) {
  auto start = Steady::now();
  Statement st;
  std::vector<Row> got;
  Error err = FirstStatement(table, q, &st);
  if (err.ok()) {
    Lease lease(&state_->pool);
    err = lease.Acquire();
    if (err.ok()) err = Select(lease.conn(), table, st, &got);
  }
  if (err.ok() && got.empty()) err = kRecordNotFound;
  if (err.ok()) *row = std::move(got.front());
  ReportStatement(loc, since(start), err, err.ok() ? 1 : 0,
                  explained(st, state_->pool.config().loc));
  return err;
}

Error MariaDb::Insert(const TableDesc& table, RowSource* rows, int64_t* affected,
                      std::source_location loc) {
  auto start = Steady::now();
  *affected = 0;
  State& s = *state_;
  InsertOutcome out;
  Error err;
  {
    Lease lease(&s.pool);
    err = lease.Acquire();
    bool returning = false;
    if (err.ok() && rows->size() > 0) err = s.useReturning(lease.conn(), &returning);
    if (err.ok()) err = Exec(lease.conn(), "START TRANSACTION");
    bool begun = err.ok();
    if (err.ok()) {
      if (rows->size() == 0) {
        err = kEmptySlice;
      } else {
        InsertPlan plan = PlanInsert(table, *rows, returning, lease.conn().maxPacket);
        err = insertPlanned(lease.conn(), table, *rows, plan, &out);
      }
    }
    if (begun && err.ok()) {
      err = Exec(lease.conn(), "COMMIT");
      if (!err.ok()) lease.conn().broken = true;  // committed or not: nobody knows
    } else if (begun && !lease.conn().broken) {
      if (!Exec(lease.conn(), "ROLLBACK").ok()) lease.conn().broken = true;
    }
  }
  if (err.ok()) {
    for (const auto& [i, key] : out.keys) rows->SetKey(i, key);
    *affected = out.count;
  }
  reportInsert(loc, start, err, out, *rows, s.pool.config().loc);
  return err;
}

Error MariaDb::Begin(std::unique_ptr<Tx>* tx, std::source_location loc) {
  auto t = std::make_unique<MariaDbTx>(state_.get(), loc);
  Error err = t->begin();
  if (!err.ok()) {
    tx->reset();
    return err;
  }
  *tx = std::move(t);
  return {};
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
  DsnConfig cfg;
  Error err = ParseDsn(dsn, &cfg);
  auto state = std::make_unique<MariaDb::State>(std::move(cfg), err, options);
  if (err.ok()) {
    Lease lease(&state->pool);
    err = lease.Acquire();
    if (err.ok()) err = state->pool.FetchVersion(lease.conn());
    if (err.ok() && mysql_ping(lease.conn().get()) != 0) err = ConnError(lease.conn());
  }
  *db = std::make_unique<MariaDb>(std::move(state));
  if (!err.ok()) PrintDiagnostic(OpenFailureText(CallerText(loc), err.message()));
  return err;
}

}  // namespace orderloader::database
