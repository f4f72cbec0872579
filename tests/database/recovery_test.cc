// Tests on a MariaDB server of their own, which they stop, start and reconfigure: the shared
// test server must never be stopped, since other tests use it at the same time.
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "database/mariadb.h"
#include "database/records.h"
#include "fakes/diagnostic_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model/extractor_vexo.h"
#include "model/extractor_vexoCache.h"
#include "model/motorist.h"
#include "support/testdb.h"

namespace orderloader::database {
namespace {

using model::Motorist;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Unavailable returns the reason as text; a skip in SetUp keeps the test body from running at all.
class LivePrivateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testdb::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Hands back the id that Insert filled into the record. The key is copied whether or not the
// insert worked, so after a failure the caller sees the fresh record's id, which the test below
// expects to be zero.
Error insertOne(MariaDb& db, const std::string& code, uint64_t* key) {
  std::vector<Motorist> one(1);
  one[0].Motorist_code = code;
  int64_t affected = 0;
  Error err = Insert(db, &one, &affected);
  *key = one[0].Id_motorist;
  return err;
}

TEST_F(LivePrivateServerTest, HandlesRecoverOnceTheServerAnswers) {
  testdb::PrivateServer server(StrCat(OL_BINARY_DIR, "/mdb-recovery"));
  ASSERT_TRUE(server.Start());
  testdb::TestDatabase tdb("recovery", server.server());
  ASSERT_TRUE(tdb.ok());
  // Both DSNs lead to the same database, one over the socket and one over TCP, since the two ways
  // fail with different texts.
  const std::string socketDsn =
      StrCat("root@unix(", server.server().socket, ")/", tdb.name(), "?parseTime=true");
  const std::string tcpDsn = tdb.Dsn();
  // The database has to exist before this stop, because after the restart both handles connect
  // straight to it by name.
  server.Stop();

  // Opening fails, and the handles are kept.
  fakes::DiagnosticCapture out;
  std::unique_ptr<MariaDb> viaSocket, viaTcp;
  Error err = Open(socketDsn, &viaSocket);
  EXPECT_THAT(std::string(err.message()),
              StartsWith("Error 2002 (HY000): Can't connect to local server through socket '"));
  EXPECT_THAT(std::string(Open(tcpDsn, &viaTcp).message()),
              StartsWith("Error 2002 (HY000): Can't connect to server on '127.0.0.1' ("));
  ASSERT_NE(viaSocket, nullptr);
  ASSERT_NE(viaTcp, nullptr);
  // One entry for each failed Open, counted before the Ping below runs.
  EXPECT_EQ(out.entries().size(), 2u);
  EXPECT_FALSE(viaSocket->Ping().ok());

  // The server comes up: both work without being opened again, and learn the version.
  ASSERT_TRUE(server.Start());
  uint64_t key = 0;
  for (MariaDb* db : {viaSocket.get(), viaTcp.get()}) {
    EXPECT_TRUE(db->Ping().ok());
    err = insertOne(*db, "before", &key);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_NE(key, 0u);
    // Nothing could be asked while the server was down, so this text must come from a connection
    // made after Open had returned.
    EXPECT_THAT(db->Version(), testing::HasSubstr("MariaDB"));
  }

  // The server goes away under pooled connections: every operation fails, none is done.
  server.Stop();
  for (MariaDb* db : {viaSocket.get(), viaTcp.get()}) {
    EXPECT_FALSE(db->Ping().ok());
    EXPECT_FALSE(insertOne(*db, "lost", &key).ok());
    // On the first pass key still holds the id of the last "before" insert, so zero shows that it
    // was overwritten.
    EXPECT_EQ(key, 0u);
  }

  // And comes back: the first statement already works.
  ASSERT_TRUE(server.Start());
  for (MariaDb* db : {viaSocket.get(), viaTcp.get()}) {
    // No Ping goes first: the insert itself has to get past pooled connections that ended with the
    // stopped server.
    err = insertOne(*db, "after", &key);
    EXPECT_TRUE(err.ok()) << err.message();
    std::vector<Motorist> all;
    EXPECT_TRUE(Find(*db, &all, {}).ok());
  }
  // The stops cut the test's own connection too, so it is made anew before the query.
  ASSERT_TRUE(tdb.Reconnect());
  // Two handles with one insert each give 2 and 2; a "lost" row would mean that an insert reported
  // as failed had been stored.
  EXPECT_EQ(tdb.Query("SELECT motorist_code, COUNT(*) FROM motorist GROUP BY motorist_code "
                      "ORDER BY motorist_code"),
            (testdb::Rows{{"after", "2"}, {"before", "2"}}));
}

// The server's general log shows what arrived, how: prepared statements with the values the
// server bound, plain statements as queries.
TEST_F(LivePrivateServerTest, ServerReceivesPreparedAndPlainStatements) {
  testdb::PrivateServer server(StrCat(OL_BINARY_DIR, "/mdb-general-log"));
  ASSERT_TRUE(server.Start());
  testdb::TestDatabase tdb("general_log", server.server());
  ASSERT_TRUE(tdb.ok());
  tdb.Exec(
      "SET GLOBAL log_output = 'TABLE'; TRUNCATE TABLE mysql.general_log; "
      "SET GLOBAL general_log = 1");

  std::unique_ptr<MariaDb> db;
  ASSERT_TRUE(Open(tdb.Dsn("parseTime=true&wait_timeout=600"), &db).ok());
  std::vector<model::ExtractorVexoCache> cache;
  absl::Time march1 = absl::FromCivil(absl::CivilSecond(2024, 3, 1, 0, 0, 0), absl::UTCTimeZone());
  ASSERT_TRUE(Find(*db, &cache, {{"Id", "Order_vexo_id"}, "created_at >= ?", {march1}, "id"}).ok());
  std::vector<Motorist> motorists(2);
  motorists[0].Motorist_code = "it's";
  motorists[1].Motorist_code = "TA02";
  int64_t affected = 0;
  ASSERT_TRUE(Insert(*db, &motorists, &affected).ok());
  ASSERT_TRUE(Find(*db, &motorists, {}).ok());
  tdb.Exec("SET GLOBAL general_log = 0");

  testdb::Rows log = tdb.Query(
      "SELECT command_type, argument FROM mysql.general_log WHERE thread_id <> CONNECTION_ID() "
      "AND command_type IN ('Query', 'Prepare', 'Execute')");
  EXPECT_EQ(
      log,
      (testdb::Rows{
          {"Query", "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci"},
          {"Query", "SET wait_timeout=600"},
          {"Query", "SELECT @@max_allowed_packet, @@auto_increment_increment, @@SESSION.sql_mode"},
          // The server's default with both strict modes: every session writes strictly.
          {"Query",
           "SET SESSION sql_mode='STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,"
           "NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION,STRICT_ALL_TABLES'"},
          {"Query", "SELECT VERSION()"},
          {"Prepare",
           "SELECT `id`,`order_vexo_id` FROM `extractor_vexo` WHERE created_at >= ? ORDER "
           "BY id"},
          {"Execute",
           "SELECT `id`,`order_vexo_id` FROM `extractor_vexo` WHERE created_at >= "
           "TIMESTAMP'2024-03-01 00:00:00' ORDER BY id"},  // a time goes in the binary form
          {"Query", "START TRANSACTION"},
          {"Prepare",
           "INSERT INTO `motorist` (`motorist_code`) VALUES (?),(?) RETURNING "
           "`id_motorist`"},
          {"Execute",
           "INSERT INTO `motorist` (`motorist_code`) VALUES ('it\\'s'),('TA02') RETURNING "
           "`id_motorist`"},
          {"Query", "COMMIT"},
          {"Query", "SELECT * FROM `motorist`"},
      }));
}

}  // namespace
}  // namespace orderloader::database
