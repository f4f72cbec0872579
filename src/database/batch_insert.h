#pragma once
// The batch insert as far as it needs no server: which columns go and whether the key goes last,
// the INSERT text and the values its placeholders stand for, how a batch is cut to fit the
// server's placeholder and packet limits, the chunks handed to the connection, and the whole
// insert written out for a diagnostic. The connection side that executes a plan is
// InsertRows in execute.h.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "database/db.h"

namespace orderloader::database {

// The server refuses to prepare a statement with more placeholders than this.
inline constexpr size_t kMaxPlaceholders = 65535;
// Rows per INSERT when a batch does not fit into one statement: as fast as the largest legal
// statements, and small enough that one prepared statement serves every full chunk.
inline constexpr size_t kChunkRows = 1000;

// The key a row holds, 0 when the table has no key or the row none.
uint64_t KeyOf(const TableDesc& table, const Row& row);

// The form of one batch insert: which columns go, and whether the key goes last.
struct InsertShape {
  const TableDesc* table = nullptr;
  std::vector<int> columns;  // every column but the auto-increment key, in field order
  bool withKey = false;      // some row holds a key: the key column goes last
  bool returning = false;    // INSERT ... RETURNING the key
};
InsertShape MakeInsertShape(const TableDesc& table, bool withKey, bool returning);

// INSERT INTO `t` (`a`,`b`) VALUES (?,?),(?,?) for rows[0..n); with the key column, a row
// without a key sends DEFAULT there.
std::string InsertSql(const InsertShape& shape, const Row* rows, size_t n);
// The values InsertSql's placeholders stand for, in order.
void AppendInsertParams(const InsertShape& shape, const Row& row, std::vector<const Value*>* out);

// About what a row costs in an execute packet: type, length and bytes of every value.
size_t RowBytes(const InsertShape& shape, const Row& row);

// How a batch goes to the server: the statement's shape and the rows of one INSERT.
struct InsertPlan {
  InsertShape shape;
  size_t rows = 0;
  size_t chunk = 0;        // rows per INSERT; the last one may have fewer
  size_t maxRowBytes = 0;  // RowBytes of the largest row
  bool split() const { return chunk < rows; }
};

// One pass over the batch: whether any row holds a key (which adds the key column), and how
// large the rows are. The batch goes in one statement unless that would pass the placeholder
// limit or half the packet limit (maxPacket, in bytes); then in chunks of kChunkRows rows, fewer
// where the largest row would not leave that many in half a packet, and at least one.
InsertPlan PlanInsert(const TableDesc& table, const RowSource& src, bool returning,
                      uint64_t maxPacket);

// One chunk of a batch insert: its rows and their values bound for the execute by Binder, which
// has Bind(const std::vector<const Value*>& values, absl::TimeZone zone). The bound values point
// into rows, so a chunk stays put until its statement has been executed.
template <class Binder>
struct InsertChunk {
  size_t begin = 0;
  size_t count = 0;
  std::vector<Row> rows;  // rows[0..count) are the batch's rows begin..begin+count
  std::vector<const Value*> params;
  Binder binder;
};

// Makes the chunks of a batch in order, each one ahead on a helper thread while the caller
// executes the one before, so the client's share of a large batch mostly overlaps the server's.
// Take() hands out the next chunk, valid until the next Take(). The helper only reads the
// RowSource, while the caller waits in the insert; src and shape must outlive the maker.
template <class Binder>
class ChunkMaker {
 public:
  ChunkMaker(const RowSource& src, const InsertShape& shape, absl::TimeZone zone, size_t chunk,
             size_t n)
      : src_(src), shape_(shape), zone_(zone), chunk_(chunk), n_(n) {}
  ~ChunkMaker() {
    if (ahead_.valid()) ahead_.wait();  // never leave the helper writing into a freed chunk
  }
  ChunkMaker(const ChunkMaker&) = delete;  // the helper holds pointers into it
  ChunkMaker& operator=(const ChunkMaker&) = delete;

  // Call only while chunks are left: ceil(n / chunk) times in all.
  InsertChunk<Binder>& Take() {
    InsertChunk<Binder>& cur = chunks_[next_ % 2];
    if (ahead_.valid()) {
      ahead_.get();
    } else {
      make(&cur, next_ * chunk_);
    }
    ++next_;
    if (next_ * chunk_ < n_) {
      InsertChunk<Binder>* following = &chunks_[next_ % 2];
      const size_t begin = next_ * chunk_;
      try {
        ahead_ =
            std::async(std::launch::async, [this, following, begin] { make(following, begin); });
      } catch (const std::system_error&) {
        // No thread to be had: the next chunk is made in Take(), as it would be without one.
      }
    }
    return cur;
  }

