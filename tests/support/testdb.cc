/*
 * Gives integration tests a throwaway MariaDB database each, and lets a test start and stop a
 * server of its own. LiveDbTest builds a TestDatabase from the test's name; its constructor
 * connects, creates the database and loads the schema, and its destructor drops it again. Exec,
 * Query and the setup and teardown statements all go through run, which drains one shared
 * connection. Failures surface as test failures rather than exceptions, so callers look at the
 * return value or ok().
 */
#include "support/testdb.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/strings.h"

namespace orderloader::testdb {
namespace {

// An unset variable reads as "", the same as one set to nothing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The text comes from the handle's last error, so call this before mysql_close or another call on
// m.
std::string errorOf(MYSQL* m) {
  return StrCat("Error ", mysql_errno(m), " (", std::string_view(mysql_sqlstate(m)),
                "): ", std::string_view(mysql_error(m)));
}

// Runs the statements and reads every result, so the connection is ready for the next call.
bool run(MYSQL* m, std::string_view sql, Rows* rows, std::string* error) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    *error = errorOf(m);
    return false;
  }
  while (true) {
    // A null result has two meanings: the statement returns no rows (field count 0), or fetching
    // its rows failed (field count above 0).
    MYSQL_RES* res = mysql_store_result(m);
    if (res != nullptr) {
      unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW r = mysql_fetch_row(res)) {
        unsigned long* len = mysql_fetch_lengths(res);
        std::vector<std::string> row;
        for (unsigned i = 0; i < n; ++i) {
          // The explicit length keeps values with embedded zero bytes whole.
          row.push_back(r[i] == nullptr ? "NULL" : std::string(r[i], len[i]));
        }
        if (rows != nullptr) rows->push_back(std::move(row));
      }
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      *error = errorOf(m);
      return false;
    }
    // 0 means another result follows, -1 means none is left, and a positive value means a later
    // statement failed. Statements before the failed one have already run.
    int next = mysql_next_result(m);
    if (next < 0) return true;
    if (next > 0) {
      *error = errorOf(m);
      return false;
    }
  }
}

}  // namespace

std::string Unavailable() {
  if (env("OL_TEST_MYSQL_PORT").empty()) {
    return "no test MariaDB server: OL_TEST_MYSQL_PORT is not set (run the tests with "
           "scripts/test, or start one with scripts/lib/mariadb.sh and export "
           "OL_TEST_MYSQL_PORT and OL_TEST_MYSQL_SOCKET)";
  }
  return "";
}

Server Server::FromEnv() {
  Server s;
  s.port = std::atoi(env("OL_TEST_MYSQL_PORT").c_str());
  s.socket = env("OL_TEST_MYSQL_SOCKET");
  return s;
}

// The script lands inside the single quotes of bash -c, so it must not contain a single quote
// itself.
bool PrivateServer::shell(const std::string& script) {
  std::string cmd =
      StrCat("bash -c 'source \"", OL_SOURCE_DIR, "/scripts/lib/mariadb.sh\" && ", script, "'");
  int rc = std::system(cmd.c_str());
  return rc == 0;
}

bool PrivateServer::Start() {
  // Pin the port of the first start: the script picks a free one otherwise.
  std::string args = server_.port > 0 ? StrCat("--port=", server_.port) : std::string();
  // With port 3310 and one extra option, pin becomes MARIADB_EXTRA_ARGS=(--port=3310
  // --local-infile=OFF); and the space before the next command.
  for (const std::string& a : extraArgs_) args = StrCat(args, " ", a);
  std::string pin = args.empty() ? std::string() : StrCat("MARIADB_EXTRA_ARGS=(", args, "); ");
  // A server left running by an interrupted run holds the directory: stop it first.
  if (!shell(StrCat("mariadb_stop \"", dir_, "\"; ", pin, "mariadb_start \"", dir_, "\""))) {
    ADD_FAILURE() << "the private MariaDB server in " << dir_ << " did not start";
    return false;
  }
  running_ = true;
  // Only while no port is known: later starts reuse the stored one.
  if (server_.port == 0) {
    std::ifstream in(StrCat(dir_, "/port"));
    in >> server_.port;
    server_.socket = StrCat(dir_, "/mysqld.sock");
  }
  return true;
}

// Does nothing unless Start succeeded, so the destructor may call it again after an explicit Stop.
void PrivateServer::Stop() {
  if (!running_) return;
  running_ = false;
  shell(StrCat("mariadb_stop \"", dir_, "\""));
}

