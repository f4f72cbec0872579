#include "database/statement.h"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/strings.h"

namespace orderloader::database {
namespace {

void appendName(std::string* out, std::string_view name) {
  out->push_back('`');
  for (char c : name) {
    if (c == '`') out->push_back('`');
    out->push_back(c);
  }
  out->push_back('`');
}

// A selected name as written: the column it names, found first among the column names and then
// among the field names; anything else unchanged (an expression, a function).
void appendSelected(std::string* out, const TableDesc& table, std::string_view name) {
  for (const ColumnDesc& c : table.columns) {
    if (c.column == name) return appendName(out, c.column);
  }
  for (const ColumnDesc& c : table.columns) {
    if (c.field == name) return appendName(out, c.column);
  }
  out->append(name);
}

Error appendWhereAndOrder(const TableDesc& table, const Query& q, bool first, Statement* st) {
  Error err;
  if (!q.where.empty()) {
    st->sql.append(" WHERE ");
    err = ExpandCondition(q.where, q.args, &st->sql, &st->params);
  } else if (!q.args.empty()) {
    err = Error(absl::StrFormat("sql: expected 0 arguments, got %d", q.args.size()));
  }
  bool byKey = first && table.key >= 0;
  if (!q.order.empty() || byKey) st->sql.append(" ORDER BY ");
  st->sql.append(q.order);
  if (byKey) {
    if (!q.order.empty()) st->sql.push_back(',');
    appendName(&st->sql, table.table);
    st->sql.push_back('.');
    appendName(&st->sql, table.columns[table.key].column);
  }
  if (first) st->sql.append(" LIMIT 1");
  return err;
}

void appendTwo(std::string* out, int n) {
  out->push_back(static_cast<char>('0' + n / 10 % 10));
  out->push_back(static_cast<char>('0' + n % 10));
}

void appendDate(std::string* out, const absl::CivilSecond& cs) {
  int64_t y = cs.year();
  if (y >= 0 && y <= 9999) {
    char buf[5];
    buf[0] = static_cast<char>('0' + y / 1000);
    buf[1] = static_cast<char>('0' + y / 100 % 10);
    buf[2] = static_cast<char>('0' + y / 10 % 10);
    buf[3] = static_cast<char>('0' + y % 10);
    out->append(buf, 4);
  } else {
    StrAppend(out, y);
  }
  out->push_back('-');
  appendTwo(out, cs.month());
  out->push_back('-');
  appendTwo(out, cs.day());
}

void appendClock(std::string* out, const absl::CivilSecond& cs) {
  appendTwo(out, cs.hour());
  out->push_back(':');
  appendTwo(out, cs.minute());
  out->push_back(':');
  appendTwo(out, cs.second());
}

// The fraction of a second to `digits` digits (truncated), trailing zeros removed; nothing when
// it is zero.
void appendFraction(std::string* out, absl::Duration subsecond, int digits) {
  int64_t nanos = absl::ToInt64Nanoseconds(subsecond);
  for (int i = digits; i < 9; ++i) nanos /= 10;
  if (nanos == 0) return;
  char buf[9];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = digits;
  while (len > 0 && buf[len - 1] == '0') --len;
  out->push_back('.');
  out->append(buf, len);
}

void appendInt(std::string* out, uint64_t n) { StrAppend(out, n); }
void appendInt(std::string* out, int64_t n) { StrAppend(out, n); }

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out;
  appendName(&out, name);
  return out;
}

Error ExpandCondition(std::string_view where, const std::vector<Arg>& args, std::string* sql,
                      std::vector<Value>* params) {
  size_t next = 0, marks = 0;
  for (char c : where) {
    if (c != '?') {
      sql->push_back(c);
      continue;
    }
    ++marks;
    if (next >= args.size()) {
      sql->push_back('?');  // written out as it stands; the count check below fails
      continue;
    }
    const Arg& a = args[next++];
    if (const Value* v = std::get_if<Value>(&a.v)) {
      sql->push_back('?');
      params->push_back(*v);
      continue;
    }
    const auto& list = std::get<std::vector<Value>>(a.v);
    if (list.empty()) {
      sql->append("(NULL)");  // IN (NULL) matches no row
      continue;
    }
    sql->push_back('(');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) sql->push_back(',');
      sql->push_back('?');
      params->push_back(list[i]);
    }
    sql->push_back(')');
  }
  if (marks != args.size()) {
    return Error(absl::StrFormat("sql: expected %d arguments, got %d", marks, args.size()));
  }
  return {};
}

