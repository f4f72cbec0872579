#include "database/execute.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "database/results.h"

namespace orderloader::database {
namespace {

// The protocol's binary date-time and our parts of one, each way.
DateTimeParts partsOf(const MYSQL_TIME& t) {
  DateTimeParts p;
  p.year = t.year;
  p.month = t.month;
  p.day = t.day;
  p.hour = t.hour;
  p.minute = t.minute;
  p.second = t.second;
  p.micros = t.second_part;
  return p;
}

MYSQL_TIME timeOf(const DateTimeParts& p) {
  MYSQL_TIME t{};
  t.year = p.year;
  t.month = p.month;
  t.day = p.day;
  t.hour = p.hour;
  t.minute = p.minute;
  t.second = p.second;
  t.second_part = p.micros;
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}

// Parameters bound to a prepared statement. The binds point into the values, into times_ and
// into texts_, so all of them must stay put until the statement has been executed.
//
// Times go in the binary form (MYSQL_TIME as DATETIME): the server stores them as they come,
// where a text had to be parsed and, for a date-only or a nine-digit form, raised a note on
// every value. The value stored is the same (see BoundTimeParts).
class ParamBinder {
 public:
  void Bind(const std::vector<const Value*>& values, absl::TimeZone zone) {
    binds_.assign(values.size(), MYSQL_BIND{});
    size_t times = 0;
    for (const Value* v : values) times += std::holds_alternative<absl::Time>(*v) ? 1 : 0;
    if (times_.size() < times) times_.resize(times);
    size_t t = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      const Value& v = *values[i];
      if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(u);
        b.is_unsigned = 1;
      } else if (const int64_t* s = std::get_if<int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(s);
      } else if (const std::string* text = std::get_if<std::string>(&v)) {
        bindText(&b, *text);
      } else if (const absl::Time* at = std::get_if<absl::Time>(&v)) {
        bindTime(&b, *at, zone, &times_[t++]);
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
  }
  MYSQL_BIND* binds() { return binds_.data(); }

 private:
  // One time's room: its binary form, or its text where the binary form cannot carry it.
  struct TimeRoom {
    MYSQL_TIME binary;
    std::string text;
  };

  static void bindText(MYSQL_BIND* b, const std::string& s) {
    b->buffer_type = MYSQL_TYPE_STRING;
    b->buffer = const_cast<char*>(s.data());
    b->buffer_length = s.size();
  }
  static void bindTime(MYSQL_BIND* b, absl::Time at, absl::TimeZone zone, TimeRoom* room) {
    DateTimeParts p;
    if (!BoundTimeParts(at, zone, &p)) {
      room->text.clear();
      AppendBoundTimeText(&room->text, at, zone);
      bindText(b, room->text);
      return;
    }
    MYSQL_TIME& mt = room->binary;
    mt = timeOf(p);
    b->buffer_type = MYSQL_TYPE_DATETIME;
    b->buffer = &mt;
    b->buffer_length = sizeof(MYSQL_TIME);
  }
  std::vector<MYSQL_BIND> binds_;
  std::vector<TimeRoom> times_;
};

ColumnKind kindOf(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return ColumnKind::kDate;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
      return ColumnKind::kDateTime;
    default:
      return ColumnKind::kOther;
  }
}

std::vector<ResultColumn> resultColumns(const TableDesc& table, const MYSQL_FIELD* fields,
                                        unsigned n) {
  std::vector<ResultColumn> cols;
  cols.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    cols.push_back(MatchColumn(table, std::string_view(fields[i].name, fields[i].name_length),
                               kindOf(fields[i].type)));
  }
  return cols;
}

// The rows of a plain statement's result, as the text protocol brings them.
Error readText(Connection& c, const TableDesc& table, std::vector<Row>* out) {
  ResultPtr res(mysql_store_result(c.get()));
  if (!res) {
    if (mysql_field_count(c.get()) == 0) return {};
    return ConnError(c);
  }
  const unsigned n = mysql_num_fields(res.get());
  const std::vector<ResultColumn> cols = resultColumns(table, mysql_fetch_fields(res.get()), n);
  return ReadRows(
      table, cols, *c.cfg,
      [&](std::vector<Cell>* cells, bool* more) -> Error {
        MYSQL_ROW r = mysql_fetch_row(res.get());
        *more = r != nullptr;
        if (r == nullptr) return {};
        unsigned long* len = mysql_fetch_lengths(res.get());
        for (unsigned i = 0; i < n; ++i) {
          Cell& cell = (*cells)[i];
          cell.null = r[i] == nullptr;
          cell.text = cell.null ? std::string_view() : std::string_view(r[i], len[i]);
        }
        return {};
      },
      out);
}

