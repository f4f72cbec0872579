/*
 * Runs statements one at a time over a connection opened on first use. Run expands the arguments,
 * connects if needed, writes each value into the text, and hands it to send, which fills the
 * result. A broken connection is dropped there, so the next Run opens a new one.
 */
#include "database/session.h"

#include <mysql.h>

#include <string>
#include <utility>
#include <variant>

#include "base/strings.h"
#include "database/connection.h"
#include "database/statement.h"

namespace orderloader::database {

Session::Session(DsnConfig cfg) : cfg_(std::move(cfg)) {}

Session::~Session() = default;

// Shares the mutex with Run, so it waits for a statement in progress.
uint64_t Session::ConnectionId() {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_ ? mysql_thread_id(conn_->get()) : 0;
}

// Called with mu_ held.
Error Session::connect() {
  if (conn_) return {};
  InitClientLibrary();
  return Connect(cfg_, noHook_, /*localInfile=*/false, &conn_);
}

Error Session::Run(std::string_view sql, const std::vector<Arg>& args, SessionResult* result) {
  std::lock_guard<std::mutex> lock(mu_);
  *result = SessionResult{};
  Statement st;
  // Expanding first means a bad argument list fails without opening a connection.
  if (Error err = ExpandCondition(sql, args, &st.sql, &st.params); !err.ok()) return err;
  if (Error err = connect(); !err.ok()) return err;
  // Each "?" of the expanded statement (none stands inside a quoted literal) takes its value.
  std::string text;
  size_t next = 0;
  for (char ch : st.sql) {
    if (ch != '?') {
      text.push_back(ch);
      continue;
    }
    // With 7 and the text x, "a = ? AND b = ?" becomes "a = 7 AND b = 'x'".
    const Value& v = st.params.at(next++);
    if (const auto* u = std::get_if<uint64_t>(&v)) {
      StrAppend(&text, *u);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      StrAppend(&text, *i);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      std::string escaped;
      // Escaping needs the open connection, hence connect() before this loop.
      if (Error err = EscapeLiteral(*conn_, *s, &escaped); !err.ok()) return err;
      StrAppend(&text, "'", escaped, "'");
    } else if (const auto* t = std::get_if<absl::Time>(&v)) {
      StrAppend(&text, "'", BoundTimeText(*t, cfg_.loc), "'");
    } else {
      text += "NULL";
    }
  }
  return send(text, result);
}

Error Session::send(const std::string& sql, SessionResult* result) {
  Connection& c = *conn_;
  Error err;
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) {
    err = ConnError(c);
  } else if (ResultPtr res(mysql_store_result(c.get())); res) {
    const unsigned n = mysql_num_fields(res.get());
    while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
      unsigned long* len = mysql_fetch_lengths(res.get());
      std::vector<std::string> row;
      row.reserve(n);
      // The explicit length keeps zero bytes inside a value; a NULL has length 0.
      for (unsigned i = 0; i < n; ++i) row.emplace_back(r[i] == nullptr ? "" : r[i], len[i]);
      result->rows.push_back(std::move(row));
    }
  } else if (mysql_field_count(c.get()) != 0) {
    // Columns were expected but no result came: the fetch failed, unlike a statement that returns
    // no rows.
    err = ConnError(c);
  } else {
    result->affected = static_cast<int64_t>(mysql_affected_rows(c.get()));
    result->insertId = mysql_insert_id(c.get());
  }
  // Last use of c, which dangles after the reset; err was already taken from it.
  if (c.broken) conn_.reset();
  return err;
}

}  // namespace orderloader::database
