/*
 * Builds multi-row INSERT statements and handles what surrounds them: planning, reporting and
 * isolating refused rows. PlanInsert scans the rows once to fix the column layout and the rows per
 * statement; InsertSql and AppendInsertParams then turn that same shape into placeholders and
 * values, and must agree on each row. ExplainInsertTo writes the statement with its values filled
 * in, for the diagnostics and the slow-statement entry. SeparateRefused narrows a failed batch
 * down to the rows the server will not take.
 */
#include "database/batch_insert.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "database/diagnostics.h"
#include "database/statement.h"

namespace orderloader::database {

// Returns 0 for "no key to send": the table has no key column, the row is too short, or the value
// is not a 64-bit integer. A stored 0 means the same, while a negative key converts to a large
// non-zero number and counts as set.
uint64_t KeyOf(const TableDesc& table, const Row& row) {
  if (table.key < 0 || static_cast<size_t>(table.key) >= row.size()) return 0;
  const Value& v = row[table.key];
  if (const uint64_t* u = std::get_if<uint64_t>(&v)) return *u;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
  return 0;
}

// The key never appears in columns; it is written last, and only when withKey holds. The shape
// keeps a pointer to table, so the table must outlive it.
InsertShape MakeInsertShape(const TableDesc& table, bool withKey, bool returning) {
  InsertShape s;
  s.table = &table;
  for (int i = 0; i < static_cast<int>(table.columns.size()); ++i) {
    if (i != table.key) s.columns.push_back(i);
  }
  s.withKey = withKey && table.key >= 0;
  s.returning = returning && table.key >= 0;
  return s;
}

namespace {

void appendInsertHead(const InsertShape& s, std::string* out) {
  out->append("INSERT INTO ");
  AppendQuotedName(out, s.table->table);
  out->append(" (");
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendQuotedName(out, s.table->columns[s.columns[i]].column);
  }
  if (s.withKey) {
    if (!s.columns.empty()) out->push_back(',');
    AppendQuotedName(out, s.table->columns[s.table->key].column);
  }
  out->append(") VALUES ");
}

void appendInsertTail(const InsertShape& s, std::string* out) {
  if (!s.returning) return;
  out->append(" RETURNING ");
  AppendQuotedName(out, s.table->columns[s.table->key].column);
}

}  // namespace

// With two ordinary columns and a listed key, rows whose keys are 0 and 7 give
// "(?,?,DEFAULT),(?,?,?)". The text therefore depends on which rows have keys, not just on their
// number.
std::string InsertSql(const InsertShape& s, const Row* rows, size_t n) {
  std::string out;
  out.reserve(64 + s.columns.size() * 24 + n * (s.columns.size() * 2 + 10));
  appendInsertHead(s, &out);
  for (size_t r = 0; r < n; ++r) {
    if (r > 0) out.push_back(',');
    out.push_back('(');
    for (size_t i = 0; i < s.columns.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('?');
    }
    if (s.withKey) {
      if (!s.columns.empty()) out.push_back(',');
      out.append(KeyOf(*s.table, rows[r]) == 0 ? "DEFAULT" : "?");
    }
    out.push_back(')');
  }
  appendInsertTail(s, &out);
  return out;
}

void AppendInsertParams(const InsertShape& s, const Row& row, std::vector<const Value*>* out) {
  // Static because its address is handed out and must stay valid after the return. The other
  // pointers lead into row, which the caller has to keep alive and unchanged until the parameters
  // are used.
  static const Value kNull;
  for (int c : s.columns) out->push_back(static_cast<size_t>(c) < row.size() ? &row[c] : &kNull);
  // Same test as in InsertSql: a row written with DEFAULT has no placeholder, and an extra value
  // here would shift every parameter after it.
  if (s.withKey && KeyOf(*s.table, row) != 0) out->push_back(&row[s.table->key]);
}

// A rough size for planning. A row with the text "abc", one integer and a listed key counts
// (2+3+9) + (2+8) + 10 = 34 bytes.
size_t RowBytes(const InsertShape& shape, const Row& row) {
  size_t n = 0;
  auto add = [&](const Value& v) {
    n += 2;
    if (const std::string* s = std::get_if<std::string>(&v))
      n += s->size() + 9;
    else if (std::holds_alternative<absl::Time>(v))
      n += 30;
    else
      n += 8;
  };
  for (int c : shape.columns) {
    if (static_cast<size_t>(c) < row.size()) add(row[c]);
  }
  if (shape.withKey) n += 10;
  return n;
}

