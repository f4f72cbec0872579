#include "database/transaction.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/batch_insert.h"
#include "database/bulk_load.h"
#include "database/connection.h"
#include "database/diagnostics.h"
#include "database/execute.h"
#include "database/load_data.h"

namespace orderloader::database {
namespace {

constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";
// Set before a batch that goes in several statements.
constexpr std::string_view kSavepoint = "SAVEPOINT ol_batch";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT ol_batch";

StatementWriter plain(std::string_view sql) {
  return [sql](const std::function<void(std::string_view)>& emit) { emit(sql); };
}

class MariaDbTx final : public Tx {
 public:
  MariaDbTx(ConnectionPool* pool, bool useReturning, std::source_location loc)
      : pool_(pool), useReturning_(useReturning), lease_(pool), loc_(loc) {}
  ~MariaDbTx() override {
    if (!done_) IgnoreError(Rollback());  // an abandoned transaction stores nothing
  }
  MariaDbTx(const MariaDbTx&) = delete;  // holds a connection
  MariaDbTx& operator=(const MariaDbTx&) = delete;

  Error begin() {
    auto start = std::chrono::steady_clock::now();
    Error err = lease_.Acquire();
    if (err.ok()) err = Exec(lease_.conn(), "START TRANSACTION");
    ReportStatement(loc_, Since(start), err, 0, plain("START TRANSACTION"));
    if (!err.ok()) {
      done_ = true;
      lease_.Release();
    }
    return err;
  }

  Error Insert(const TableDesc& table, RowSource* rows, int64_t* affected,
               std::source_location loc) override {
    auto start = std::chrono::steady_clock::now();
    *affected = 0;
    InsertOutcome out;
    Error err;
    if (done_) {
      err = Error(std::string(kTxDone));
    } else if (rows->size() == 0) {
      err = kEmptySlice;
    } else {
      bool returning = false;
      if (useReturning_) err = pool_->HasReturning(lease_.conn(), &returning);
      if (err.ok()) err = insert(table, *rows, returning, &out);
    }
    if (err.ok()) {
      for (const auto& [i, key] : out.keys) rows->SetKey(i, key);
      *affected = out.count;
    }
    ReportInsert(loc, Since(start), err, out, *rows, pool_->config().loc);
    return err;
  }

  Error Commit() override { return finish("COMMIT"); }
  Error Rollback() override { return finish("ROLLBACK"); }

 private:
  // A batch in several statements is taken back whole when a later one fails; a single
  // statement is undone by the server on its own.
  Error insert(const TableDesc& table, const RowSource& rows, bool returning, InsertOutcome* out) {
    Connection& c = lease_.conn();
    InsertPlan plan = PlanInsert(table, rows, returning, c.maxPacket);
    out->shape = plan.shape;
    if (pool_->localInfile() && !rows.KeysWanted() && !plan.shape.withKey) {
      bool stored = false;
      Error err = load(plan.shape, rows, out, &stored);
      if (stored || !err.ok()) return err;
      if (done_) return Error(std::string(kTxDone));
    }
    if (plan.split()) {
      if (Error err = Exec(c, kSavepoint); !err.ok()) return err;
    }
    Error err = InsertRows(c, table, rows, plan, out);
    if (!err.ok() && plan.split()) undoPieces();
    return err;
  }

  // The bulk mode: the rows by LOAD DATA. *stored tells whether they are in; when they are not
  // and no error is returned, the transaction is as it was before and the INSERTs go next: the
  // server refused local infile (noted once for the pool), or did not take every value exactly
  // as sent, which the INSERTs then store or refuse with the value's own error (and where the
  // caller isolates bad values, it does so on the INSERTs).
  Error load(const InsertShape& shape, const RowSource& rows, InsertOutcome* out, bool* stored) {
    Connection& c = lease_.conn();
    *stored = false;
    if (Error err = Exec(c, kSavepoint); !err.ok()) return err;
    int64_t count = 0;
    LoadOutcome outcome = LoadOutcome::kFailed;
    Error err = LoadRows(c, shape, rows, &count, &outcome);
    if (outcome == LoadOutcome::kLoaded) {
      *stored = true;
      out->sent = true;
      out->loadSql = LoadDataSql(shape, HandshakeCharset(*c.cfg));
      out->count = count;
      return {};
    }
    if (outcome == LoadOutcome::kFailed) {
      out->sent = true;
      out->loadSql = LoadDataSql(shape, HandshakeCharset(*c.cfg));
      return err;
    }
    undoPieces();
    if (done_) return err;  // the savepoint is gone with the transaction: nothing is stored
    if (outcome == LoadOutcome::kRefused) {
      if (pool_->MarkLocalInfileRefused()) {
        Logln("Bulk load refused by the server, storing rows by INSERT:", err);
      }
    } else {
      Logln(StrCat("Bulk load of ", shape.table->table, " not taken as sent, storing by INSERT:"),
            err);
    }
    return {};
  }

  Error finish(std::string_view sql) {
    if (done_) return Error(std::string(kTxDone));
    done_ = true;
    auto start = std::chrono::steady_clock::now();
    Error err = Exec(lease_.conn(), sql);
    // After a failed COMMIT or ROLLBACK nobody knows the transaction's state: the connection
    // is closed, which makes the server roll back whatever is left.
    if (!err.ok()) lease_.conn().broken = true;
    lease_.Release();
    ReportStatement(loc_, Since(start), err, 0, plain(sql));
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

  ConnectionPool* pool_;
  const bool useReturning_;
  Lease lease_;
  std::source_location loc_;
  bool done_ = false;
};

}  // namespace

Error BeginTransaction(ConnectionPool* pool, bool useReturning, std::source_location loc,
                       std::unique_ptr<Tx>* tx) {
  auto t = std::make_unique<MariaDbTx>(pool, useReturning, loc);
  Error err = t->begin();
  if (!err.ok()) {
    tx->reset();
    return err;
  }
  *tx = std::move(t);
  return {};
}

}  // namespace orderloader::database
