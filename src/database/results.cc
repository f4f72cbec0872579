/*
 * Turns result cells into the typed values of a table's row. MatchColumn ties each result column
 * to a table column beforehand; ReadRows then fetches row by row, and RowFromCells sends each
 * matched cell through ConvertCell. Date-times arrive as text or as parts, and both forms meet in
 * DateTimeParts before becoming a time. The first error ends the read and goes back to the caller.
 */
#include "database/results.h"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/strings.h"

namespace orderloader::database {
namespace {

Error scanError(size_t index, std::string_view name, std::string_view reason) {
  return Error(
      StrCat("sql: Scan error on column index ", index, ", name ", Quote(name), ": ", reason));
}

}  // namespace

ResultColumn MatchColumn(const TableDesc& table, std::string_view name, ColumnKind kind) {
  ResultColumn col;
  col.name = std::string(name);
  col.kind = kind;
  // The first match wins; without one, target stays -1 and RowFromCells skips the column.
  for (size_t j = 0; j < table.columns.size(); ++j) {
    // Column names are case-insensitive in the server.
    if (absl::EqualsIgnoreCase(table.columns[j].column, col.name)) {
      col.target = static_cast<int>(j);
      break;
    }
  }
  return col;
}

bool ParseDateTimeText(std::string_view s, DateTimeParts* t) {
  *t = DateTimeParts{};
  // Reads exactly len digits. The end check refuses a partial read: "1-" gives 1 but stops early,
  // and a sign is not accepted for an unsigned number.
  auto num = [&](size_t pos, size_t len, unsigned* out) {
    if (pos + len > s.size()) return false;
    auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, *out);
    return ec == std::errc() && end == s.data() + pos + len;
  };
  // The length test comes first because it makes the indexing of s[4] and s[7] valid.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!num(0, 4, &t->year) || !num(5, 2, &t->month) || !num(8, 2, &t->day)) return false;
  if (s.size() == 10) return true;
  if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  if (!num(11, 2, &t->hour) || !num(14, 2, &t->minute) || !num(17, 2, &t->second)) return false;
  if (s.size() == 19) return true;
  // 26 characters are the 19 of date and clock, the point and at most six fraction digits.
  if (s[19] != '.' || s.size() > 26) return false;
  unsigned long micros = 0;
  size_t digits = s.size() - 20;
  for (size_t i = 20; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    micros = micros * 10 + static_cast<unsigned long>(s[i] - '0');
  }
  // Scales a short fraction to microseconds: ".25" has two digits, so 25 is multiplied by ten four
  // times and gives 250000.
  for (size_t i = digits; i < 6; ++i) micros *= 10;
  t->micros = micros;
  return true;
}

absl::Time TimeFromParts(const DateTimeParts& t, absl::TimeZone zone) {
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
      t.micros == 0) {
    return kZeroTime;  // "0000-00-00 00:00:00": a time that was never set
  }
  absl::Time at =
      absl::FromCivil(absl::CivilSecond(t.year, t.month, t.day, t.hour, t.minute, t.second), zone);
  // A civil second holds no fraction, so the microseconds are added after the zone conversion.
  return at + absl::Microseconds(static_cast<int64_t>(t.micros));
}

std::string DateTimeText(const DateTimeParts& t, ColumnKind kind) {
  if (kind == ColumnKind::kDate) {
    return absl::StrFormat("%04d-%02d-%02d", t.year, t.month, t.day);
  }
  std::string out = absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                                    t.minute, t.second);
  // The fraction is padded to six digits, so 500 microseconds give ".000500"; without the padding
  // they would read as half a second.
  if (t.micros != 0) out += absl::StrFormat(".%06d", t.micros);
  return out;
}

