#include "database/transaction.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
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
    printHeldBack();
  }
  MariaDbTx(const MariaDbTx&) = delete;  // holds a connection
  MariaDbTx& operator=(const MariaDbTx&) = delete;

  Error begin() {
    auto start = std::chrono::steady_clock::now();
    Error err = lease_.Acquire();
    if (err.ok()) err = database::Exec(lease_.conn(), "START TRANSACTION");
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
      holdBack(SlowInsertEntry(loc, Since(start), out, *rows, pool_->config().loc));
    } else {
      printHeldBack();
      ReportInsert(loc, Since(start), err, out, *rows, pool_->config().loc);
    }
    return err;
  }

  Error InsertSeparating(const TableDesc& table, RowSource* rows, int64_t* affected,
                         std::vector<RefusedRow>* refused, std::source_location loc) override {
    refused->clear();
    // Nothing to separate: the plain insert says why, with its diagnostic.
    if (done_ || rows->size() == 0) return Insert(table, rows, affected, loc);
    auto start = std::chrono::steady_clock::now();
    *affected = 0;
    const absl::TimeZone zone = pool_->config().loc;
    bool returning = false;
    if (useReturning_) {
      if (Error err = pool_->HasReturning(lease_.conn(), &returning); !err.ok()) {
        printHeldBack();
        ReportInsert(loc, Since(start), err, InsertOutcome{}, *rows, zone);
        return err;
      }
    }
    const InsertPlan whole = PlanInsert(table, *rows, returning, lease_.conn().maxPacket);
    std::vector<size_t> candidates;
    candidates.reserve(whole.rows);
    separateOversized(*rows, whole, refused, &candidates);

    InsertOutcome done;  // what the pieces that went through stored, by the batch's positions
    done.shape = whole.shape;
    done.sent = true;
    bool first = true;
    auto tryRows = [&](const std::vector<size_t>& piece, bool* refusesData) -> Error {
      if (done_) return ended_.ok() ? Error(std::string(kTxDone)) : ended_;
      auto pieceStart = std::chrono::steady_clock::now();
      PieceRows view(rows, piece);
      InsertOutcome out;
      Error err = piece.size() == whole.rows
                      ? insert(table, view, whole, &out)
                      : insert(table, view,
                               PlanInsert(table, view, returning, lease_.conn().maxPacket), &out);
      if (err.ok()) {
        // The piece's positions become the batch's; the first piece's list is taken over, not
        // copied, so a batch that goes through whole holds its keys once.
        for (auto& [i, key] : out.keys) i = piece[i];
        if (done.keys.empty()) {
          done.keys = std::move(out.keys);
        } else {
          done.keys.insert(done.keys.end(), out.keys.begin(), out.keys.end());
        }
        done.count += out.count;
        first = false;
        return {};
      }
      Connection& c = lease_.conn();
      *refusesData = !done_ && RefusesData(c.lastError);
      // The whole batch and each row found show their statement; the halves between them would
      // only repeat the first.
      if (first || piece.size() == 1 || !*refusesData) {
        printHeldBack();
        ReportInsert(loc, Since(pieceStart), err, out, view, zone);
      }
      first = false;
      // A refusal that cost the connection (a packet over the limit) also ended the
      // transaction: later pieces fail at once with this error.
      if (!done_ && c.broken) end(err);
      return err;
    };
    Error err = SeparateRefused(candidates, tryRows, refused);
    std::sort(refused->begin(), refused->end(),
              [](const RefusedRow& a, const RefusedRow& b) { return a.row < b.row; });
    if (!err.ok()) return err;
    for (const auto& [i, key] : done.keys) rows->SetKey(i, key);
    *affected = done.count;
    holdBack(SlowInsertEntry(loc, Since(start), done, *rows, zone));
    return {};
  }

  Error Exec(std::string_view sql, const std::vector<Arg>& args, int64_t* affected,
             std::source_location loc) override {
    auto start = std::chrono::steady_clock::now();
    *affected = 0;
    Statement st;
    Error err;
    if (done_) {
      err = Error(std::string(kTxDone));
    } else {
      err = ExpandCondition(sql, args, &st.sql, &st.params);
      if (err.ok()) err = Execute(lease_.conn(), st, affected);
    }
    const absl::TimeZone zone = pool_->config().loc;
    printHeldBack();  // in the order the statements ran
    ReportStatement(loc, Since(start), err, *affected,
                    [&](const std::function<void(std::string_view)>& emit) {
                      if (!st.sql.empty()) emit(ExplainStatement(st.sql, st.params, zone));
                    });
    return err;
  }

  Error Commit() override { return finish("COMMIT"); }
  Error Rollback() override { return finish("ROLLBACK"); }

 private:
  Error insert(const TableDesc& table, const RowSource& rows, bool returning, InsertOutcome* out) {
    return insert(table, rows, PlanInsert(table, rows, returning, lease_.conn().maxPacket), out);
  }

  // A batch in several statements is taken back whole when a later one fails; a single
  // statement is undone by the server on its own.
  Error insert(const TableDesc& table, const RowSource& rows, const InsertPlan& plan,
               InsertOutcome* out) {
    Connection& c = lease_.conn();
    out->shape = plan.shape;
    // Once the server did not take a load as sent, the rest of the transaction goes by INSERT:
    // the separation of refused rows then works on the INSERTs' own errors. Rows whose keys are
    // kept go by the load only where the table has a unique column to read the keys back by.
    const bool keysReadBack = rows.KeysWanted() && table.key >= 0 && table.unique >= 0;
    if (pool_->localInfile() && !bulkRejected_ && (!rows.KeysWanted() || keysReadBack) &&
        !plan.shape.withKey) {
      bool stored = false;
      Error err = load(plan.shape, rows, out, &stored);
      // In the same transaction, so the keys are those of the rows just loaded.
      if (stored && keysReadBack) err = ReadLoadedKeys(c, table, rows, &out->keys);
      if (stored || !err.ok()) return err;
      if (done_) return ended_.ok() ? Error(std::string(kTxDone)) : ended_;
    }
    if (plan.split()) {
      if (Error err = database::Exec(c, kSavepoint); !err.ok()) return err;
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
    if (Error err = database::Exec(c, kSavepoint); !err.ok()) return err;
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
        Warnln("Bulk load refused by the server, storing rows by INSERT:", err);
      }
    } else {
      bulkRejected_ = true;
      Warnln(StrCat("Bulk load of ", shape.table->table, " not taken as sent, storing by INSERT:"),
             err);
    }
    return {};
  }

  // Rows whose execute packet alone would pass the server's limit go to *refused without being
  // sent; the others' positions to *candidates. Only a plan whose largest row is too large
  // costs a second pass over the rows.
  void separateOversized(const RowSource& rows, const InsertPlan& plan,
                         std::vector<RefusedRow>* refused, std::vector<size_t>* candidates) {
    const uint64_t limit = lease_.conn().maxPacket;
    if (PacketLimitRefusal(plan.maxRowBytes, limit).empty()) {
      for (size_t i = 0; i < plan.rows; ++i) candidates->push_back(i);
      return;
    }
    Row row;
    for (size_t i = 0; i < plan.rows; ++i) {
      rows.Get(i, &row);
      std::string why = PacketLimitRefusal(RowBytes(plan.shape, row), limit);
      if (why.empty()) {
        candidates->push_back(i);
      } else {
        refused->push_back(RefusedRow{i, std::move(why)});
      }
    }
  }

  // Ends the transaction after a failure that left its connection unusable: the connection is
  // closed, which rolls back all of it, and later statements return why.
  void end(const Error& why) {
    ended_ = why;
    done_ = true;
    lease_.Release();
  }

  Error finish(std::string_view sql) {
    if (done_) return ended_.ok() ? Error(std::string(kTxDone)) : ended_;
    done_ = true;
    auto start = std::chrono::steady_clock::now();
    Error err = database::Exec(lease_.conn(), sql);
    // After a failed COMMIT or ROLLBACK nobody knows the transaction's state: the connection
    // is closed, which makes the server roll back whatever is left.
    if (!err.ok()) lease_.conn().broken = true;
    lease_.Release();
    printHeldBack();
    ReportStatement(loc_, Since(start), err, 0, plain(sql));
    return err;
  }

  // A slow insert's entry waits for the end of the transaction, so that writing it to standard
  // output (a pipe to the journal that may be slow to take it) never holds up the statements
  // and the COMMIT behind it. Entries of failures are printed at once, after the held ones.
  void holdBack(std::string text) {
    if (!text.empty()) heldBack_.push_back({absl::Now(), std::move(text)});
  }
  void printHeldBack() {
    for (const auto& [when, text] : heldBack_) PrintDiagnosticAt(Priority::kWarning, when, text);
    heldBack_.clear();
  }

  // After a failed batch in several statements: takes back the ones that went through. Where
  // that fails (the connection broke, or the server already ended the transaction), the
  // transaction ends here: its connection is closed, which rolls back all of it, and a later
  // Commit fails instead of storing part of the batch.
  void undoPieces() {
    Connection& c = lease_.conn();
    if (!c.broken && database::Exec(c, kRollbackToSavepoint).ok()) return;
    c.broken = true;
    done_ = true;
    lease_.Release();
  }

  ConnectionPool* pool_;
  const bool useReturning_;
  Lease lease_;
  std::source_location loc_;
  bool done_ = false;
  Error ended_;                // why the transaction ended on its own, if it did
  bool bulkRejected_ = false;  // a load was not taken as sent: no more loads in this one
  // Slow inserts' entries not printed yet, with the time each was made.
  std::vector<std::pair<absl::Time, std::string>> heldBack_;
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
