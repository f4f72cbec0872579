// A session of its own against the test server: set up as the pool's connections are, its
// arguments bound as literals, and back on its feet after its connection was killed.
#include "database/session.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "database/dsn.h"
#include "gtest/gtest.h"
#include "support/testdb.h"

namespace orderloader::database {
namespace {

class LiveSessionTest : public testdb::LiveDbTest {
 protected:
  DsnConfig cfg(std::string_view options) {
    DsnConfig c;
    EXPECT_TRUE(ParseDsn(db().Dsn(options), &c).ok());
    return c;
  }
};

// The character set and the session variables of the connection string, as on every pooled
// connection.
TEST_F(LiveSessionTest, SetUpFromTheConnectionString) {
  Session s(cfg("collation=latin1_swedish_ci&wait_timeout=123&sql_mode='ANSI_QUOTES'"));
  EXPECT_EQ(s.ConnectionId(), 0u);  // none before the first statement
  SessionResult r;
  ASSERT_TRUE(
      s.Run("SELECT @@collation_connection, @@wait_timeout, @@sql_mode, CONNECTION_ID()", {}, &r)
          .ok());
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], "latin1_swedish_ci");
  EXPECT_EQ(r.rows[0][1], "123");
  EXPECT_EQ(r.rows[0][2], "ANSI_QUOTES,STRICT_TRANS_TABLES,STRICT_ALL_TABLES");  // strict too
  EXPECT_EQ(r.rows[0][3], StrCat(s.ConnectionId()));
}

TEST_F(LiveSessionTest, ArgumentsAreLiteralsAndChangesCount) {
  ASSERT_TRUE(
      db().Exec("CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20), "
                "n BIGINT, at DATETIME(6))"));
  Session s(cfg("parseTime=true"));
  SessionResult r;
  ASSERT_TRUE(
      s.Run("INSERT INTO t (v, n, at) VALUES (?, ?, ?), (?, ?, NULL)",
            {"it's \\ here", int64_t{41}, absl::FromUnixSeconds(1700000000), "", uint64_t{5}}, &r)
          .ok())
      << "values";
  EXPECT_EQ(r.affected, 2);
  EXPECT_EQ(r.insertId, 1u);
  Error err = s.Run("UPDATE t SET n = LAST_INSERT_ID(n + 1) WHERE id IN ?",
                    {std::vector<Value>{int64_t{1}}}, &r);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(r.affected, 1);
  EXPECT_EQ(r.insertId, 42u);  // how the lease's take reports its new epoch
  ASSERT_TRUE(s.Run("SELECT v, n, at FROM t ORDER BY id", {}, &r).ok());
  EXPECT_EQ(r.rows, (std::vector<std::vector<std::string>>{
                        {"it's \\ here", "42", "2023-11-14 22:13:20.000000"}, {"", "5", ""}}));
}

TEST_F(LiveSessionTest, FailuresAreTheServersAndAKilledConnectionIsOpenedAgain) {
  Session s(cfg("parseTime=true"));
  SessionResult r;
  EXPECT_EQ(s.Run("SELECT * FROM no_such_table", {}, &r).message(),
            StrCat("Error 1146 (42S02): Table '", db().name(), ".no_such_table' doesn't exist"));
  const uint64_t first = s.ConnectionId();
  ASSERT_NE(first, 0u);  // a statement's error keeps the connection
  ASSERT_TRUE(db().Exec(StrCat("KILL ", first)));
  EXPECT_FALSE(s.Run("SELECT 1", {}, &r).ok());
  EXPECT_EQ(s.ConnectionId(), 0u);  // closed: the next statement connects again
  ASSERT_TRUE(s.Run("SELECT 1", {}, &r).ok());
  EXPECT_EQ(r.rows, (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_NE(s.ConnectionId(), first);

  DsnConfig nowhere = cfg("");
  nowhere.dbName = "no_such_database_for_a_session";
  Session lost(nowhere);
  EXPECT_EQ(lost.Run("SELECT 1", {}, &r).message(),
            "Error 1049 (42000): Unknown database 'no_such_database_for_a_session'");
}

}  // namespace
}  // namespace orderloader::database
