#include "database/mariadb.h"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/diagnostics.h"
#include "database/dsn.h"
#include "database/statement.h"

namespace orderloader::database {
namespace {

// The server refuses to prepare a statement with more placeholders than this.
constexpr size_t kMaxPlaceholders = 65535;
// Rows per INSERT when a batch does not fit into one statement: as fast as the largest legal
// statements, and small enough that one prepared statement serves every full chunk.
constexpr size_t kChunkRows = 1000;
constexpr size_t kMaxIdle = 4;
// The server's default, used when a connection cannot tell its own.
constexpr uint64_t kDefaultMaxPacket = 16u << 20;
constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";
// Set in a caller's transaction before a batch that goes in several statements.
constexpr std::string_view kSavepoint = "SAVEPOINT ol_batch";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT ol_batch";

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlClose>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

void initLibrary() {
  // mysql_library_init is not thread-safe, and mysql_init calls it when nobody did.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string errorText(unsigned code, const char* state, const char* message) {
  if (state != nullptr && *state != '\0' && std::strcmp(state, "00000") != 0) {
    return absl::StrFormat("Error %d (%s): %s", code, state, message);
  }
  return absl::StrFormat("Error %d: %s", code, message);
}

// Errors after which a connection cannot be trusted with another statement: every error of the
// client itself (lost, gone away, out of sync) and the server's own "going away" errors.
bool breaksConnection(unsigned code) {
  return (code >= 2000 && code < 3000) || code == 1053 /* shutdown in progress */ ||
         code == 1152 /* aborted connection */ || code == 1927 /* connection killed */ ||
         code == 4031 /* disconnected for inactivity */;
}

struct Connection {
  MysqlPtr mysql;
  uint64_t maxPacket = kDefaultMaxPacket;
  bool broken = false;
  MYSQL* get() const { return mysql.get(); }
};

Error connError(Connection& c) {
  unsigned code = mysql_errno(c.get());
  if (breaksConnection(code)) c.broken = true;
  return Error(errorText(code, mysql_sqlstate(c.get()), mysql_error(c.get())));
}

Error stmtError(Connection& c, MYSQL_STMT* s) {
  unsigned code = mysql_stmt_errno(s);
  if (breaksConnection(code)) c.broken = true;
  return Error(errorText(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
}

// A pooled connection whose server closed it (a restart, wait_timeout) has something to read:
// the end of the stream or the server's farewell. Checking costs one poll and no round trip,
// and keeps a statement from going to a dead connection where it would fail for nothing.
bool looksAlive(MYSQL* m) {
  int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool isDateTime(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
}

// One result column: its name and type, and the table column it fills (-1: none, skipped).
struct ResultColumn {
  std::string name;
  enum_field_types type;
  int target;
};

std::vector<ResultColumn> resultColumns(const TableDesc& table, const MYSQL_FIELD* fields,
                                        unsigned n) {
  std::vector<ResultColumn> cols(n);
  for (unsigned i = 0; i < n; ++i) {
    cols[i].name.assign(fields[i].name, fields[i].name_length);
    cols[i].type = fields[i].type;
    cols[i].target = -1;
    for (size_t j = 0; j < table.columns.size(); ++j) {
      // Column names are case-insensitive in the server.
      if (absl::EqualsIgnoreCase(table.columns[j].column, cols[i].name)) {
        cols[i].target = static_cast<int>(j);
        break;
      }
    }
  }
  return cols;
}

Error scanError(size_t index, std::string_view name, std::string_view reason) {
  return Error(
      StrCat("sql: Scan error on column index ", index, ", name ", Quote(name), ": ", reason));
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as the text protocol sends date-time columns.
bool parseDateTimeText(std::string_view s, MYSQL_TIME* t) {
  std::memset(t, 0, sizeof *t);
  auto num = [&](size_t pos, size_t len, unsigned* out) {
    if (pos + len > s.size()) return false;
    auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, *out);
    return ec == std::errc() && end == s.data() + pos + len;
  };
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!num(0, 4, &t->year) || !num(5, 2, &t->month) || !num(8, 2, &t->day)) return false;
  if (s.size() == 10) return true;
  if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  if (!num(11, 2, &t->hour) || !num(14, 2, &t->minute) || !num(17, 2, &t->second)) return false;
  if (s.size() == 19) return true;
  if (s[19] != '.' || s.size() > 26) return false;
  unsigned long micros = 0;
  size_t digits = s.size() - 20;
  for (size_t i = 20; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    micros = micros * 10 + static_cast<unsigned long>(s[i] - '0');
  }
  for (size_t i = digits; i < 6; ++i) micros *= 10;
  t->second_part = micros;
  return true;
}

absl::Time fromMysqlTime(const MYSQL_TIME& t, absl::TimeZone zone) {
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
      t.second_part == 0) {
    return kZeroTime;  // "0000-00-00 00:00:00": a time that was never set
  }
  absl::Time at =
      absl::FromCivil(absl::CivilSecond(t.year, t.month, t.day, t.hour, t.minute, t.second), zone);
  return at + absl::Microseconds(static_cast<int64_t>(t.second_part));
}

std::string mysqlTimeText(const MYSQL_TIME& t, enum_field_types type) {
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
    return absl::StrFormat("%04d-%02d-%02d", t.year, t.month, t.day);
  }
  std::string out = absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                                    t.minute, t.second);
  if (t.second_part != 0) out += absl::StrFormat(".%06d", t.second_part);
  return out;
}

// One value of a result row; date-time columns of prepared statements come as MYSQL_TIME.
struct Cell {
  bool null = false;
  std::string_view text;
  const MYSQL_TIME* time = nullptr;
};

Error convertCell(const ResultColumn& col, size_t index, const Cell& cell, ValueType want,
                  const DsnConfig& cfg, Value* out) {
  if (cell.null) {
    *out = Null{};  // the field keeps its zero value
    return {};
  }
  switch (want) {
    case ValueType::kText:
      *out = cell.time != nullptr ? mysqlTimeText(*cell.time, col.type) : std::string(cell.text);
      return {};
    case ValueType::kUint64:
    case ValueType::kInt64: {
      if (cell.time != nullptr || isDateTime(col.type)) {
        return scanError(index, col.name, "cannot read a date-time column into an integer field");
      }
      const char* begin = cell.text.data();
      const char* end = begin + cell.text.size();
      if (want == ValueType::kUint64) {
        uint64_t v = 0;
        auto r = std::from_chars(begin, end, v);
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
      if (!isDateTime(col.type)) {
        return scanError(index, col.name,
                         "cannot read a column that is not a date-time column into a time field");
      }
      if (!cfg.parseTime) {
        return scanError(index, col.name,
                         "cannot read a date-time column into a time field without "
                         "parseTime=true");
      }
      MYSQL_TIME t;
      if (cell.time != nullptr) {
        t = *cell.time;
      } else if (!parseDateTimeText(cell.text, &t)) {
        return scanError(index, col.name, StrCat("cannot read ", Quote(cell.text), " as a time"));
      }
      *out = fromMysqlTime(t, cfg.loc);
      return {};
    }
  }
  return {};
}

// Parameters bound to a prepared statement. The binds point into the values and into texts_,
// so both must stay put until the statement has been executed.
class ParamBinder {
 public:
  void Bind(const std::vector<const Value*>& values, absl::TimeZone zone) {
    binds_.assign(values.size(), MYSQL_BIND{});
    size_t times = 0;
    for (const Value* v : values) times += std::holds_alternative<absl::Time>(*v) ? 1 : 0;
    if (texts_.size() < times) texts_.resize(times);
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
        texts_[t].clear();
        AppendBoundTimeText(&texts_[t], *at, zone);
        bindText(&b, texts_[t++]);
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
  }
  MYSQL_BIND* binds() { return binds_.data(); }

 private:
  static void bindText(MYSQL_BIND* b, const std::string& s) {
    b->buffer_type = MYSQL_TYPE_STRING;
    b->buffer = const_cast<char*>(s.data());
    b->buffer_length = s.size();
  }
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> texts_;
};

// About what a row costs in an execute packet: type, length and bytes of every value.
size_t rowBytes(const InsertShape& shape, const Row& row) {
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

// Prints the operation's diagnostic, if it has one. The statement is written out only here,
// so an operation that succeeds in time never pays for it.
void report(const std::source_location& loc, std::chrono::steady_clock::time_point start,
            const Error& err, int64_t rows, const std::function<std::string()>& statement) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (!err.ok()) {
    PrintDiagnostic(FailedStatementText(CallerText(loc), err.message(), ms, rows, statement()));
  } else if (elapsed > absl::ToChronoMilliseconds(kSlowStatement)) {
    PrintDiagnostic(SlowStatementText(CallerText(loc), ms, rows, statement()));
  }
}

// As report, for a batch insert: its statement is written out piecewise, never held whole.
void reportInsert(const std::source_location& loc, std::chrono::steady_clock::time_point start,
                  const Error& err, int64_t rows, bool sent, const InsertShape& shape,
                  const RowSource& source, absl::TimeZone zone) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  StatementWriter sql = [&](const std::function<void(std::string_view)>& emit) {
    if (sent) ExplainInsertTo(shape, source, zone, emit);
  };
  if (!err.ok()) {
    PrintFailedStatement(CallerText(loc), err.message(), ms, rows, sql);
  } else if (elapsed > absl::ToChronoMilliseconds(kSlowStatement)) {
    PrintSlowStatement(CallerText(loc), ms, rows, sql);
  }
}

// How a batch goes to the server: the statement's shape and the rows of one INSERT.
struct InsertPlan {
  InsertShape shape;
  size_t rows = 0;
  size_t chunk = 0;
  bool split() const { return chunk < rows; }
};

// One pass over the batch: whether any row holds a key (which adds the key column), and how
// large the rows are, to decide how many go into one statement.
InsertPlan planInsert(const TableDesc& table, const RowSource& src, bool returning,
                      uint64_t maxPacket) {
  const size_t n = src.size();
  bool withKey = false;
  size_t totalBytes = 0, maxRowBytes = 0;
  {
    InsertShape probe = MakeInsertShape(table, true, false);
    Row row;
    for (size_t i = 0; i < n; ++i) {
      src.Get(i, &row);
      if (KeyOf(table, row) != 0) withKey = true;
      size_t b = rowBytes(probe, row);
      totalBytes += b;
      maxRowBytes = std::max(maxRowBytes, b);
    }
  }
  InsertPlan plan;
  plan.shape = MakeInsertShape(table, withKey, returning);
  plan.rows = n;
  const size_t perRow =
      std::max<size_t>(1, plan.shape.columns.size() + (plan.shape.withKey ? 1 : 0));
  // Stay well under the packet limit: the estimate is rough.
  const uint64_t budget = maxPacket / 2;
  plan.chunk = n;
  if (n * perRow > kMaxPlaceholders || totalBytes > budget) {
    plan.chunk = std::min(kChunkRows, kMaxPlaceholders / perRow);
    if (maxRowBytes * plan.chunk > budget) {
      plan.chunk = std::max<size_t>(1, budget / maxRowBytes);
    }
  }
  return plan;
}

}  // namespace