InsertPlan PlanInsert(const TableDesc& table, const RowSource& src, bool returning,
                      uint64_t maxPacket) {
  const size_t n = src.size();
  bool withKey = false;
  size_t totalBytes = 0, maxRowBytes = 0;
  {
    // Measures as if the key were listed, since that is not known until every row has been seen;
    // without keys the estimate is merely a little high.
    InsertShape probe = MakeInsertShape(table, true, false);
    Row row;
    for (size_t i = 0; i < n; ++i) {
      src.Get(i, &row);
      // One row with a key is enough to list the key column for the whole insert; rows without one
      // then say DEFAULT.
      if (KeyOf(table, row) != 0) withKey = true;
      size_t b = RowBytes(probe, row);
      totalBytes += b;
      maxRowBytes = std::max(maxRowBytes, b);
    }
  }
  InsertPlan plan;
  plan.shape = MakeInsertShape(table, withKey, returning);
  plan.rows = n;
  plan.maxRowBytes = maxRowBytes;
  // At least 1, so the division below also works for a table with no column to list.
  const size_t perRow =
      std::max<size_t>(1, plan.shape.columns.size() + (plan.shape.withKey ? 1 : 0));
  // Stay well under the packet limit: the estimate is rough.
  const uint64_t budget = maxPacket / 2;
  // Everything goes in one statement unless the placeholder or size limit says otherwise; for an
  // empty source this stays 0.
  plan.chunk = n;
  if (n * perRow > kMaxPlaceholders || totalBytes > budget) {
    plan.chunk = std::min(kChunkRows, kMaxPlaceholders / perRow);
    if (maxRowBytes * plan.chunk > budget) {
      // Sized by the largest row, so any mix of rows fits the budget: with a packet limit of
      // 1,000,000 the budget is 500,000, and rows of up to 2,000 bytes go 250 at a time. A row
      // bigger than the budget still travels alone. The test above also rules out a zero divisor.
      plan.chunk = std::max<size_t>(1, budget / maxRowBytes);
    }
  }
  return plan;
}

std::string ExplainInsert(const InsertShape& s, const RowSource& rows, absl::TimeZone zone) {
  std::string out;
  ExplainInsertTo(s, rows, zone, [&](std::string_view piece) { out.append(piece); });
  return out;
}

void ExplainInsertTo(const InsertShape& s, const RowSource& rows, absl::TimeZone zone,
                     const std::function<void(std::string_view piece)>& emit) {
  std::string out;
  appendInsertHead(s, &out);
  const size_t n = rows.size();
  const bool cut = n > 2 * kExplainedEndRows;
  Row row;
  auto explainRow = [&](size_t r) {
    rows.Get(r, &row);
    if (r > 0) out.push_back(',');
    out.push_back('(');
    for (size_t i = 0; i < s.columns.size(); ++i) {
      if (i > 0) out.push_back(',');
      size_t c = s.columns[i];
      AppendExplainedValue(&out, c < row.size() ? row[c] : Value(), zone);
    }
    if (s.withKey) {
      if (!s.columns.empty()) out.push_back(',');
      uint64_t key = KeyOf(*s.table, row);
      if (key == 0) {
        out.append("DEFAULT");
      } else {
        StrAppend(&out, key);
      }
    }
    out.push_back(')');
    // Passing on each row as it is finished keeps only one row's text in memory; the first piece
    // also carries the statement's head.
    emit(out);
    out.clear();
  };
  for (size_t r = 0; r < (cut ? kExplainedEndRows : n); ++r) explainRow(r);
  if (cut) {
    StrAppend(&out, ",... ", n - 2 * kExplainedEndRows, " rows left out ...");
    // These rows have r above 0, so each brings its own comma and the list reads on correctly
    // after the note.
    for (size_t r = n - kExplainedEndRows; r < n; ++r) explainRow(r);
  }
  appendInsertTail(s, &out);
  // Something is left here when there is a RETURNING clause, or when there were no rows and the
  // head has not gone out yet.
  if (!out.empty()) emit(out);
}

void ReportInsert(const std::source_location& loc, absl::Duration elapsed, const Error& err,
                  const InsertOutcome& out, const RowSource& rows, absl::TimeZone zone) {
  ReportStatement(loc, elapsed, err, err.ok() ? out.count : 0,
                  [&](const std::function<void(std::string_view)>& emit) {
                    if (!out.loadSql.empty()) {
                      emit(out.loadSql);  // its rows are not part of the statement's text
                    } else if (out.sent) {
                      ExplainInsertTo(out.shape, rows, zone, emit);
                    }
                  });
}

std::string SlowInsertEntry(const std::source_location& loc, absl::Duration elapsed,
                            const InsertOutcome& out, const RowSource& rows, absl::TimeZone zone) {
  // Checked before any text is built, so a fast insert does not pay for explaining its rows.
  if (elapsed <= kSlowStatement) return {};
  std::string sql;
  if (!out.loadSql.empty()) {
    sql = out.loadSql;
  } else if (out.sent) {
    sql = ExplainInsert(out.shape, rows, zone);
  }
  return SlowStatementText(CallerText(loc), absl::FDivDuration(elapsed, absl::Milliseconds(1)),
                           out.count, sql);
}

