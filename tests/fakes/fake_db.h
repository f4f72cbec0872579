#pragma once
// A Db for engine tests: records every call, keeps inserted rows per table, hands out increasing
// keys, and plays scripted results and failures. Nothing is evaluated: a Find returns what was
// queued for its table, else what a handler says, else the table's stored rows; a First returns
// what was queued, else what a handler says, else kRecordNotFound. Safe from any thread.
//
//   FakeDb db;
//   db.QueueFind(std::vector<model::Store>{{1, "S001"}});   // the next read of `store`
//   db.FailNextInserts(2, "Error 1205 (HY000): Lock wait timeout exceeded");
//   ... run the code under test ...
//   EXPECT_EQ(db.Inserted<model::ExtractorVexo>().size(), 3);

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "database/batch_insert.h"
#include "database/db.h"
#include "database/dsn.h"
#include "database/records.h"

namespace orderloader::fakes {

class FakeDb final : public database::Db {
 public:
  using Row = database::Row;
  using TableDesc = database::TableDesc;
  using Query = database::Query;

  struct Call {
    enum class Kind {
      kFind,
      kFirst,
      kInsert,
      kBegin,
      kTxInsert,
      kTxExec,
      kCommit,
      kRollback,
      kPing
    };
    Kind kind;
    std::string table;  // empty for Begin, Commit, Rollback, Ping
    Query query;        // Find and First
    // Insert and TxInsert: the rows as they were handed over (keys as before the call).
    std::vector<Row> rows;
    std::string sql;                  // TxExec
    std::vector<database::Arg> args;  // TxExec
    std::string file;                 // the caller's source location
    unsigned line = 0;
  };

  // --- Scripting -----------------------------------------------------------------------------
  // The next Find on `table` returns these rows (queued results are used in order).
  void QueueFind(const std::string& table, std::vector<Row> rows) {
    std::lock_guard<std::mutex> lock(mu_);
    finds_[table].push_back(std::move(rows));
  }
  template <class R>
  void QueueFind(const std::vector<R>& records) {
    QueueFind(std::string(R::TableName()), toRows(records));
  }
  // The next First on `table` returns this row.
  void QueueFirst(const std::string& table, Row row) {
    std::lock_guard<std::mutex> lock(mu_);
    firsts_[table].push_back(std::move(row));
  }
  template <class R>
  void QueueFirst(const R& record) {
    Row row;
    database::ToRow(record, &row);
    QueueFirst(std::string(R::TableName()), std::move(row));
  }
  // Called for a Find or First that has nothing queued; may fill the rows (or the row) and
  // return an error. A First handler that returns no row should return kRecordNotFound.
  using FindHandler = std::function<Error(const TableDesc&, const Query&, std::vector<Row>*)>;
  using FirstHandler = std::function<Error(const TableDesc&, const Query&, Row*)>;
  void OnFind(FindHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    onFind_ = std::move(h);
  }
  void OnFirst(FirstHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    onFirst_ = std::move(h);
  }
  // Answers a Tx::Exec: may set *affected (else 0, a statement that changed nothing) and
  // return an error. Runs with the FakeDb's lock held: it must not call back into it.
  using ExecHandler =
      std::function<Error(std::string_view sql, const std::vector<database::Arg>&, int64_t*)>;
  void OnExec(ExecHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    onExec_ = std::move(h);
  }
  // The next n calls of the kind fail with the text (and change nothing).
  void FailNextFinds(int n, std::string text) { setFail(&failFind_, n, std::move(text)); }
  void FailNextFirsts(int n, std::string text) { setFail(&failFirst_, n, std::move(text)); }
  // Inserts of both kinds: Db::Insert and Tx::Insert.
  void FailNextInserts(int n, std::string text) { setFail(&failInsert_, n, std::move(text)); }
  void FailNextBegins(int n, std::string text) { setFail(&failBegin_, n, std::move(text)); }
  void FailNextCommits(int n, std::string text) { setFail(&failCommit_, n, std::move(text)); }
  // The next n commits store their rows and still fail with the text, as a COMMIT does whose
  // answer is lost after the server made it durable.
  void LoseNextCommitAnswers(int n, std::string text) {
    setFail(&loseCommitAnswer_, n, std::move(text));
  }
  void FailNextPings(int n, std::string text) { setFail(&failPing_, n, std::move(text)); }
  // Rows of `table` for which why(row) is not empty are refused for their data, as the server
  // refuses a value too long for its column: an insert holding one fails with why's text (the
  // first such row's), and Tx::InsertSeparating leaves them out and lists them. The row is as
  // the description of the insert has it.
  using Refuser = std::function<std::string(const Row&)>;
  void RefuseRows(const std::string& table, Refuser why) {
    std::lock_guard<std::mutex> lock(mu_);
    refusers_[table] = std::move(why);
  }
  // The key the next inserted row of `table` without a key gets (default 1, then increasing).
  void SetNextKey(const std::string& table, uint64_t key) {
    std::lock_guard<std::mutex> lock(mu_);
    nextKey_[table] = key;
  }

