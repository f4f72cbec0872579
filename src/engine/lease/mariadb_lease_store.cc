/*
 * Runs the lease calls as SQL text over one MariaDB connection, opened when a statement first
 * needs it. Each public call holds mu_ throughout and goes through run(), which connects if
 * necessary, fills in the arguments, sends the text and collects either rows or the affected count
 * and insert id. Between calls conn_ is either null or a handle that has connected, because each
 * failure to connect or to execute closes it and sets it to null.
 */
#include "engine/lease/mariadb_lease_store.h"

#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <variant>

#include "absl/time/time.h"
#include "base/strings.h"
#include "database/dsn.h"

namespace orderloader::lease {

// Integers go into the statement as bare digits, text as a quoted and escaped literal. Text is
// only viewed, so it must outlive the run() call. The implicit constructors let one braced list
// mix both kinds.
struct MariaDbLeaseStore::Arg {
  std::variant<int64_t, std::string_view> v;
  Arg(int64_t x) : v(x) {}           // NOLINT
  Arg(std::string_view x) : v(x) {}  // NOLINT
};

namespace {

// Copies the message out of the handle, so it must run before mysql_close.
std::string errorOf(MYSQL* m) {
  return StrCat("Error ", mysql_errno(m), " (", mysql_sqlstate(m), "): ", mysql_error(m));
}

// Reads the text as UTC, with or without fractional seconds. Text that doesn't parse, such as the
// "" that run() stores for NULL, gives the infinite past and so counts as long expired.
absl::Time parseServerTime(const std::string& text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime("%Y-%m-%d %H:%M:%E*S", text, absl::UTCTimeZone(), &t, &err)) {
    return absl::InfinitePast();
  }
  return t;
}

}  // namespace

Error LeaseConnectionFor(std::string_view dsn, absl::Duration timeout, LeaseConnection* where) {
  database::DsnConfig cfg;
  if (Error err = database::ParseDsn(dsn, &cfg); !err.ok()) return err;
  *where = LeaseConnectionFor(cfg, timeout);
  return {};
}

LeaseConnection LeaseConnectionFor(const database::DsnConfig& cfg, absl::Duration timeout) {
  LeaseConnection w;
  // For a socket, host and port keep their defaults; connect() chooses the transport by whether
  // socket is empty.
  if (cfg.net == database::DsnConfig::Net::kUnix) {
    w.socket = cfg.socket;
  } else {
    w.host = cfg.host;
    w.port = static_cast<int>(cfg.port);
  }
  w.user = cfg.user;
  w.password = cfg.password;
  w.database = cfg.dbName;
  w.tls = cfg.tls;
  w.tlsCa = cfg.tlsCa;
  w.tlsCert = cfg.tlsCert;
  w.tlsKey = cfg.tlsKey;
  // A zero time-out counts as not set. With timeout 5s and own values of 3s, 0 and 10s, the result
  // is 3s.
  for (absl::Duration own : {cfg.timeout, cfg.readTimeout, cfg.writeTimeout}) {
    if (own > absl::ZeroDuration()) timeout = std::min(timeout, own);
  }
  // The conversion drops fractions: 2.9s becomes 2, and 400ms becomes 0, which is raised to 1.
  w.timeoutSeconds = static_cast<int>(std::max<int64_t>(1, absl::ToInt64Seconds(timeout)));
  return w;
}

MariaDbLeaseStore::MariaDbLeaseStore(LeaseConnection where) : where_(std::move(where)) {}

// Closes the connection without releasing a lease. It takes no lock, so no other call may still be
// running.
MariaDbLeaseStore::~MariaDbLeaseStore() {
  if (conn_ != nullptr) mysql_close(conn_);
}

Error MariaDbLeaseStore::failure() {
  Error err(errorOf(conn_));
  // A half-dead connection would fail the next statement too: start afresh then.
  mysql_close(conn_);
  conn_ = nullptr;
  return err;
}