struct MariaDb::State {
  DsnConfig cfg;
  Error configError;  // a malformed connection string: every operation fails with it
  MariaDbOptions options;

  mutable std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mu
  std::string version;                            // guarded by mu

  void hook(std::string_view sql) const {
    if (options.onStatement) options.onStatement(sql);
  }

  Error connect(std::unique_ptr<Connection>* out);
  Error acquire(std::unique_ptr<Connection>* out);
  void release(std::unique_ptr<Connection> c);

  Error setup(Connection& c, const std::string& sql);
  Error exec(Connection& c, std::string_view sql);
  Error fetchVersion(Connection& c);
  Error useReturning(Connection& c, bool* yes);
  Error select(Connection& c, const TableDesc& table, const Statement& st, std::vector<Row>* out);
  Error readText(Connection& c, const TableDesc& table, std::vector<Row>* out);
  Error readStmt(Connection& c, MYSQL_STMT* stmt, const TableDesc& table, std::vector<Row>* out);
  Error insertRows(Connection& c, const TableDesc& table, RowSource* src, const InsertPlan& plan,
                   int64_t* count, std::vector<std::pair<size_t, uint64_t>>* keys);
};

namespace {

// A connection taken from the pool for one operation (or one transaction), given back on every
// way out; a broken one is closed instead.
class Lease {
 public:
  explicit Lease(MariaDb::State* s) : s_(s) {}
  ~Lease() { Release(); }
  Lease(const Lease&) = delete;  // one owner of the connection
  Lease& operator=(const Lease&) = delete;
  Error Acquire() { return s_->acquire(&c_); }
  Connection& conn() { return *c_; }
  void Release() {
    if (c_) s_->release(std::move(c_));
  }

