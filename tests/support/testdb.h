#pragma once
// A fresh database for one integration test on the test MariaDB server (the private server that
// scripts/test starts: root without password, found through OL_TEST_MYSQL_PORT and
// OL_TEST_MYSQL_SOCKET). It holds the system's tables from db/schema.sql and is dropped at the
// end of the test. Use the fixture, which skips the test when no server is configured:
//
//   class SaveLiveTest : public orderloader::testdb::LiveDbTest {};
//   TEST_F(SaveLiveTest, StoresHeaders) {
//     db().Exec("INSERT INTO store (customer_code) VALUES ('S1')");
//     std::unique_ptr<database::MariaDb> mdb;
//     ASSERT_TRUE(database::Open(db().Dsn(), &mdb).ok());
//     ...
//     EXPECT_EQ(db().Query("SELECT customer_code FROM store"),
//               (testdb::Rows{{"S1"}}));
//   }

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

struct st_mysql;  // MYSQL of Connector/C

namespace orderloader::testdb {

// Rows of a result as text, NULL as "NULL".
using Rows = std::vector<std::vector<std::string>>;

// Why no test server can be used: empty when OL_TEST_MYSQL_PORT is set.
std::string Unavailable();

// Where a server listens: loopback TCP on port, and its socket (may be empty).
struct Server {
  int port = 0;
  std::string socket;
  static Server FromEnv();  // the shared test server of scripts/test
};

// A MariaDB server of the test's own, for tests that stop and start a server: the shared one
// serves other tests at the same time and must never be stopped. Runs scripts/lib/mariadb.sh
// on a directory of its own (under the build tree); a restart keeps the first start's port and
// socket, so connection strings stay valid.
class PrivateServer {
 public:
  // extraArgs: further server options, each a word of its own ("--local-infile=OFF").
  explicit PrivateServer(std::string dir, std::vector<std::string> extraArgs = {})
      : dir_(std::move(dir)), extraArgs_(std::move(extraArgs)) {}
  ~PrivateServer() { Stop(); }
  PrivateServer(const PrivateServer&) = delete;  // owns a running process
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool Start();  // adds a test failure and returns false when the server does not come up
  void Stop();   // waits until the server has gone
  const Server& server() const { return server_; }

 private:
  bool shell(const std::string& script);
  std::string dir_;
  std::vector<std::string> extraArgs_;
  Server server_;
  bool running_ = false;
};

class TestDatabase {
 public:
  // Creates a database named after the hint (letters, digits and '_' kept), the process id and
  // a counter, and loads db/schema.sql into it unless withSchema is false. Failures fail the
  // current test (check ok()).
  explicit TestDatabase(std::string_view hint, bool withSchema = true)
      : TestDatabase(hint, Server::FromEnv(), withSchema) {}
  TestDatabase(std::string_view hint, const Server& server, bool withSchema = true);
  ~TestDatabase();                             // drops the database
  TestDatabase(const TestDatabase&) = delete;  // owns the database and a connection
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool ok() const { return conn_ != nullptr; }
  // Opens the root connection again, as after a restart of a PrivateServer.
  bool Reconnect();
  const std::string& name() const { return name_; }
  int port() const { return port_; }
  const std::string& socket() const { return socket_; }

  // "root@tcp(127.0.0.1:<port>)/<name>?<options>" (no "?" when options is empty).
  std::string Dsn(std::string_view options = "parseTime=true") const;
  // "root@unix(<socket>)/<name>?<options>".
  std::string SocketDsn(std::string_view options = "parseTime=true") const;

  // Runs one or more statements (separated by ';') in this database, as root. A failure adds a
  // test failure with the server's error and returns false.
  bool Exec(std::string_view sql);
  // The rows of a query, as text.
  Rows Query(std::string_view sql);
  // The first column of the first row, "" when there is none.
  std::string Scalar(std::string_view sql);

 private:
  bool connect(bool createDatabase);
  std::string name_;
  int port_ = 0;
  std::string socket_;
  st_mysql* conn_ = nullptr;
};

// A fixture with a fresh TestDatabase per test, named after the test; skips without a server.
class LiveDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  TestDatabase& db() { return *db_; }

 private:
  std::unique_ptr<TestDatabase> db_;
};

}  // namespace orderloader::testdb