// The rows of an executed prepared statement, as the binary protocol brings them.
Error readStmt(Connection& c, MYSQL_STMT* stmt, const TableDesc& table, std::vector<Row>* out) {
  ResultPtr meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return {};
  if (mysql_stmt_store_result(stmt) != 0) return StmtError(c, stmt);
  const unsigned n = mysql_num_fields(meta.get());
  const std::vector<ResultColumn> cols = resultColumns(table, mysql_fetch_fields(meta.get()), n);
  std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
  std::vector<std::string> bufs(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<DateTimeParts> parts(n);
  std::vector<unsigned long> lens(n);
  std::vector<my_bool> nulls(n), errs(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    if (cols[i].kind != ColumnKind::kOther) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times[i];
      b.buffer_length = sizeof(MYSQL_TIME);
    } else {
      bufs[i].resize(64);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = bufs[i].data();
      b.buffer_length = bufs[i].size();
    }
    b.length = &lens[i];
    b.is_null = &nulls[i];
    b.error = &errs[i];
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return StmtError(c, stmt);
  return ReadRows(
      table, cols, *c.cfg,
      [&](std::vector<Cell>* cells, bool* more) -> Error {
        *more = false;
        int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) return {};
        if (rc == 1) return StmtError(c, stmt);
        if (rc == MYSQL_DATA_TRUNCATED) {
          // A text longer than its buffer: fetch it again into one that fits, and keep the
          // bigger buffer for the rows that follow.
          bool grown = false;
          for (unsigned i = 0; i < n; ++i) {
            if (binds[i].buffer_type != MYSQL_TYPE_STRING || lens[i] <= bufs[i].size()) continue;
            bufs[i].resize(lens[i]);
            binds[i].buffer = bufs[i].data();
            binds[i].buffer_length = bufs[i].size();
            if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) return StmtError(c, stmt);
            grown = true;
          }
          if (grown && mysql_stmt_bind_result(stmt, binds.data()) != 0) {
            return StmtError(c, stmt);
          }
        }
        for (unsigned i = 0; i < n; ++i) {
          Cell& cell = (*cells)[i];
          cell.null = nulls[i] != 0;
          if (binds[i].buffer_type == MYSQL_TYPE_DATETIME) {
            parts[i] = partsOf(times[i]);
            cell.time = &parts[i];
          } else {
            cell.text = std::string_view(bufs[i].data(), std::min<size_t>(lens[i], bufs[i].size()));
          }
        }
        *more = true;
        return {};
      },
      out);
}

// Prepares the statement, binds its parameters and executes it; its result, if any, is left
// for the caller to read from *stmt.
Error prepareAndExecute(Connection& c, const Statement& st, StmtPtr* stmt) {
  stmt->reset(mysql_stmt_init(c.get()));
  if (!*stmt) return ConnError(c);
  c.Report(st.sql);
  if (mysql_stmt_prepare(stmt->get(), st.sql.data(), st.sql.size()) != 0) {
    return StmtError(c, stmt->get());
  }
  std::vector<const Value*> values;
  values.reserve(st.params.size());
  for (const Value& v : st.params) values.push_back(&v);
  ParamBinder binder;
  binder.Bind(values, c.cfg->loc);
  if (mysql_stmt_bind_param(stmt->get(), binder.binds()) != 0 ||
      mysql_stmt_execute(stmt->get()) != 0) {
    return StmtError(c, stmt->get());
  }
  return {};
}

}  // namespace

Error Select(Connection& c, const TableDesc& table, const Statement& st, std::vector<Row>* out) {
  if (st.params.empty()) {
    c.Report(st.sql);
    if (mysql_real_query(c.get(), st.sql.data(), st.sql.size()) != 0) return ConnError(c);
    return readText(c, table, out);
  }
  StmtPtr stmt;
  if (Error err = prepareAndExecute(c, st, &stmt); !err.ok()) return err;
  return readStmt(c, stmt.get(), table, out);
}