 private:
  MariaDb::State* s_;
  std::unique_ptr<Connection> c_;
};

}  // namespace

Error MariaDb::State::connect(std::unique_ptr<Connection>* out) {
  if (!configError.ok()) return configError;
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return Error("mysql_init: out of memory");
  unsigned protocol = cfg.net == DsnConfig::Net::kTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  std::string charset = HandshakeCharset(cfg);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, charset.c_str());
  auto seconds = [](absl::Duration d) {
    return static_cast<unsigned>(
        std::max<int64_t>(1, absl::ToInt64Seconds(absl::Ceil(d, absl::Seconds(1)))));
  };
  if (cfg.timeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.timeout);
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (cfg.readTimeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.readTimeout);
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (cfg.writeTimeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.writeTimeout);
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  // The client must never reconnect on its own: a statement that went to a lost connection
  // would be sent again without the caller knowing.
  my_bool reconnect = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &reconnect);
  bool tcp = cfg.net == DsnConfig::Net::kTcp;
  if (!mysql_real_connect(m.get(), tcp ? cfg.host.c_str() : "localhost", cfg.user.c_str(),
                          cfg.password.c_str(), cfg.dbName.empty() ? nullptr : cfg.dbName.c_str(),
                          tcp ? cfg.port : 0, tcp ? nullptr : cfg.socket.c_str(), 0)) {
    return Error(errorText(mysql_errno(m.get()), mysql_sqlstate(m.get()), mysql_error(m.get())));
  }
  auto c = std::make_unique<Connection>();
  c->mysql = std::move(m);
  if (Error err = setup(*c, SetNamesSql(cfg)); !err.ok()) return err;
  for (const auto& [name, value] : cfg.sessionVariables) {
    if (Error err = setup(*c, StrCat("SET ", name, "=", SessionValueSql(value))); !err.ok()) {
      return err;
    }
  }
  if (cfg.maxAllowedPacket > 0) {
    c->maxPacket = cfg.maxAllowedPacket;
  } else {
    static constexpr std::string_view kAsk = "SELECT @@max_allowed_packet";
    if (mysql_real_query(c->get(), kAsk.data(), kAsk.size()) != 0) return connError(*c);
    ResultPtr res(mysql_store_result(c->get()));
    if (!res) return connError(*c);
    MYSQL_ROW row = mysql_fetch_row(res.get());
    uint64_t n = 0;
    if (row != nullptr && row[0] != nullptr) {
      std::from_chars(row[0], row[0] + std::strlen(row[0]), n);
    }
    if (n > 0) c->maxPacket = n;
  }
  *out = std::move(c);
  return {};
}