 private:
  void make(InsertChunk<Binder>* c, size_t begin) const {
    c->begin = begin;
    c->count = std::min(chunk_, n_ - begin);
    if (c->rows.size() < c->count) c->rows.resize(c->count);
    for (size_t j = 0; j < c->count; ++j) src_.Get(begin + j, &c->rows[j]);
    c->params.clear();
    for (size_t j = 0; j < c->count; ++j) AppendInsertParams(shape_, c->rows[j], &c->params);
    c->binder.Bind(c->params, zone_);
  }

  const RowSource& src_;
  const InsertShape& shape_;
  const absl::TimeZone zone_;
  const size_t chunk_;
  const size_t n_;
  InsertChunk<Binder> chunks_[2];
  size_t next_ = 0;  // index of the chunk that Take() hands out next
  std::future<void> ahead_;
};

// A diagnostic writes out this many rows at each end of a batch and says how many it left out
// between them: what a failed or slow insert of a million rows prints stays a few lines.
inline constexpr size_t kExplainedEndRows = 3;

// The batch insert written out as one statement, the text a failed or slow insert shows in its
// diagnostic: the first and the last kExplainedEndRows rows, "... <n> rows left out ..." between
// them, each text value cut as AppendExplainedValue does.
std::string ExplainInsert(const InsertShape& shape, const RowSource& rows, absl::TimeZone zone);
// The same text handed to emit in pieces, one per row.
void ExplainInsertTo(const InsertShape& shape, const RowSource& rows, absl::TimeZone zone,
                     const std::function<void(std::string_view piece)>& emit);

// What one batch insert did: for its diagnostic, and for writing the keys back once the batch is
// through (a failed insert writes none).
struct InsertOutcome {
  InsertShape shape;
  bool sent = false;    // an INSERT went to the server: the diagnostic writes it out
  std::string loadSql;  // the bulk mode's LOAD DATA that stored the rows instead, if any
  int64_t count = 0;    // rows stored
  std::vector<std::pair<size_t, uint64_t>> keys;  // (row index, key the server generated)
};

// The insert's diagnostic (ReportStatement) with the whole batch written out piecewise, never
// held whole; an insert that sent nothing shows no statement.
void ReportInsert(const std::source_location& loc, absl::Duration elapsed, const Error& err,
                  const InsertOutcome& out, const RowSource& rows, absl::TimeZone zone);

// The slow-statement entry ReportInsert prints for an insert that went through in elapsed, as
// text to be printed later (PrintDiagnosticAt), or empty when the insert was not slow. The text
// is the capped one (the ends of the batch, long values cut), so it is small whatever the batch,
// and it is made from the rows as they are now: call it where ReportInsert would be called.
std::string SlowInsertEntry(const std::source_location& loc, absl::Duration elapsed,
                            const InsertOutcome& out, const RowSource& rows, absl::TimeZone zone);

// Whether an error number of the server or the client says that the data of the rows is at
// fault: too long for its column, not a valid string in its character set, an impossible date
// or time, out of range, NULL where none may go, truncated, a failed CHECK, or a packet over the
// limit. The same rows then fail the same way on every attempt, so they are refused, not
// retried. Outages, lost connections, lock waits, deadlocks, missing rights, a missing table or
// column and duplicate keys are not: they belong to the server or to this program.
bool RefusesData(unsigned code);

// The rows of another RowSource at the given positions, in that order; keys go back to the rows
// they belong to. src must outlive the view.
class PieceRows final : public RowSource {
 public:
  PieceRows(RowSource* src, const std::vector<size_t>& positions)
      : src_(src), positions_(positions) {}
  size_t size() const override { return positions_.size(); }
  void Get(size_t i, Row* row) const override { src_->Get(positions_[i], row); }
  void SetKey(size_t i, uint64_t key) override { src_->SetKey(positions_[i], key); }
  bool KeysWanted() const override { return src_->KeysWanted(); }

 private:
  RowSource* src_;
  const std::vector<size_t>& positions_;
};

// Inserts the batch's rows at these positions (ascending) in one go, leaving the transaction as
// it was when it fails; *refusesData tells whether RefusesData holds for the failure.
using TryRows = absl::FunctionRef<Error(const std::vector<size_t>& rows, bool* refusesData)>;

// Inserts the rows at these positions and finds those the server refuses for their data: a piece
// refused so is halved and each half tried again, down to single rows, which are left out and
// appended to *refused with the server's message. k bad rows among n cost about
// 1 + 2k*log2(n) statements, and every good row is inserted once. Stops at the first other
// failure and returns it.
Error SeparateRefused(const std::vector<size_t>& rows, TryRows tryRows,
                      std::vector<RefusedRow>* refused);

// Why a row of rowBytes (RowBytes) cannot go to the server at all, empty when it can: its
// execute packet alone would pass the packet limit (maxPacket bytes), and the server would
// answer by dropping the connection and with it the transaction.
std::string PacketLimitRefusal(size_t rowBytes, uint64_t maxPacket);

// Whether the server's version answer names a MariaDB of 10.5 or later, which has
// INSERT ... RETURNING.
bool SupportsReturning(std::string_view version);

}  // namespace orderloader::database