// An open handle is reused without a ping; a dead link shows only when the next statement fails.
Error MariaDbLeaseStore::connect() {
  if (conn_ != nullptr) return {};
  // mysql_library_init is not thread-safe, and mysql_init calls it when nobody did.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  conn_ = mysql_init(nullptr);
  if (conn_ == nullptr) return Error("lease: out of memory for a database connection");
  unsigned timeout = static_cast<unsigned>(where_.timeoutSeconds);
  mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(conn_, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(conn_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  // Set explicitly because the client library would otherwise take the host name "localhost" to
  // mean the Unix socket.
  unsigned protocol = where_.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(conn_, MYSQL_OPT_PROTOCOL, &protocol);
  // The lease never loads a file: a server that asks for one is refused, whatever the
  // library's default. The option is read as an unsigned int.
  unsigned int localFiles = 0;
  mysql_optionsv(conn_, MYSQL_OPT_LOCAL_INFILE, &localFiles);
  // TLS as the database layer's connections have it (connection.cc): any mode but off wants it,
  // only tls=true verifies, and only preferred may end up in plain text.
  using Tls = database::DsnConfig::Tls;
  if (where_.tls != Tls::kOff) {
    my_bool on = 1, verify = where_.tls == Tls::kVerify ? 1 : 0;
    mysql_optionsv(conn_, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(conn_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (!where_.tlsCa.empty()) mysql_optionsv(conn_, MYSQL_OPT_SSL_CA, where_.tlsCa.c_str());
    if (!where_.tlsCert.empty()) mysql_optionsv(conn_, MYSQL_OPT_SSL_CERT, where_.tlsCert.c_str());
    if (!where_.tlsKey.empty()) mysql_optionsv(conn_, MYSQL_OPT_SSL_KEY, where_.tlsKey.c_str());
  }
  const bool tcp = where_.socket.empty();
  if (!mysql_real_connect(conn_, tcp ? where_.host.c_str() : "localhost", where_.user.c_str(),
                          where_.password.c_str(), where_.database.c_str(),
                          tcp ? static_cast<unsigned>(where_.port) : 0,
                          tcp ? nullptr : where_.socket.c_str(), 0)) {
    return failure();
  }
  // A null cipher means the session is in plain text. The library has recorded no error here, so
  // failure() would have nothing to report and the handle is closed by hand.
  if ((where_.tls == Tls::kVerify || where_.tls == Tls::kSkipVerify) &&
      mysql_get_ssl_cipher(conn_) == nullptr) {
    mysql_close(conn_);
    conn_ = nullptr;
    return Error("the server offers no TLS, which the connection string asks for");
  }
  return {};
}

// Rows are appended to *result, so callers pass a fresh Result for each statement.
Error MariaDbLeaseStore::run(std::string_view sql, std::initializer_list<Arg> args,
                             Result* result) {
  // Must come first: escaping below depends on the open connection's character set.
  if (Error err = connect(); !err.ok()) return err;
  // Each "?" of the statement (none stands inside a quoted literal) takes the next argument.
  std::string text;
  auto arg = args.begin();
  for (char c : sql) {
    if (c != '?') {
      text.push_back(c);
      continue;
    }
    if (arg == args.end()) return Error(StrCat("lease: too few arguments for: ", sql));
    if (const int64_t* n = std::get_if<int64_t>(&arg->v)) {
      StrAppend(&text, *n);
    } else {
      std::string_view s = std::get<std::string_view>(arg->v);
      // Worst case: every byte gains a backslash, plus the terminating zero. The resize then cuts
      // to the length written, so a'b needs a buffer of 7 and ends up as 4 characters.
      std::string escaped(2 * s.size() + 1, '\0');
      escaped.resize(mysql_real_escape_string(conn_, escaped.data(), s.data(), s.size()));
      StrAppend(&text, "'", escaped, "'");
    }
    ++arg;
  }
  if (mysql_real_query(conn_, text.data(), text.size()) != 0) return failure();
  MYSQL_RES* res = mysql_store_result(conn_);
  // Null means either a statement that returns no rows or a failed fetch; a non-zero field count
  // tells the second.
  if (res == nullptr) {
    if (mysql_field_count(conn_) != 0) return failure();
    result->affected = mysql_affected_rows(conn_);
    result->insertId = mysql_insert_id(conn_);
    return {};
  }
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    std::vector<std::string> row;
    // Copied because the pointers die with res. NULL becomes "", which Take reads as no holder.
    for (unsigned i = 0; i < n; ++i) row.emplace_back(r[i] == nullptr ? "" : r[i], len[i]);
    result->rows.push_back(std::move(row));
  }
  mysql_free_result(res);
  return {};
}

// Peeks, tries to take, and reads the row only when the take alone doesn't settle the outcome.
// Other processes can act between these statements, so the lease counts as taken only when
// kTakeSql reports one affected row.
Error MariaDbLeaseStore::Take(std::string_view name, std::string_view holder, absl::Duration life,
                              TakeResult* result) {
  std::lock_guard<std::mutex> lock(mu_);
  *result = TakeResult{};
  const int64_t micros = absl::ToInt64Microseconds(life);
  Result peek;
  if (Error err = run(kPeekSql, {name}, &peek); !err.ok()) return err;
  if (!peek.rows.empty() && !peek.rows[0][0].empty() && peek.rows[0][0] != holder &&
      peek.rows[0][3] == "1") {
    // Held by another and still alive: the take below would change nothing.
    result->holder = peek.rows[0][0];
    result->expiry = parseServerTime(peek.rows[0][2]);
    return {};
  }
  // Twice at most: the second time after adding the row of a new inbox.
  for (int round = 0; round < 2; ++round) {
    Result took;
    if (Error err = run(kTakeSql, {holder, micros, name, holder}, &took); !err.ok()) return err;
    Result now;
    // The insert id carries the new epoch, which saves a second read.
    if (took.affected == 1 && took.insertId > 0) {
      result->taken = true;
      result->epoch = static_cast<int64_t>(took.insertId);
      return {};
    }
    if (Error err = run(kReadSql, {name}, &now); !err.ok()) return err;
    if (took.affected == 1) {
      // A trigger on the table (an audit, say) leaves the statement's insert id at 0; the row
      // tells the epoch instead, and nobody else can change it while the new lease lives.
      if (now.rows.empty() || now.rows[0][0] != holder) {
        return Error(StrCat("lease \"", name, "\": taken, then found held by another"));
      }
      result->taken = true;
      result->epoch = std::strtoll(now.rows[0][1].c_str(), nullptr, 10);
      return {};
    }
    // The row exists but wasn't taken, so its current holder and expiry are reported.
    if (!now.rows.empty()) {
      result->holder = now.rows[0][0];
      result->expiry = parseServerTime(now.rows[0][2]);
      return {};
    }
    if (round == 1) break;
    Result added;
    if (Error err = run(kAddRowSql, {name}, &added); !err.ok()) {
      return Error(StrCat("lease \"", name,
                          "\" has no row in orderloader_lease and adding "
                          "it failed (",
                          err.message(),
                          "); add it once with: INSERT INTO "
                          "orderloader_lease (name) VALUES ('",
                          name, "')"));
    }
  }
  return Error(StrCat("lease \"", name, "\": its row in orderloader_lease went away"));
}

// No error with *renewed false means that no row was changed. After an error the outcome is
// unknown, since the server may have executed the statement before the reply was lost.
Error MariaDbLeaseStore::Renew(std::string_view name, std::string_view holder, int64_t epoch,
                               absl::Duration life, bool* renewed) {
  std::lock_guard<std::mutex> lock(mu_);
  Result r;
  Error err = run(kRenewSql, {absl::ToInt64Microseconds(life), name, holder, epoch}, &r);
  *renewed = err.ok() && r.affected == 1;
  return err;
}

// The affected count is not checked, so a release that changes no row also succeeds.
Error MariaDbLeaseStore::Release(std::string_view name, std::string_view holder, int64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  Result r;
  return run(kReleaseSql, {name, holder, epoch}, &r);
}

}  // namespace orderloader::lease