Error MariaDb::State::setup(Connection& c, const std::string& sql) {
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) return connError(c);
  ResultPtr res(mysql_store_result(c.get()));
  return {};
}

Error MariaDb::State::acquire(std::unique_ptr<Connection>* out) {
  while (true) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.empty()) break;
      c = std::move(idle.back());
      idle.pop_back();
    }
    if (looksAlive(c->get())) {
      *out = std::move(c);
      return {};
    }
    // A dead one is closed here, outside the lock, and the next one is tried.
  }
  return connect(out);
}

void MariaDb::State::release(std::unique_ptr<Connection> c) {
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock is let go
  {
    std::lock_guard<std::mutex> lock(mu);
    if (c->broken) {
      // What broke one connection (a restarted server, a network cut) has most likely broken
      // the idle ones too.
      closing.swap(idle);
      closing.push_back(std::move(c));
    } else if (idle.size() < kMaxIdle) {
      idle.push_back(std::move(c));
    } else {
      closing.push_back(std::move(c));
    }
  }
}

Error MariaDb::State::exec(Connection& c, std::string_view sql) {
  hook(sql);
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) return connError(c);
  ResultPtr res(mysql_store_result(c.get()));  // none for these statements; drained if any
  return {};
}

Error MariaDb::State::fetchVersion(Connection& c) {
  static constexpr std::string_view kSql = "SELECT VERSION()";
  hook(kSql);
  if (mysql_real_query(c.get(), kSql.data(), kSql.size()) != 0) return connError(c);
  ResultPtr res(mysql_store_result(c.get()));
  if (!res) return connError(c);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  unsigned long* len = mysql_fetch_lengths(res.get());
  std::string v = row != nullptr && row[0] != nullptr ? std::string(row[0], len[0]) : "";
  std::lock_guard<std::mutex> lock(mu);
  version = std::move(v);
  return {};
}