Error ConvertCell(const ResultColumn& col, size_t index, const Cell& cell, ValueType want,
                  const DsnConfig& cfg, Value* out) {
  // NULL is settled before the type checks, so it is accepted for every wanted type, even where
  // the column's kind would not fit.
  if (cell.null) {
    *out = Null{};  // the field keeps its zero value
    return {};
  }
  const bool dateTime = col.kind != ColumnKind::kOther;
  switch (want) {
    case ValueType::kText:
      *out = cell.time != nullptr ? DateTimeText(*cell.time, col.kind) : std::string(cell.text);
      return {};
    case ValueType::kUint64:
    case ValueType::kInt64: {
      // Both tests are needed: a date-time column sent as text has no parts, and only its kind
      // tells it from a number.
      if (cell.time != nullptr || dateTime) {
        return scanError(index, col.name, "cannot read a date-time column into an integer field");
      }
      const char* begin = cell.text.data();
      const char* end = begin + cell.text.size();
      if (want == ValueType::kUint64) {
        uint64_t v = 0;
        auto r = std::from_chars(begin, end, v);
        // The whole text must be the number. "12.5" stops at the point, an empty text has no
        // digits, "-1" does not fit an unsigned field and a value too large sets ec; each gives
        // the scan error.
        if (r.ec != std::errc() || r.ptr != end) {
          return scanError(index, col.name,
                           StrCat("cannot read ", Quote(cell.text), " into an unsigned field"));
        }
        *out = v;
      } else {
        int64_t v = 0;
        auto r = std::from_chars(begin, end, v);
        if (r.ec != std::errc() || r.ptr != end) {
          return scanError(index, col.name,
                           StrCat("cannot read ", Quote(cell.text), " into an integer field"));
        }
        *out = v;
      }
      return {};
    }
    case ValueType::kTime: {
      if (!dateTime) {
        return scanError(index, col.name,
                         "cannot read a column that is not a date-time column into a time field");
      }
      if (!cfg.parseTime) {
        return scanError(index, col.name,
                         "cannot read a date-time column into a time field without "
                         "parseTime=true");
      }
      DateTimeParts t;
      if (cell.time != nullptr) {
        t = *cell.time;
      } else if (!ParseDateTimeText(cell.text, &t)) {
        return scanError(index, col.name, StrCat("cannot read ", Quote(cell.text), " as a time"));
      }
      *out = TimeFromParts(t, cfg.loc);
      return {};
    }
  }
  return {};
}

Error RowFromCells(const TableDesc& table, const std::vector<ResultColumn>& cols,
                   const std::vector<Cell>& cells, const DsnConfig& cfg, Row* row) {
  // Sizes the row by the table, not by the result, and clears old values, so a reused row carries
  // nothing over.
  row->assign(table.columns.size(), Value());
  for (size_t i = 0; i < cols.size() && i < cells.size(); ++i) {
    // An unmatched column is not converted, so its content cannot fail the read.
    if (cols[i].target < 0) continue;
    Value& field = (*row)[cols[i].target];
    // The value is placed and typed by target, while i, the position in the result, goes into the
    // error text.
    if (Error err =
            ConvertCell(cols[i], i, cells[i], table.columns[cols[i].target].type, cfg, &field);
        !err.ok()) {
      return err;
    }
  }
  return {};
}

Error ReadRows(const TableDesc& table, const std::vector<ResultColumn>& cols, const DsnConfig& cfg,
               FetchRow fetch, std::vector<Row>* out) {
  // One cell buffer serves all rows. Cells only point at their text, so each row is converted into
  // values of its own before the next fetch.
  std::vector<Cell> cells(cols.size());
  while (true) {
    bool more = false;
    if (Error err = fetch(&cells, &more); !err.ok()) return err;
    if (!more) return {};
    Row row;
    // The row is appended only once all its cells are converted, so *out holds no half-filled row.
    if (Error err = RowFromCells(table, cols, cells, cfg, &row); !err.ok()) return err;
    out->push_back(std::move(row));
  }
}

}  // namespace orderloader::database
