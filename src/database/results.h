#pragma once
// Result conversion: the cells of a result row, as the client hands them over (text, or the
// parts of a date-time from a prepared statement), into the values of a record's fields; and the
// one loop that reads a result into rows, whichever protocol brought it. Pure: tested without a
// server.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "database/db.h"
#include "database/dsn.h"

namespace orderloader::database {

// What conversion needs to know of a result column's type.
enum class ColumnKind { kOther, kDate, kDateTime };  // kDateTime: DATETIME and TIMESTAMP

// A date-time as the server sends it: no zone, all zero for "0000-00-00 00:00:00".
struct DateTimeParts {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long micros = 0;
};

// One result column: its name and kind, and the table column it fills (-1: none, skipped).
struct ResultColumn {
  std::string name;
  ColumnKind kind = ColumnKind::kOther;
  int target = -1;
};
// Matches the column to the table's columns by name, without regard to case, as the server
// compares column names.
ResultColumn MatchColumn(const TableDesc& table, std::string_view name, ColumnKind kind);

// One value of a result row; date-time columns of prepared statements come as parts.
struct Cell {
  bool null = false;
  std::string_view text;
  const DateTimeParts* time = nullptr;
};

// The cell as a value of type want. NULL gives Null (the field keeps its zero value). A
// date-time goes into a time field only with cfg.parseTime, and is read in cfg.loc; a mismatch
// is the client's scan error naming the column (index is its place in the result).
Error ConvertCell(const ResultColumn& col, size_t index, const Cell& cell, ValueType want,
                  const DsnConfig& cfg, Value* out);

// The row of the table's columns from one result row: cells[i] belongs to cols[i]; a field
// without a result column stays Null.
Error RowFromCells(const TableDesc& table, const std::vector<ResultColumn>& cols,
                   const std::vector<Cell>& cells, const DsnConfig& cfg, Row* row);

// Fetches the next result row into *cells (one per column) and sets *more, or clears it at the
// end of the result.
using FetchRow = absl::FunctionRef<Error(std::vector<Cell>* cells, bool* more)>;
// Appends every row that fetch gives to *out; on an error, the rows before it stay appended.
Error ReadRows(const TableDesc& table, const std::vector<ResultColumn>& cols, const DsnConfig& cfg,
               FetchRow fetch, std::vector<Row>* out);

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]", as the text protocol sends date-time columns.
bool ParseDateTimeText(std::string_view s, DateTimeParts* t);
// The time the parts name in the zone; all zero parts are the zero time.
absl::Time TimeFromParts(const DateTimeParts& t, absl::TimeZone zone);
// The parts as the text protocol would have sent them: a date alone for a DATE column.
std::string DateTimeText(const DateTimeParts& t, ColumnKind kind);

}  // namespace orderloader::database