Error MariaDb::State::useReturning(Connection& c, bool* yes) {
  *yes = false;
  if (options.disableReturning) return {};
  bool known;
  {
    std::lock_guard<std::mutex> lock(mu);
    known = !version.empty();
  }
  // A handle whose opening failed learns the version from its first working connection.
  if (!known) {
    if (Error err = fetchVersion(c); !err.ok()) return err;
  }
  std::lock_guard<std::mutex> lock(mu);
  *yes = SupportsReturning(version);
  return {};
}

Error MariaDb::State::select(Connection& c, const TableDesc& table, const Statement& st,
                             std::vector<Row>* out) {
  if (st.params.empty()) {
    hook(st.sql);
    if (mysql_real_query(c.get(), st.sql.data(), st.sql.size()) != 0) return connError(c);
    return readText(c, table, out);
  }
  StmtPtr stmt(mysql_stmt_init(c.get()));
  if (!stmt) return connError(c);
  hook(st.sql);
  if (mysql_stmt_prepare(stmt.get(), st.sql.data(), st.sql.size()) != 0) {
    return stmtError(c, stmt.get());
  }
  std::vector<const Value*> values;
  values.reserve(st.params.size());
  for (const Value& v : st.params) values.push_back(&v);
  ParamBinder binder;
  binder.Bind(values, cfg.loc);
  if (mysql_stmt_bind_param(stmt.get(), binder.binds()) != 0 ||
      mysql_stmt_execute(stmt.get()) != 0) {
    return stmtError(c, stmt.get());
  }
  return readStmt(c, stmt.get(), table, out);
}

Error MariaDb::State::readText(Connection& c, const TableDesc& table, std::vector<Row>* out) {
  ResultPtr res(mysql_store_result(c.get()));
  if (!res) {
    if (mysql_field_count(c.get()) == 0) return {};
    return connError(c);
  }
  unsigned n = mysql_num_fields(res.get());
  std::vector<ResultColumn> cols = resultColumns(table, mysql_fetch_fields(res.get()), n);
  while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
    unsigned long* len = mysql_fetch_lengths(res.get());
    Row row(table.columns.size());
    for (unsigned i = 0; i < n; ++i) {
      if (cols[i].target < 0) continue;
      Cell cell;
      cell.null = r[i] == nullptr;
      if (!cell.null) cell.text = std::string_view(r[i], len[i]);
      if (Error err = convertCell(cols[i], i, cell, table.columns[cols[i].target].type, cfg,
                                  &row[cols[i].target]);
          !err.ok()) {
        return err;
      }
    }
    out->push_back(std::move(row));
  }
  return {};
}