Error Execute(Connection& c, const Statement& st, int64_t* affected) {
  *affected = 0;
  if (st.params.empty()) {
    c.Report(st.sql);
    if (mysql_real_query(c.get(), st.sql.data(), st.sql.size()) != 0) return ConnError(c);
    ResultPtr res(mysql_store_result(c.get()));
    if (!res && mysql_field_count(c.get()) != 0) return ConnError(c);
    *affected = static_cast<int64_t>(mysql_affected_rows(c.get()));
    return {};
  }
  StmtPtr stmt;
  if (Error err = prepareAndExecute(c, st, &stmt); !err.ok()) return err;
  const uint64_t n = mysql_stmt_affected_rows(stmt.get());
  *affected = n == static_cast<uint64_t>(-1) ? 0 : static_cast<int64_t>(n);
  return {};
}

Error InsertRows(Connection& c, const TableDesc& table, const RowSource& src,
                 const InsertPlan& plan, InsertOutcome* out) {
  out->shape = plan.shape;
  out->sent = true;
  int64_t* count = &out->count;
  // Keys nobody keeps are not collected: for a million lines their list alone is tens of MB.
  std::vector<std::pair<size_t, uint64_t>>* keys = src.KeysWanted() ? &out->keys : nullptr;
  const size_t n = plan.rows;
  // Room for every key at once: a list grown by doubling holds both its old and its new room
  // while it moves, half again its size for a large batch.
  if (keys != nullptr) keys->reserve(keys->size() + n);
  const size_t chunk = plan.chunk;
  const InsertShape& shape = plan.shape;

  // Each chunk's rows and bound values are made while the server works on the chunk before.
  ChunkMaker<ParamBinder> maker(src, shape, c.cfg->loc, chunk, n);
  StmtPtr stmt;
  std::string preparedSql;
  size_t preparedRows = 0;
  for (size_t begin = 0; begin < n; begin += chunk) {
    InsertChunk<ParamBinder>& cur = maker.Take();
    const size_t cnt = cur.count;
    const std::vector<Row>& rows = cur.rows;
    // Without keys every full chunk has the same text; with keys DEFAULT may move around.
    bool reuse = stmt && preparedRows == cnt && !shape.withKey;
    std::string sql;
    if (!reuse) {
      sql = InsertSql(shape, rows.data(), cnt);
      reuse = stmt && sql == preparedSql;
    }
    if (!reuse) {
      stmt.reset(mysql_stmt_init(c.get()));
      if (!stmt) return ConnError(c);
      c.Report(sql);
      if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
        return StmtError(c, stmt.get());
      }
      preparedSql = std::move(sql);
      preparedRows = cnt;
    }
    ParamBinder& binder = cur.binder;
    if (mysql_stmt_bind_param(stmt.get(), binder.binds()) != 0 ||
        mysql_stmt_execute(stmt.get()) != 0) {
      return StmtError(c, stmt.get());
    }
    if (shape.returning) {
      uint64_t id = 0;
      my_bool isNull = 0;
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &id;
      b.is_unsigned = 1;
      b.is_null = &isNull;
      if (mysql_stmt_bind_result(stmt.get(), &b) != 0 || mysql_stmt_store_result(stmt.get()) != 0) {
        return StmtError(c, stmt.get());
      }
      size_t k = 0;
      while (true) {
        int rc = mysql_stmt_fetch(stmt.get());
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return StmtError(c, stmt.get());
        if (keys != nullptr && k < cnt && !isNull) keys->emplace_back(begin + k, id);
        ++k;
      }
      mysql_stmt_free_result(stmt.get());
      *count += static_cast<int64_t>(k);
    } else {
      uint64_t affected = mysql_stmt_affected_rows(stmt.get());
      if (affected == static_cast<uint64_t>(-1)) affected = 0;
      *count += static_cast<int64_t>(affected);
      uint64_t id = mysql_stmt_insert_id(stmt.get());
      // The server's first generated id goes to the first row without a key, and the next
      // ones follow at the session's step (1 on a single server, the node count on Galera).
      if (keys != nullptr && affected > 0 && table.key >= 0 && id > 0) {
        for (size_t j = 0; j < cnt; ++j) {
          if (KeyOf(table, rows[j]) != 0) continue;
          keys->emplace_back(begin + j, id);
          id += c.autoIncrementStep;
        }
      }
    }
  }
  return {};
}

}  // namespace orderloader::database