Error SelectStatement(const TableDesc& table, const Query& q, Statement* st) {
  st->sql = "SELECT ";
  st->params.clear();
  if (q.select.empty()) st->sql.push_back('*');
  for (size_t i = 0; i < q.select.size(); ++i) {
    if (i > 0) st->sql.push_back(',');
    appendSelected(&st->sql, table, q.select[i]);
  }
  st->sql.append(" FROM ");
  appendName(&st->sql, table.table);
  return appendWhereAndOrder(table, q, false, st);
}

Error FirstStatement(const TableDesc& table, const Query& q, Statement* st) {
  st->sql = "SELECT * FROM ";
  st->params.clear();
  appendName(&st->sql, table.table);
  return appendWhereAndOrder(table, q, true, st);
}

uint64_t KeyOf(const TableDesc& table, const Row& row) {
  if (table.key < 0 || static_cast<size_t>(table.key) >= row.size()) return 0;
  const Value& v = row[table.key];
  if (const uint64_t* u = std::get_if<uint64_t>(&v)) return *u;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
  return 0;
}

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
  appendName(out, s.table->table);
  out->append(" (");
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (i > 0) out->push_back(',');
    appendName(out, s.table->columns[s.columns[i]].column);
  }
  if (s.withKey) {
    if (!s.columns.empty()) out->push_back(',');
    appendName(out, s.table->columns[s.table->key].column);
  }
  out->append(") VALUES ");
}

void appendInsertTail(const InsertShape& s, std::string* out) {
  if (!s.returning) return;
  out->append(" RETURNING ");
  appendName(out, s.table->columns[s.table->key].column);
}

}  // namespace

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
  static const Value kNull;
  for (int c : s.columns) out->push_back(static_cast<size_t>(c) < row.size() ? &row[c] : &kNull);
  if (s.withKey && KeyOf(*s.table, row) != 0) out->push_back(&row[s.table->key]);
}

std::string BoundTimeText(absl::Time t, absl::TimeZone zone) {
  std::string out;
  AppendBoundTimeText(&out, t, zone);
  return out;
}

void AppendBoundTimeText(std::string* out, absl::Time t, absl::TimeZone zone) {
  if (IsZeroTime(t)) {
    out->append("0000-00-00");
    return;
  }
  absl::TimeZone::CivilInfo ci = zone.At(t);
  appendDate(out, ci.cs);
  bool midnight = ci.cs.hour() == 0 && ci.cs.minute() == 0 && ci.cs.second() == 0 &&
                  ci.subsecond == absl::ZeroDuration();
  if (!midnight) {
    out->push_back(' ');
    appendClock(out, ci.cs);
    appendFraction(out, ci.subsecond, 9);
  }
}

void AppendExplainedValue(std::string* out, const Value& v, absl::TimeZone zone) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out->append("NULL");
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          appendInt(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->push_back('\'');
          // Whole runs between quotes at a time: this writes every text of a batch insert.
          std::string_view rest = x;
          for (size_t q; (q = rest.find('\'')) != std::string_view::npos;) {
            out->append(rest.substr(0, q));
            out->append("\\'");
            rest.remove_prefix(q + 1);
          }
          out->append(rest);
          out->push_back('\'');
        } else {
          if (IsZeroTime(x)) {
            out->append("'0000-00-00 00:00:00'");
            return;
          }
          absl::TimeZone::CivilInfo ci = zone.At(x);
          out->push_back('\'');
          appendDate(out, ci.cs);
          out->push_back(' ');
          appendClock(out, ci.cs);
          appendFraction(out, ci.subsecond, 3);
          out->push_back('\'');
        }
      },
      v);
}

std::string ExplainStatement(std::string_view sql, const std::vector<Value>& params,
                             absl::TimeZone zone) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  size_t next = 0;
  for (char c : sql) {
    if (c == '?' && next < params.size()) {
      AppendExplainedValue(&out, params[next++], zone);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ExplainInsert(const InsertShape& s, const RowSource& rows, absl::TimeZone zone) {
  std::string out;
  ExplainInsertTo(s, rows, zone, [&](std::string_view piece) { out.append(piece); });
  return out;
}

void ExplainInsertTo(const InsertShape& s, const RowSource& rows, absl::TimeZone zone,
                     const std::function<void(std::string_view piece)>& emit) {
  constexpr size_t kPiece = 64 << 10;
  std::string out;
  out.reserve(kPiece + 4096);
  appendInsertHead(s, &out);
  Row row;
  for (size_t r = 0; r < rows.size(); ++r) {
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
        appendInt(&out, key);
      }
    }
    out.push_back(')');
    if (out.size() >= kPiece) {
      emit(out);
      out.clear();
    }
  }
  appendInsertTail(s, &out);
  if (!out.empty()) emit(out);
}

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
      return SupportsReturning(version.substr(dash + 1));
    }
  }
  return major > 10 || (major == 10 && minor >= 5);
}

}  // namespace orderloader::database