Error MariaDb::State::readStmt(Connection& c, MYSQL_STMT* stmt, const TableDesc& table,
                               std::vector<Row>* out) {
  ResultPtr meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return {};
  if (mysql_stmt_store_result(stmt) != 0) return stmtError(c, stmt);
  unsigned n = mysql_num_fields(meta.get());
  std::vector<ResultColumn> cols = resultColumns(table, mysql_fetch_fields(meta.get()), n);
  std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
  std::vector<std::string> bufs(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<unsigned long> lens(n);
  std::vector<my_bool> nulls(n), errs(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    if (isDateTime(cols[i].type)) {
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
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmtError(c, stmt);
  while (true) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return stmtError(c, stmt);
    if (rc == MYSQL_DATA_TRUNCATED) {
      // A text longer than its buffer: fetch it again into one that fits, and keep the bigger
      // buffer for the rows that follow.
      bool grown = false;
      for (unsigned i = 0; i < n; ++i) {
        if (binds[i].buffer_type != MYSQL_TYPE_STRING || lens[i] <= bufs[i].size()) continue;
        bufs[i].resize(lens[i]);
        binds[i].buffer = bufs[i].data();
        binds[i].buffer_length = bufs[i].size();
        if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) return stmtError(c, stmt);
        grown = true;
      }
      if (grown && mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmtError(c, stmt);
    }
    Row row(table.columns.size());
    for (unsigned i = 0; i < n; ++i) {
      if (cols[i].target < 0) continue;
      Cell cell;
      cell.null = nulls[i] != 0;
      if (binds[i].buffer_type == MYSQL_TYPE_DATETIME) {
        cell.time = &times[i];
      } else {
        cell.text = std::string_view(bufs[i].data(), std::min<size_t>(lens[i], bufs[i].size()));
      }
      if (Error err = convertCell(cols[i], i, cell, table.columns[cols[i].target].type, cfg,
                                  &row[cols[i].target]);
          !err.ok()) {
        return err;
      }
    }
    out->push_back(std::move(row));
  }
  return {};
}

namespace {

// One chunk of a batch insert: its rows and their values bound for the execute.
struct Chunk {
  size_t begin = 0;
  size_t count = 0;
  std::vector<Row> rows;
  std::vector<const Value*> params;
  ParamBinder binder;
};

// Makes the chunks of a batch in order, each one ahead on a helper thread while the caller
// executes the one before. Take() hands out the next chunk, valid until the next Take(). The
// helper only reads the RowSource, while the caller waits in the insert.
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

  Chunk& Take() {
    Chunk& cur = chunks_[next_ % 2];
    if (ahead_.valid()) {
      ahead_.get();
    } else {
      make(&cur, next_ * chunk_);
    }
    ++next_;
    if (next_ * chunk_ < n_) {
      Chunk* following = &chunks_[next_ % 2];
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
  void make(Chunk* c, size_t begin) const {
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
  Chunk chunks_[2];
  size_t next_ = 0;  // index of the chunk that Take() hands out next
  std::future<void> ahead_;
};

}  // namespace

Error MariaDb::State::insertRows(Connection& c, const TableDesc& table, RowSource* src,
                                 const InsertPlan& plan, int64_t* count,
                                 std::vector<std::pair<size_t, uint64_t>>* keys) {
  const size_t n = plan.rows;
  const size_t chunk = plan.chunk;
  const InsertShape& shape = plan.shape;

  // Each chunk's rows and bound values are made while the server works on the chunk before:
  // the client's share of a large batch then mostly overlaps the server's.
  ChunkMaker maker(*src, shape, cfg.loc, chunk, n);
  StmtPtr stmt;
  std::string preparedSql;
  size_t preparedRows = 0;
  for (size_t begin = 0; begin < n; begin += chunk) {
    Chunk& cur = maker.Take();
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
      if (!stmt) return connError(c);
      hook(sql);
      if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
        return stmtError(c, stmt.get());
      }
      preparedSql = std::move(sql);
      preparedRows = cnt;
    }
    ParamBinder& binder = cur.binder;
    if (mysql_stmt_bind_param(stmt.get(), binder.binds()) != 0 ||
        mysql_stmt_execute(stmt.get()) != 0) {
      return stmtError(c, stmt.get());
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
        return stmtError(c, stmt.get());
      }
      size_t k = 0;
      while (true) {
        int rc = mysql_stmt_fetch(stmt.get());
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return stmtError(c, stmt.get());
        if (k < cnt && !isNull) keys->emplace_back(begin + k, id);
        ++k;
      }
      mysql_stmt_free_result(stmt.get());
      *count += static_cast<int64_t>(k);
    } else {
      uint64_t affected = mysql_stmt_affected_rows(stmt.get());
      if (affected == static_cast<uint64_t>(-1)) affected = 0;
      *count += static_cast<int64_t>(affected);
      uint64_t id = mysql_stmt_insert_id(stmt.get());
      // The server's first generated id goes to the first row without a key, and so on.
      if (affected > 0 && table.key >= 0 && id > 0) {
        for (size_t j = 0; j < cnt; ++j) {
          if (KeyOf(table, rows[j]) == 0) keys->emplace_back(begin + j, id++);
        }
      }
    }
  }
  return {};
}

namespace {

class MariaDbTx final : public Tx {
 public:
  MariaDbTx(MariaDb::State* s, std::source_location loc) : s_(s), lease_(s), loc_(loc) {}
  ~MariaDbTx() override {
    if (!done_) IgnoreError(Rollback());  // an abandoned transaction stores nothing
  }
  MariaDbTx(const MariaDbTx&) = delete;  // holds a connection
  MariaDbTx& operator=(const MariaDbTx&) = delete;

  Error begin() {
    auto start = std::chrono::steady_clock::now();
    Error err = lease_.Acquire();
    if (err.ok()) err = s_->exec(lease_.conn(), "START TRANSACTION");
    report(loc_, start, err, 0, [] { return std::string("START TRANSACTION"); });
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
    InsertShape shape = MakeInsertShape(table, false, false);
    int64_t count = 0;
    std::vector<std::pair<size_t, uint64_t>> keys;
    Error err;
    bool sent = false;
    if (done_) {
      err = Error(std::string(kTxDone));
    } else if (rows->size() == 0) {
      err = kEmptySlice;
    } else {
      bool returning = false;
      err = s_->useReturning(lease_.conn(), &returning);
      if (err.ok()) {
        InsertPlan plan = planInsert(table, *rows, returning, lease_.conn().maxPacket);
        shape = plan.shape;
        // A batch in several statements is taken back whole when a later one fails; a single
        // statement is undone by the server on its own.
        if (plan.split()) err = s_->exec(lease_.conn(), kSavepoint);
        if (err.ok()) {
          sent = true;
          err = s_->insertRows(lease_.conn(), table, rows, plan, &count, &keys);
          if (!err.ok() && plan.split()) undoPieces();
        }
      }
    }
    if (err.ok()) {
      for (const auto& [i, key] : keys) rows->SetKey(i, key);
      *affected = count;
    }
    reportInsert(loc, start, err, err.ok() ? count : 0, sent, shape, *rows, s_->cfg.loc);
    return err;
  }

  Error Commit() override { return finish("COMMIT"); }
  Error Rollback() override { return finish("ROLLBACK"); }

 private:
  Error finish(std::string_view sql) {
    if (done_) return Error(std::string(kTxDone));
    done_ = true;
    auto start = std::chrono::steady_clock::now();
    Error err = s_->exec(lease_.conn(), sql);
    // After a failed COMMIT or ROLLBACK nobody knows the transaction's state: the connection
    // is closed, which makes the server roll back whatever is left.
    if (!err.ok()) lease_.conn().broken = true;
    lease_.Release();
    report(loc_, start, err, 0, [&] { return std::string(sql); });
    return err;
  }

  // After a failed batch in several statements: takes back the ones that went through. Where
  // that fails (the connection broke, or the server already ended the transaction), the
  // transaction ends here: its connection is closed, which rolls back all of it, and a later
  // Commit fails instead of storing part of the batch.
  void undoPieces() {
    Connection& c = lease_.conn();
    if (!c.broken && s_->exec(c, kRollbackToSavepoint).ok()) return;
    c.broken = true;
    done_ = true;
    lease_.Release();
  }

  MariaDb::State* s_;
  Lease lease_;
  std::source_location loc_;
  bool done_ = false;
};

}  // namespace

MariaDb::MariaDb(std::unique_ptr<State> state) : state_(std::move(state)) {}
MariaDb::~MariaDb() = default;

std::string MariaDb::Version() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->version;
}

