#pragma once
// The database seam: every statement the system sends goes through one of these operations on
// one table. MariaDb is the real side (mariadb.h); tests use FakeDb or a live server.
// A Db may be used by several tasks at once (a job body and the keep-alive ping).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"

namespace orderloader::database {

inline constexpr Sentinel kRecordNotFound{"record not found"};
inline constexpr Sentinel kEmptySlice{"empty slice found"};

enum class ValueType { kUint64, kInt64, kText, kTime };

struct Null {
  bool operator==(const Null&) const = default;
};
// One value bound to a statement or read from a result column.
using Value = std::variant<Null, uint64_t, int64_t, std::string, absl::Time>;

// A statement argument: one value, or a list that becomes a parenthesised placeholder group
// ("(NULL)" when empty).
struct Arg {
  std::variant<Value, std::vector<Value>> v;
  Arg(uint64_t x) : v(Value(x)) {}                   // NOLINT
  Arg(int64_t x) : v(Value(x)) {}                    // NOLINT
  Arg(int x) : v(Value(static_cast<int64_t>(x))) {}  // NOLINT
  Arg(std::string x) : v(Value(std::move(x))) {}     // NOLINT
  Arg(const char* x) : v(Value(std::string(x))) {}   // NOLINT
  Arg(absl::Time x) : v(Value(x)) {}                 // NOLINT
  Arg(std::vector<Value> xs) : v(std::move(xs)) {}   // NOLINT
};

struct ColumnDesc {
  std::string column;  // by the column rule from the field name
  std::string field;
  ValueType type;
};

// A record type as the layer sees it.
struct TableDesc {
  std::string table;
  std::vector<ColumnDesc> columns;  // field order
  int key = -1;                     // index of the auto-increment key column, -1 for none
  // Index of a column whose values the table holds once each (a unique index), -1 for none: a
  // batch whose keys are kept may go by the bulk load, its keys paired with its rows by it.
  int unique = -1;
};

// One value per column of the TableDesc, in column order; Null where the result had no column.
using Row = std::vector<Value>;

struct Query {
  std::vector<std::string> select;  // field or column names; empty selects "*"
  std::string where;                // written unchanged; one "?" per argument
  std::vector<Arg> args;
  std::string order;  // written unchanged
};

// The rows of a batch insert, produced on demand so a large batch is never copied whole.
// While an insert runs, Get may be called from a helper thread of the layer (never two calls
// at once): it must only read. SetKey comes after the statements, on the caller's thread.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t size() const = 0;
  virtual void Get(size_t i, Row* row) const = 0;  // every column, the key included
  virtual void SetKey(size_t i, uint64_t key) = 0;
  // Whether the caller keeps the keys the server generates. A batch whose keys nobody keeps may
  // go by the bulk mode's LOAD DATA, which returns none; one whose keys are kept only where its
  // table has a unique column to read them back by (TableDesc::unique).
  virtual bool KeysWanted() const { return true; }
};

// A row of a batch that the server refused for what it holds, with the server's message.
struct RefusedRow {
  size_t row = 0;  // position in the batch
  std::string error;
  bool operator==(const RefusedRow&) const = default;
};

// A transaction the caller holds: inserts on one connection until Commit or Rollback.
// Destroying it without either rolls back.
class Tx {
 public:
  virtual ~Tx() = default;
  // As Db::Insert, inside this transaction; a failed one leaves the transaction as it was before.
  virtual Error Insert(const TableDesc& table, RowSource* rows, int64_t* affected,
                       std::source_location loc = std::source_location::current()) = 0;
  // As Insert, but rows that the server refuses for what they hold (database::RefusesData: too
  // long, not valid text, an impossible date, out of range, over the packet limit) are found by
  // halving the batch inside this transaction, left out and listed in *refused in row order;
  // every other row is inserted here with its key written back, and that is success. Any other
  // failure is returned as from Insert; *refused may then still list rows found before it, and
  // the transaction may have ended (a refusal that cost the connection), so the caller rolls
  // back.
  virtual Error InsertSeparating(const TableDesc& table, RowSource* rows, int64_t* affected,
                                 std::vector<RefusedRow>* refused,
                                 std::source_location loc = std::source_location::current()) = 0;
  // One statement with one "?" per argument (a list becomes a placeholder group), inside this
  // transaction; *affected is the number of rows it changed (a row whose values stay as they
  // were is not counted). For the statements that are not a batch insert, such as the lease
  // check that ends a save transaction.
  virtual Error Exec(std::string_view sql, const std::vector<Arg>& args, int64_t* affected,
                     std::source_location loc = std::source_location::current()) = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

class Db {
 public:
  virtual ~Db() = default;
  // List read: fills *rows in server order; no rows is no error.
  virtual Error Find(const TableDesc& table, const Query& q, std::vector<Row>* rows, int64_t* count,
                     std::source_location loc = std::source_location::current()) = 0;
  // First-row read, ordered by q.order then the key ascending, LIMIT 1. kRecordNotFound when
  // nothing matches; *row is then left as it was.
  virtual Error First(const TableDesc& table, const Query& q, Row* row,
                      std::source_location loc = std::source_location::current()) = 0;
  // Batch insert in a transaction of its own; keys are written back through rows->SetKey.
  // An empty batch fails with kEmptySlice and sends no INSERT.
  virtual Error Insert(const TableDesc& table, RowSource* rows, int64_t* affected,
                       std::source_location loc = std::source_location::current()) = 0;
  virtual Error Begin(std::unique_ptr<Tx>* tx,
                      std::source_location loc = std::source_location::current()) = 0;
  virtual Error Ping() = 0;
};

}  // namespace orderloader::database
