/*
 * Builds the SQL of reads with the values to bind, and the readable forms of statements for
 * diagnostics. SelectStatement and FirstStatement write the head of the text and share
 * appendWhereAndOrder for the rest, which calls ExpandCondition to turn arguments into
 * placeholders and parameters. The text and the parameter list grow together, so their order must
 * stay the same. Times are converted to the given zone and written by the same small date, clock
 * and fraction helpers, both for binding and for display.
 */
#include "database/statement.h"

#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/strings.h"

namespace orderloader::database {
namespace {

// A selected name as written: the column it names, found first among the column names and then
// among the field names; anything else unchanged (an expression, a function).
void appendSelected(std::string* out, const TableDesc& table, std::string_view name) {
  // Two full passes let a column name anywhere in the table win over a field name that stands
  // earlier. The comparison is case-sensitive, unlike MatchColumn's.
  for (const ColumnDesc& c : table.columns) {
    if (c.column == name) return AppendQuotedName(out, c.column);
  }
  for (const ColumnDesc& c : table.columns) {
    if (c.field == name) return AppendQuotedName(out, c.column);
  }
  out->append(name);
}

// With first set, the key is added as the last sort term, so rows that tie in q.order still have a
// fixed first one. An order of "Total DESC" on table orders with key id ends as: ORDER BY Total
// DESC,`orders`.`id` LIMIT 1. A wrong argument count does not cut the text short: the rest is
// still appended and the error is returned at the end.
Error appendWhereAndOrder(const TableDesc& table, const Query& q, bool first, Statement* st) {
  Error err;
  if (!q.where.empty()) {
    st->sql.append(" WHERE ");
    err = ExpandCondition(q.where, q.args, &st->sql, &st->params);
  } else if (!q.args.empty()) {
    err = Error(absl::StrFormat("sql: expected 0 arguments, got %d", q.args.size()));
  }
  // A negative key means the table has none; the test also guards the index into columns below.
  bool byKey = first && table.key >= 0;
  if (!q.order.empty() || byKey) st->sql.append(" ORDER BY ");
  st->sql.append(q.order);
  if (byKey) {
    if (!q.order.empty()) st->sql.push_back(',');
    AppendQuotedName(&st->sql, table.table);
    st->sql.push_back('.');
    AppendQuotedName(&st->sql, table.columns[table.key].column);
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
  // Years in this range are padded to four digits, so year 33 gives "0033"; others are written as
  // plain numbers.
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
  // Cuts nanoseconds down to the wanted digits: with three digits, 123456789 is divided by ten six
  // times and leaves 123.
  for (int i = digits; i < 9; ++i) nanos /= 10;
  // Tested after the cut, so 400 microseconds shown to three digits write no point at all. It also
  // ensures that a non-zero digit remains when the zeros are trimmed.
  if (nanos == 0) return;
  char buf[9];
  // Filling from the right keeps leading zeros: 50 with three digits becomes "050" and, once
  // trimmed, ".05".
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

void AppendQuotedName(std::string* out, std::string_view name) {
  out->push_back('`');
  for (char c : name) {
    // Doubling keeps a backquote within the name from ending it: a`b becomes `a``b`.
    if (c == '`') out->push_back('`');
    out->push_back(c);
  }
  out->push_back('`');
}

std::string QuoteName(std::string_view name) {
  std::string out;
  AppendQuotedName(&out, name);
  return out;
}

// The scan knows no SQL syntax: every "?" counts as a place for an argument, even inside quotes.
// MariaDbTx::Exec passes whole statements through here, so the rule holds for them too.
Error ExpandCondition(std::string_view where, const std::vector<Arg>& args, std::string* sql,
                      std::vector<Value>* params) {
  size_t next = 0, marks = 0;
  for (char c : where) {
    if (c != '?') {
      sql->push_back(c);
      continue;
    }
    // Counted apart from next, which stops at the last argument, so the error can name the full
    // number of places: three marks and two arguments give "expected 3 arguments, got 2".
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
  // Compares arguments, not bound values: a list of three is one argument for one mark. This also
  // catches surplus arguments, which the loop never reaches. On an error, *sql and *params keep
  // what was appended.
  if (marks != args.size()) {
    return Error(absl::StrFormat("sql: expected %d arguments, got %d", marks, args.size()));
  }
  return {};
}

Error SelectStatement(const TableDesc& table, const Query& q, Statement* st) {
  // Assigning the text and clearing the parameters lets a Statement be reused.
  st->sql = "SELECT ";
  st->params.clear();
  if (q.select.empty()) st->sql.push_back('*');
  for (size_t i = 0; i < q.select.size(); ++i) {
    if (i > 0) st->sql.push_back(',');
    appendSelected(&st->sql, table, q.select[i]);
  }
  st->sql.append(" FROM ");
  AppendQuotedName(&st->sql, table.table);
  return appendWhereAndOrder(table, q, false, st);
}

Error FirstStatement(const TableDesc& table, const Query& q, Statement* st) {
  st->sql = "SELECT * FROM ";
  st->params.clear();
  AppendQuotedName(&st->sql, table.table);
  return appendWhereAndOrder(table, q, true, st);
}

std::string BoundTimeText(absl::Time t, absl::TimeZone zone) {
  std::string out;
  AppendBoundTimeText(&out, t, zone);
  return out;
}

void AppendBoundTimeText(std::string* out, absl::Time t, absl::TimeZone zone) {
  // The zero time is a marker, so it is tested before any zone conversion could turn it into an
  // ordinary date.
  if (IsZeroTime(t)) {
    out->append("0000-00-00");
    return;
  }
  absl::TimeZone::CivilInfo ci = zone.At(t);
  appendDate(out, ci.cs);
  // The fraction counts too: half a second past midnight must keep its clock, "00:00:00.5", or the
  // fraction would be lost.
  bool midnight = ci.cs.hour() == 0 && ci.cs.minute() == 0 && ci.cs.second() == 0 &&
                  ci.subsecond == absl::ZeroDuration();
  if (!midnight) {
    out->push_back(' ');
    appendClock(out, ci.cs);
    appendFraction(out, ci.subsecond, 9);
  }
}

bool BoundTimeParts(absl::Time t, absl::TimeZone zone, DateTimeParts* out) {
  *out = DateTimeParts{};
  if (IsZeroTime(t)) return true;
  absl::TimeZone::CivilInfo ci = zone.At(t);
  // The parts are unsigned, so the range is checked before the casts; on false, *out stays all
  // zero.
  if (ci.cs.year() < 0 || ci.cs.year() > 9999) return false;
  out->year = static_cast<unsigned>(ci.cs.year());
  out->month = static_cast<unsigned>(ci.cs.month());
  out->day = static_cast<unsigned>(ci.cs.day());
  out->hour = static_cast<unsigned>(ci.cs.hour());
  out->minute = static_cast<unsigned>(ci.cs.minute());
  out->second = static_cast<unsigned>(ci.cs.second());
  // The subsecond of a civil second is never negative, so this cuts towards the earlier time,
  // as the server does with a longer fraction.
  out->micros = static_cast<unsigned long>(absl::ToInt64Microseconds(ci.subsecond));
  return true;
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
          std::string_view rest = x;
          size_t leftOut = 0;
          // The limit counts bytes of the value before quotes are escaped. If bytes 255 and 256 of
          // a 300-byte text continue a character begun at 254, the cut moves back to 254 and 46
          // bytes are reported as left out.
          if (rest.size() > kExplainedTextBytes) {
            size_t cut = kExplainedTextBytes;
            // Back off over continuation bytes, so the shown part ends on a whole character.
            while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
            leftOut = rest.size() - cut;
            rest = rest.substr(0, cut);
          }
          // Whole runs between quotes at a time: this writes every text of a batch insert.
          for (size_t q; (q = rest.find('\'')) != std::string_view::npos;) {
            // Copies up to the quote, writes it escaped and drops both from rest, so the search
            // resumes behind it.
            out->append(rest.substr(0, q));
            out->append("\\'");
            rest.remove_prefix(q + 1);
          }
          out->append(rest);
          out->push_back('\'');
          if (leftOut > 0) StrAppend(out, "...(", leftOut, " bytes left out)");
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
          // Shows milliseconds at most, while AppendBoundTimeText writes up to nine digits, so the
          // diagnostic can show less than was bound.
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
    // Only the statement's own characters are scanned. A "?" inside a written-out value is not
    // replaced in turn, and one with no parameter left stays as it is, as after a failed argument
    // count.
    if (c == '?' && next < params.size()) {
      AppendExplainedValue(&out, params[next++], zone);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orderloader::database