Error MariaDb::Find(const TableDesc& table, const Query& q, std::vector<Row>* rows, int64_t* count,
                    std::source_location loc) {
  auto start = std::chrono::steady_clock::now();
  Statement st;
  std::vector<Row> got;
  Error err = SelectStatement(table, q, &st);
  if (err.ok()) {
    Lease lease(state_.get());
    err = lease.Acquire();
    if (err.ok()) err = state_->select(lease.conn(), table, st, &got);
  }
  if (err.ok()) {
    *count = static_cast<int64_t>(got.size());
    *rows = std::move(got);
  }
  report(loc, start, err, err.ok() ? *count : 0,
         [&] { return ExplainStatement(st.sql, st.params, state_->cfg.loc); });
  return err;
}

Error MariaDb::First(const TableDesc& table, const Query& q, Row* row, std::source_location loc) {
  auto start = std::chrono::steady_clock::now();
  Statement st;
  std::vector<Row> got;
  Error err = FirstStatement(table, q, &st);
  if (err.ok()) {
    Lease lease(state_.get());
    err = lease.Acquire();
    if (err.ok()) err = state_->select(lease.conn(), table, st, &got);
  }
  if (err.ok() && got.empty()) err = kRecordNotFound;
  if (err.ok()) *row = std::move(got.front());
  report(loc, start, err, err.ok() ? 1 : 0,
         [&] { return ExplainStatement(st.sql, st.params, state_->cfg.loc); });
  return err;
}