// Picks out errors caused by a row's values or size, where other rows may still succeed. Anything
// else gives false, a duplicate key (1062) or a lost connection included.
bool RefusesData(unsigned code) {
  switch (code) {
    case 1048:  // ER_BAD_NULL_ERROR: column cannot be null
    case 1153:  // ER_NET_PACKET_TOO_LARGE: got a packet bigger than 'max_allowed_packet'
    case 1264:  // ER_WARN_DATA_OUT_OF_RANGE: out of range value for column
    case 1265:  // WARN_DATA_TRUNCATED: data truncated for column
    case 1292:  // ER_TRUNCATED_WRONG_VALUE: incorrect datetime value
    case 1300:  // ER_INVALID_CHARACTER_STRING: invalid character string
    case 1366:  // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD: incorrect string (or integer) value
    case 1367:  // ER_ILLEGAL_VALUE_FOR_TYPE: illegal value found during parsing
    case 1406:  // ER_DATA_TOO_LONG: data too long for column
    case 1690:  // ER_DATA_OUT_OF_RANGE: value is out of range
    case 1977:  // ER_CANNOT_CONVERT_CHARACTER: cannot convert to the column's character set
    case 2020:  // CR_NET_PACKET_TOO_LARGE: the client's own packet limit
    case 4025:  // ER_CONSTRAINT_FAILED: a CHECK constraint refused the row
      return true;
    default:
      return false;
  }
}

namespace {

// Tries the piece whole and halves it when its data is refused. With eight rows of which only row
// 5 is bad, the tries are 0-7, 0-3, 4-7, 4-5, 4, 5 and 6-7. Rows of a refused piece are tried
// again, so tryRows must not leave any of them stored when it fails.
Error separate(const std::vector<size_t>& piece, TryRows tryRows,
               std::vector<RefusedRow>* refused) {
  bool refusesData = false;
  Error err = tryRows(piece, &refusesData);
  // An error that is not about the data ends the search at once; refused keeps the rows found so
  // far.
  if (err.ok() || !refusesData) return err;
  if (piece.size() == 1) {
    refused->push_back(RefusedRow{piece[0], std::string(err.message())});
    return {};
  }
  // The piece has at least two rows here, so both halves are non-empty and smaller, which ends the
  // recursion.
  const auto middle = piece.begin() + static_cast<std::ptrdiff_t>(piece.size() / 2);
  if (Error e = separate(std::vector<size_t>(piece.begin(), middle), tryRows, refused); !e.ok()) {
    return e;
  }
  return separate(std::vector<size_t>(middle, piece.end()), tryRows, refused);
}

}  // namespace

Error SeparateRefused(const std::vector<size_t>& rows, TryRows tryRows,
                      std::vector<RefusedRow>* refused) {
  // An empty piece could never shrink to the single row that stops the halving.
  if (rows.empty()) return {};
  return separate(rows, tryRows, refused);
}

// An empty result means the row fits. For a limit of 16,777,216, a row of 16,777,000 bytes is
// refused, because the head brings it to 16,778,024.
std::string PacketLimitRefusal(size_t rowBytes, uint64_t maxPacket) {
  // The execute packet's own head (statement id, flags, NULL map, types) on top of the values.
  constexpr size_t kPacketHead = 1024;
  const size_t bytes = rowBytes + kPacketHead;
  if (bytes <= maxPacket) return {};
  return StrCat("row of about ", bytes, " bytes is over the server's packet limit of ", maxPacket,
                " bytes (max_allowed_packet)");
}

// Accepts MariaDB from 10.5 on, where INSERT gained RETURNING: "10.5.8-MariaDB" passes,
// "10.4.12-MariaDB" does not. A version that cannot be parsed counts as unsupported.
bool SupportsReturning(std::string_view version) {
  if (version.find("MariaDB") == std::string_view::npos) return false;
  int major = 0, minor = 0;
  const char* p = version.data();
  const char* end = p + version.size();
  auto r1 = std::from_chars(p, end, major);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != '.') return false;
  auto r2 = std::from_chars(r1.ptr + 1, end, minor);
  if (r2.ec != std::errc()) return false;
  // Replication-compatible answers of old servers begin with "5.5.5-" before the real version.
  if (major == 5 && minor == 5) {
    size_t dash = version.find('-');
    if (version.substr(0, dash) == "5.5.5" && dash != std::string_view::npos) {
      // For "5.5.5-10.6.4-MariaDB" the rest is judged afresh as 10.6; a genuine "5.5.60-MariaDB"
      // does not match the prefix and fails the final test.
      return SupportsReturning(version.substr(dash + 1));
    }
  }
  return major > 10 || (major == 10 && minor >= 5);
}

}  // namespace orderloader::database