  // --- Inspection ----------------------------------------------------------------------------
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<Call> calls(Call::Kind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }
  // Rows stored in the table (committed), with their keys, in insertion order; as rows of the
  // description they were inserted with.
  std::vector<Row> Stored(const std::string& table) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tables_.find(table);
    if (it == tables_.end()) return {};
    std::vector<Row> out;
    for (const StoredRow& s : it->second) out.push_back(s.row);
    return out;
  }
  // The committed records of R's table.
  template <class R>
  std::vector<R> Inserted() const {
    std::vector<R> out;
    std::vector<Row> rows;
    {
      std::lock_guard<std::mutex> lock(mu_);
      rows = projectLocked(database::Describe<R>(), {});
    }
    for (const Row& row : rows) {
      R r;
      database::FromRow(row, &r);
      out.push_back(std::move(r));
    }
    return out;
  }

  // --- Db ------------------------------------------------------------------------------------
  Error Find(const TableDesc& table, const Query& q, std::vector<Row>* rows, int64_t* count,
             std::source_location loc = std::source_location::current()) override {
    FindHandler handler;
    std::vector<Row> got;
    Error err;
    {
      std::lock_guard<std::mutex> lock(mu_);
      record(Call::Kind::kFind, table.table, loc).query = q;
      if (takeFail(&failFind_, &err)) return err;
      auto it = finds_.find(table.table);
      if (it != finds_.end() && !it->second.empty()) {
        got = std::move(it->second.front());
        it->second.pop_front();
        *rows = std::move(got);
        *count = static_cast<int64_t>(rows->size());
        return {};
      }
      handler = onFind_;
      if (!handler) got = projectLocked(table, q.select);
    }
    if (handler) err = handler(table, q, &got);
    if (!err.ok()) return err;
    *rows = std::move(got);
    *count = static_cast<int64_t>(rows->size());
    return {};
  }