Error MariaDb::Insert(const TableDesc& table, RowSource* rows, int64_t* affected,
                      std::source_location loc) {
  auto start = std::chrono::steady_clock::now();
  *affected = 0;
  State& s = *state_;
  InsertShape shape = MakeInsertShape(table, false, false);
  int64_t count = 0;
  std::vector<std::pair<size_t, uint64_t>> keys;  // applied only once the COMMIT is through
  bool sent = false;
  Error err;
  {
    Lease lease(&s);
    err = lease.Acquire();
    bool returning = false;
    if (err.ok() && rows->size() > 0) err = s.useReturning(lease.conn(), &returning);
    if (err.ok()) err = s.exec(lease.conn(), "START TRANSACTION");
    bool begun = err.ok();
    if (err.ok()) {
      if (rows->size() == 0) {
        err = kEmptySlice;
      } else {
        sent = true;
        InsertPlan plan = planInsert(table, *rows, returning, lease.conn().maxPacket);
        shape = plan.shape;
        err = s.insertRows(lease.conn(), table, rows, plan, &count, &keys);
      }
    }
    if (begun && err.ok()) {
      err = s.exec(lease.conn(), "COMMIT");
      if (!err.ok()) lease.conn().broken = true;  // committed or not: nobody knows
    } else if (begun && !lease.conn().broken) {
      if (!s.exec(lease.conn(), "ROLLBACK").ok()) lease.conn().broken = true;
    }
  }
  if (err.ok()) {
    for (const auto& [i, key] : keys) rows->SetKey(i, key);
    *affected = count;
  }
  reportInsert(loc, start, err, err.ok() ? count : 0, sent, shape, *rows, s.cfg.loc);
  return err;
}

Error MariaDb::Begin(std::unique_ptr<Tx>* tx, std::source_location loc) {
  auto t = std::make_unique<MariaDbTx>(state_.get(), loc);
  Error err = t->begin();
  if (!err.ok()) {
    tx->reset();
    return err;
  }
  *tx = std::move(t);
  return {};
}

Error MariaDb::Ping() {
  Lease lease(state_.get());
  if (Error err = lease.Acquire(); !err.ok()) return err;
  if (mysql_ping(lease.conn().get()) != 0) return connError(lease.conn());
  return {};
}

Error Open(const std::string& dsn, std::unique_ptr<MariaDb>* db, std::source_location loc) {
  return Open(dsn, MariaDbOptions{}, db, loc);
}

Error Open(const std::string& dsn, const MariaDbOptions& options, std::unique_ptr<MariaDb>* db,
           std::source_location loc) {
  initLibrary();
  auto state = std::make_unique<MariaDb::State>();
  state->options = options;
  Error err = ParseDsn(dsn, &state->cfg);
  if (!err.ok()) {
    state->configError = err;
  } else {
    Lease lease(state.get());
    err = lease.Acquire();
    if (err.ok()) err = state->fetchVersion(lease.conn());
    if (err.ok() && mysql_ping(lease.conn().get()) != 0) err = connError(lease.conn());
  }
  *db = std::make_unique<MariaDb>(std::move(state));
  if (!err.ok()) PrintDiagnostic(OpenFailureText(CallerText(loc), err.message()));
  return err;
}

}  // namespace orderloader::database