TestDatabase::TestDatabase(std::string_view hint, const Server& server, bool withSchema) {
  static std::atomic<int> counter{0};
  std::string clean;
  for (char c : hint) {
    if (isalnum(static_cast<unsigned char>(c)) || c == '_') clean.push_back(c);
    if (clean.size() >= 40) break;
  }
  // Hint "Save.Live" in process 4711 gives t_SaveLive_4711_0, then t_SaveLive_4711_1. The process
  // id separates test processes running side by side, the atomic counter databases within one.
  // Capping the hint at 40 characters keeps the name within the server's limit of 64.
  name_ = StrCat("t_", clean, "_", static_cast<int64_t>(getpid()), "_", counter++);
  port_ = server.port;
  socket_ = server.socket;

  if (!connect(true)) return;
  if (withSchema) {
    std::ifstream in(StrCat(OL_SOURCE_DIR, "/db/schema.sql"));
    std::stringstream schema;
    schema << in.rdbuf();
    if (!in || schema.str().empty()) {
      ADD_FAILURE() << "cannot read db/schema.sql";
    } else {
      Exec(schema.str());
    }
  }
}

// Sets conn_ only after the database is selected; each failure path closes the handle, so ok()
// never reports a half-open connection.
bool TestDatabase::connect(bool createDatabase) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = socket_.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No default database is passed, as it may not exist yet. CLIENT_MULTI_STATEMENTS lets Exec send
  // the whole schema in one call.
  if (!mysql_real_connect(m, socket_.empty() ? "127.0.0.1" : "localhost", "root", "", nullptr,
                          socket_.empty() ? port_ : 0, socket_.empty() ? nullptr : socket_.c_str(),
                          CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "cannot connect to the test server: " << errorOf(m);
    mysql_close(m);
    return false;
  }
  std::string error;
  if ((createDatabase &&
       !run(m, StrCat("CREATE DATABASE `", name_, "` CHARACTER SET utf8mb4"), nullptr, &error)) ||
      mysql_select_db(m, name_.c_str()) != 0) {
    // Still empty when mysql_select_db failed, because only run fills it.
    if (error.empty()) error = errorOf(m);
    ADD_FAILURE() << "cannot use the test database " << name_ << ": " << error;
    mysql_close(m);
    return false;
  }
  conn_ = m;
  return true;
}

bool TestDatabase::Reconnect() {
  if (conn_ != nullptr) mysql_close(conn_);
  // Cleared first, so a failed attempt leaves ok() false instead of a dangling handle.
  conn_ = nullptr;
  return connect(false);
}

TestDatabase::~TestDatabase() {
  if (conn_ == nullptr) return;
  std::string error;
  if (!run(conn_, StrCat("DROP DATABASE IF EXISTS `", name_, "`"), nullptr, &error)) {
    ADD_FAILURE() << "cannot drop the test database " << name_ << ": " << error;
  }
  mysql_close(conn_);
}

std::string TestDatabase::Dsn(std::string_view options) const {
  return StrCat("root@tcp(127.0.0.1:", port_, ")/", name_, options.empty() ? "" : "?", options);
}

std::string TestDatabase::SocketDsn(std::string_view options) const {
  return StrCat("root@unix(", socket_, ")/", name_, options.empty() ? "" : "?", options);
}

bool TestDatabase::Exec(std::string_view sql) {
  if (conn_ == nullptr) return false;
  std::string error;
  if (!run(conn_, sql, nullptr, &error)) {
    ADD_FAILURE() << error << "\n  in: " << sql.substr(0, 200);
    return false;
  }
  return true;
}

Rows TestDatabase::Query(std::string_view sql) {
  Rows rows;
  if (conn_ == nullptr) return rows;
  std::string error;
  // On failure, rows read before the error are still returned.
  if (!run(conn_, sql, &rows, &error)) ADD_FAILURE() << error << "\n  in: " << sql;
  return rows;
}

std::string TestDatabase::Scalar(std::string_view sql) {
  Rows rows = Query(sql);
  if (rows.empty() || rows.front().empty()) return "";
  return rows.front().front();
}

void LiveDbTest::SetUp() {
  // GTEST_SKIP returns from SetUp and the test body does not run, so db() is not reached with db_
  // null.
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  db_ = std::make_unique<TestDatabase>(
      StrCat(std::string_view(info->test_suite_name()), "_", std::string_view(info->name())));
  ASSERT_TRUE(db_->ok());
}

}  // namespace orderloader::testdb