  Error First(const TableDesc& table, const Query& q, Row* row,
              std::source_location loc = std::source_location::current()) override {
    FirstHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      record(Call::Kind::kFirst, table.table, loc).query = q;
      Error err;
      if (takeFail(&failFirst_, &err)) return err;
      auto it = firsts_.find(table.table);
      if (it != firsts_.end() && !it->second.empty()) {
        *row = std::move(it->second.front());
        it->second.pop_front();
        return {};
      }
      handler = onFirst_;
    }
    if (handler) return handler(table, q, row);
    return database::kRecordNotFound;
  }

  Error Insert(const TableDesc& table, database::RowSource* rows, int64_t* affected,
               std::source_location loc = std::source_location::current()) override {
    std::lock_guard<std::mutex> lock(mu_);
    return insertLocked(Call::Kind::kInsert, table, rows, affected, loc, nullptr);
  }

  Error Begin(std::unique_ptr<database::Tx>* tx,
              std::source_location loc = std::source_location::current()) override {
    std::lock_guard<std::mutex> lock(mu_);
    record(Call::Kind::kBegin, "", loc);
    Error err;
    if (takeFail(&failBegin_, &err)) return err;
    *tx = std::make_unique<FakeTx>(this);
    return {};
  }

  Error Ping() override {
    std::lock_guard<std::mutex> lock(mu_);
    record(Call::Kind::kPing, "", std::source_location::current());
    Error err;
    if (takeFail(&failPing_, &err)) return err;
    return {};
  }

 private:
  struct StoredRow {
    std::vector<std::string> columns;  // the description's column names, for projection
    Row row;
  };

  // Inserts of a transaction wait here until it commits.
  class FakeTx final : public database::Tx {
   public:
    explicit FakeTx(FakeDb* db) : db_(db) {}
    ~FakeTx() override {
      if (!done_) IgnoreError(Rollback());
    }
    FakeTx(const FakeTx&) = delete;  // holds pending rows
    FakeTx& operator=(const FakeTx&) = delete;
    Error Insert(const TableDesc& table, database::RowSource* rows, int64_t* affected,
                 std::source_location loc = std::source_location::current()) override {
      std::lock_guard<std::mutex> lock(db_->mu_);
      if (done_) return Error("sql: transaction has already been committed or rolled back");
      return db_->insertLocked(Call::Kind::kTxInsert, table, rows, affected, loc, &pending_);
    }
    // Halves as the real one does, one recorded kTxInsert per statement tried.
    Error InsertSeparating(const TableDesc& table, database::RowSource* rows, int64_t* affected,
                           std::vector<database::RefusedRow>* refused,
                           std::source_location loc = std::source_location::current()) override {
      std::lock_guard<std::mutex> lock(db_->mu_);
      refused->clear();
      *affected = 0;
      if (done_) return Error("sql: transaction has already been committed or rolled back");
      if (rows->size() == 0) {
        return db_->insertLocked(Call::Kind::kTxInsert, table, rows, affected, loc, &pending_);
      }
      std::vector<size_t> all(rows->size());
      for (size_t i = 0; i < all.size(); ++i) all[i] = i;
      auto tryRows = [&](const std::vector<size_t>& piece, bool* refusesData) -> Error {
        database::PieceRows view(rows, piece);
        int64_t stored = 0;
        Error err = db_->insertLocked(Call::Kind::kTxInsert, table, &view, &stored, loc, &pending_,
                                      refusesData);
        *affected += stored;
        return err;
      };
      return database::SeparateRefused(all, tryRows, refused);
    }
    Error Exec(std::string_view sql, const std::vector<database::Arg>& args, int64_t* affected,
               std::source_location loc = std::source_location::current()) override {
      std::lock_guard<std::mutex> lock(db_->mu_);
      *affected = 0;
      if (done_) return Error("sql: transaction has already been committed or rolled back");
      Call& c = db_->record(Call::Kind::kTxExec, "", loc);
      c.sql = std::string(sql);
      c.args = args;
      return db_->onExec_ ? db_->onExec_(sql, args, affected) : Error();
    }
    Error Commit() override {
      std::lock_guard<std::mutex> lock(db_->mu_);
      if (done_) return Error("sql: transaction has already been committed or rolled back");
      done_ = true;
      db_->record(Call::Kind::kCommit, "", std::source_location::current());
      Error err;
      if (db_->takeFail(&db_->failCommit_, &err)) return err;  // nothing of it is stored
      for (auto& [table, stored] : pending_) db_->tables_[table].push_back(std::move(stored));
      pending_.clear();
      if (db_->takeFail(&db_->loseCommitAnswer_, &err)) return err;  // stored all the same
      return {};
    }
    Error Rollback() override {
      std::lock_guard<std::mutex> lock(db_->mu_);
      if (done_) return Error("sql: transaction has already been committed or rolled back");
      done_ = true;
      db_->record(Call::Kind::kRollback, "", std::source_location::current());
      pending_.clear();
      return {};
    }

   private:
    FakeDb* db_;
    std::vector<std::pair<std::string, StoredRow>> pending_;
    bool done_ = false;
  };

  struct Fail {
    int left = 0;
    std::string text;
  };

  template <class R>
  static std::vector<Row> toRows(const std::vector<R>& records) {
    std::vector<Row> rows(records.size());
    for (size_t i = 0; i < records.size(); ++i) database::ToRow(records[i], &rows[i]);
    return rows;
  }

  void setFail(Fail* f, int n, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    f->left = n;
    f->text = std::move(text);
  }
  bool takeFail(Fail* f, Error* err) {
    if (f->left <= 0) return false;
    --f->left;
    *err = Error(f->text);
    return true;
  }

  Call& record(Call::Kind kind, std::string table, const std::source_location& loc) {
    Call c;
    c.kind = kind;
    c.table = std::move(table);
    c.file = loc.file_name();
    c.line = loc.line();
    calls_.push_back(std::move(c));
    return calls_.back();
  }

  Error insertLocked(Call::Kind kind, const TableDesc& table, database::RowSource* rows,
                     int64_t* affected, const std::source_location& loc,
                     std::vector<std::pair<std::string, StoredRow>>* pending,
                     bool* refusesData = nullptr) {
    *affected = 0;
    std::vector<Row> got(rows->size());
    for (size_t i = 0; i < got.size(); ++i) rows->Get(i, &got[i]);
    record(kind, table.table, loc).rows = got;
    Error err;
    if (takeFail(&failInsert_, &err)) return err;
    if (got.empty()) return database::kEmptySlice;
    if (auto refuser = refusers_.find(table.table); refuser != refusers_.end()) {
      for (const Row& row : got) {
        if (std::string why = refuser->second(row); !why.empty()) {
          if (refusesData != nullptr) *refusesData = true;
          return Error(std::move(why));
        }
      }
    }
    std::vector<std::string> columns;
    for (const auto& c : table.columns) columns.push_back(c.column);
    uint64_t& next = nextKey_.try_emplace(table.table, 1).first->second;
    for (size_t i = 0; i < got.size(); ++i) {
      if (table.key >= 0) {
        uint64_t* key = std::get_if<uint64_t>(&got[i][table.key]);
        if (key == nullptr || *key == 0) {
          got[i][table.key] = next;
          rows->SetKey(i, next++);
        }
      }
      StoredRow s{columns, std::move(got[i])};
      if (pending != nullptr) {
        pending->emplace_back(table.table, std::move(s));
      } else {
        tables_[table.table].push_back(std::move(s));
      }
    }
    *affected = static_cast<int64_t>(got.size());
    return {};
  }

  // Called with mu_ held. The stored rows of the table as rows of `table`, matched by column name;
  // with a selection, only the selected columns (by column or field name) carry values, as with a
  // real server.
  std::vector<Row> projectLocked(const TableDesc& table,
                                 const std::vector<std::string>& select) const {
    std::vector<Row> out;
    auto it = tables_.find(table.table);
    if (it == tables_.end()) return out;
    for (const StoredRow& s : it->second) {
      Row row(table.columns.size());
      for (size_t j = 0; j < table.columns.size(); ++j) {
        const auto& col = table.columns[j];
        if (!select.empty()) {
          bool picked = false;
          for (const std::string& name : select) picked |= name == col.column || name == col.field;
          if (!picked) continue;
        }
        for (size_t k = 0; k < s.columns.size(); ++k) {
          if (s.columns[k] == col.column) row[j] = s.row[k];
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<std::vector<Row>>> finds_;
  std::map<std::string, std::deque<Row>> firsts_;
  FindHandler onFind_;
  FirstHandler onFirst_;
  ExecHandler onExec_;
  Fail failFind_, failFirst_, failInsert_, failBegin_, failCommit_, failPing_;
  Fail loseCommitAnswer_;
  std::map<std::string, Refuser> refusers_;
  std::map<std::string, uint64_t> nextKey_;
  std::map<std::string, std::vector<StoredRow>> tables_;
};

// A parsed connection string written back in its own form (account, address, database and
// parseTime, the parts the fakes' tests set), so a test can say which one an opener was given;
// one that did not parse gives its error.
inline std::string DsnText(const database::ParsedDsn& dsn) {
  if (!dsn.error.ok()) return std::string(dsn.error.message());
  const database::DsnConfig& c = dsn.config;
  std::string text = c.user;
  if (!c.password.empty()) text += ":" + c.password;
  text += c.net == database::DsnConfig::Net::kUnix
              ? "@unix(" + c.socket + ")"
              : "@tcp(" + c.host + ":" + std::to_string(c.port) + ")";
  text += "/" + c.dbName;
  if (c.parseTime) text += "?parseTime=true";
  return text;
}

}  // namespace orderloader::fakes
