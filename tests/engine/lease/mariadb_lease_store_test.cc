#include "engine/lease/mariadb_lease_store.h"

#include <fstream>
#include <sstream>
#include <string>

#include "absl/time/clock.h"
#include "base/strings.h"
#include "database/session.h"
#include "gtest/gtest.h"
#include "support/testdb.h"

namespace orderloader::lease {
namespace {

constexpr absl::Duration kLife = absl::Seconds(15);

// The lease table of db/schema.sql in a fresh database, and stores for two instances. Expiry is
// moved by hand (the server's clock is not faked), so nothing here waits.
class LiveLeaseStoreTest : public testdb::LiveDbTest {
 protected:
  // The tables of db/schema.sql again; each is made only where it is missing.
  void createTables() {
    std::ifstream f(std::string(OL_SOURCE_DIR) + "/db/schema.sql");
    std::stringstream sql;
    sql << f.rdbuf();
    ASSERT_TRUE(db().Exec(sql.str()));
  }
  database::DsnConfig where() {
    database::DsnConfig w;
    w.port = static_cast<unsigned>(db().port());
    w.user = "root";
    w.dbName = db().name();
    return LeaseDsnConfig(w, absl::Seconds(5));
  }
  void expire(std::string_view name) {
    ASSERT_TRUE(
        db().Exec(StrCat("UPDATE orderloader_lease SET expiry = UTC_TIMESTAMP(6) - "
                         "INTERVAL 1 SECOND WHERE name = '",
                         name, "'")));
  }
  std::string row(std::string_view name) {
    auto rows =
        db().Query(StrCat("SELECT holder, epoch FROM orderloader_lease WHERE name = '", name, "'"));
    return rows.empty() ? "none" : rows[0][0] + "/" + rows[0][1];
  }
};

TEST_F(LiveLeaseStoreTest, TakeRenewExpireAndSteal) {
  MariaDbLeaseStore a(where()), b(where());
  TakeResult took;
  // A new inbox: its row is added, then taken under epoch 1.
  ASSERT_TRUE(a.Take("inbox", "host-a:1", kLife, &took).ok());
  EXPECT_TRUE(took.taken);
  EXPECT_EQ(took.epoch, 1);
  EXPECT_EQ(row("inbox"), "host-a:1/1");

  ASSERT_TRUE(b.Take("inbox", "host-b:2", kLife, &took).ok());
  EXPECT_FALSE(took.taken);
  EXPECT_EQ(took.holder, "host-a:1");
  const absl::Duration left = took.expiry - absl::Now();
  EXPECT_GT(left, absl::Seconds(10));  // the server's 15 s, give or take this test's time
  EXPECT_LE(left, absl::Seconds(16));

  bool renewed = false;
  ASSERT_TRUE(a.Renew("inbox", "host-a:1", 1, kLife, &renewed).ok());
  EXPECT_TRUE(renewed);
  // Twice in a row, within the same microsecond or not: still one row changed.
  ASSERT_TRUE(a.Renew("inbox", "host-a:1", 1, kLife, &renewed).ok());
  EXPECT_TRUE(renewed);

  expire("inbox");
  ASSERT_TRUE(b.Take("inbox", "host-b:2", kLife, &took).ok());
  EXPECT_TRUE(took.taken);
  EXPECT_EQ(took.epoch, 2);
  ASSERT_TRUE(a.Renew("inbox", "host-a:1", 1, kLife, &renewed).ok());
  EXPECT_FALSE(renewed);  // stolen: the old leader must step down
  ASSERT_TRUE(a.Release("inbox", "host-a:1", 1).ok());
  EXPECT_EQ(row("inbox"), "host-b:2/2");  // an old holder's release changes nothing
}

TEST_F(LiveLeaseStoreTest, ReleaseFreesAtOnceAndKeepsCountingEpochs) {
  MariaDbLeaseStore a(where()), b(where());
  TakeResult took;
  ASSERT_TRUE(a.Take("inbox", "host-a:1", kLife, &took).ok());
  ASSERT_TRUE(a.Release("inbox", "host-a:1", took.epoch).ok());
  EXPECT_EQ(row("inbox"), "/1");
  ASSERT_TRUE(b.Take("inbox", "host-b:2", kLife, &took).ok());
  EXPECT_TRUE(took.taken);
  EXPECT_EQ(took.epoch, 2);
  // Rows of other inboxes are their own.
  ASSERT_TRUE(a.Take("other", "host-a:1", kLife, &took).ok());
  EXPECT_TRUE(took.taken);
  EXPECT_EQ(took.epoch, 1);
}

// The fence as a save transaction ends: it matches while the lease is ours, and matches
// nothing once another instance took it, so the transaction is rolled back and stores nothing.
TEST_F(LiveLeaseStoreTest, FenceInATransaction) {
  MariaDbLeaseStore a(where()), b(where());
  TakeResult took;
  ASSERT_TRUE(a.Take("inbox", "host-a:1", kLife, &took).ok());
  const std::string fence =
      StrCat("UPDATE orderloader_lease SET expiry = GREATEST(UTC_TIMESTAMP(6) + INTERVAL ",
             absl::ToInt64Microseconds(kLife),
             " MICROSECOND, expiry + INTERVAL 1 MICROSECOND) WHERE name = 'inbox' AND "
             "holder = 'host-a:1' AND epoch = 1");
  ASSERT_EQ(std::string(kFenceSql),
            "UPDATE orderloader_lease SET expiry = GREATEST(UTC_TIMESTAMP(6) + INTERVAL ? "
            "MICROSECOND, expiry + INTERVAL 1 MICROSECOND) WHERE name = ? AND holder = ? AND "
            "epoch = ?");

  ASSERT_TRUE(db().Exec("CREATE TABLE saved (v INT) ENGINE=InnoDB"));
  EXPECT_EQ(
      db().Query(StrCat("BEGIN; INSERT INTO saved VALUES (1); ", fence, "; SELECT ROW_COUNT()")),
      (testdb::Rows{{"1"}}));
  ASSERT_TRUE(db().Exec("COMMIT"));

  expire("inbox");
  ASSERT_TRUE(b.Take("inbox", "host-b:2", kLife, &took).ok());
  ASSERT_TRUE(took.taken);
  EXPECT_EQ(
      db().Query(StrCat("BEGIN; INSERT INTO saved VALUES (2); ", fence, "; SELECT ROW_COUNT()")),
      (testdb::Rows{{"0"}}));
  ASSERT_TRUE(db().Exec("ROLLBACK"));
  EXPECT_EQ(db().Query("SELECT v FROM saved"), (testdb::Rows{{"1"}}));
  EXPECT_EQ(row("inbox"), "host-b:2/2");
}

// A trigger on the lease table (an administrator's audit) clears the statement's insert id, in
// which the take reports its epoch: the epoch is then read from the row.
TEST_F(LiveLeaseStoreTest, EpochIsRightUnderATriggerOnTheTable) {
  ASSERT_TRUE(db().Exec(
      "CREATE TABLE lease_audit (seq BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "epoch BIGINT UNSIGNED) ENGINE=InnoDB; "
      "CREATE TRIGGER lease_audit AFTER UPDATE ON orderloader_lease FOR EACH ROW "
      "INSERT INTO lease_audit (epoch) VALUES (NEW.epoch)"));
  MariaDbLeaseStore a(where()), b(where());
  TakeResult took;
  ASSERT_TRUE(a.Take("inbox", "host-a:1", kLife, &took).ok());
  EXPECT_TRUE(took.taken);
  EXPECT_EQ(took.epoch, 1);
  ASSERT_TRUE(a.Release("inbox", "host-a:1", 1).ok());
  ASSERT_TRUE(b.Take("inbox", "host-b:2", kLife, &took).ok());
  EXPECT_EQ(took.epoch, 2);
  bool renewed = false;
  ASSERT_TRUE(b.Renew("inbox", "host-b:2", 2, kLife, &renewed).ok());
  EXPECT_TRUE(renewed);
}

TEST_F(LiveLeaseStoreTest, QuotesInNamesAreData) {
  MariaDbLeaseStore a(where());
  TakeResult took;
  ASSERT_TRUE(a.Take("it's", "o'host:1", kLife, &took).ok());
  EXPECT_TRUE(took.taken);
  EXPECT_EQ(db().Scalar("SELECT holder FROM orderloader_lease WHERE name = 'it''s'"), "o'host:1");
}

TEST_F(LiveLeaseStoreTest, FailuresAreTheServersAndTheNextCallConnectsAgain) {
  database::DsnConfig nowhere = where();
  nowhere.dbName = "no_such_database_for_the_lease";
  MariaDbLeaseStore lost(nowhere);
  TakeResult took;
  Error err = lost.Take("inbox", "host-a:1", kLife, &took);
  EXPECT_EQ(err.message(), "Error 1049 (42000): Unknown database 'no_such_database_for_the_lease'");

  MariaDbLeaseStore a(where());
  ASSERT_TRUE(a.Take("inbox", "host-a:1", kLife, &took).ok());
  ASSERT_TRUE(db().Exec("DROP TABLE orderloader_lease"));
  bool renewed = true;
  err = a.Renew("inbox", "host-a:1", 1, kLife, &renewed);
  EXPECT_EQ(err.message(), StrCat("Error 1146 (42S02): Table '", db().name(),
                                  ".orderloader_lease' doesn't exist"));
  EXPECT_FALSE(renewed);
  createTables();
  ASSERT_TRUE(a.Take("inbox", "host-a:1", kLife, &took).ok());  // a new connection
  EXPECT_TRUE(took.taken);
}

TEST_F(LiveLeaseStoreTest, MissingRowWithoutInsertRightSaysHowToAddIt) {
  ASSERT_TRUE(
      db().Exec(StrCat("CREATE USER IF NOT EXISTS 'ol_lease_ro'@'127.0.0.1'; "
                       "GRANT SELECT, UPDATE ON `",
                       db().name(), "`.orderloader_lease TO 'ol_lease_ro'@'127.0.0.1'")));
  database::DsnConfig w = where();
  w.user = "ol_lease_ro";
  MariaDbLeaseStore a(w);
  TakeResult took;
  Error err = a.Take("inbox", "host-a:1", kLife, &took);
  EXPECT_EQ(err.message().substr(0, 72),
            "lease \"inbox\" has no row in orderloader_lease and adding it failed (Erro");
  EXPECT_NE(err.message().find("add it once with: INSERT INTO orderloader_lease (name) VALUES "
                               "('inbox')"),
            std::string::npos);
  ASSERT_TRUE(db().Exec("DROP USER 'ol_lease_ro'@'127.0.0.1'"));
}

// A holder cut off between its lease check and its COMMIT leaves a transaction open that locks
// the row, and the server keeps its silent session for hours. A standby that finds the lease
// expired ends the sessions the row names, which rolls the transaction back, and takes over.
TEST_F(LiveLeaseStoreTest, ExpiredHolderWhoseRowStaysLockedIsEnded) {
  MariaDbLeaseStore a(where()), b(where());
  TakeResult took;
  const absl::Duration shortLife = absl::Milliseconds(1);
  ASSERT_TRUE(a.Take("inbox", "host-a:1", shortLife, &took).ok());
  ASSERT_TRUE(db().Exec("CREATE TABLE saved (v INT) ENGINE=InnoDB"));
  database::Session save(where());
  database::SessionResult r;
  ASSERT_TRUE(save.Run("START TRANSACTION", {}, &r).ok());
  ASSERT_TRUE(save.Run("INSERT INTO saved VALUES (1)", {}, &r).ok());
  ASSERT_TRUE(a.Record("inbox", "host-a:1", 1, StrCat("4000000000,", save.ConnectionId())).ok());
  ASSERT_TRUE(
      save.Run(kFenceSql, {absl::ToInt64Microseconds(shortLife), "inbox", "host-a:1", 1}, &r).ok());
  ASSERT_EQ(r.affected, 1);
  absl::SleepFor(absl::Milliseconds(20));  // the committed lease runs out; no COMMIT comes

  ASSERT_TRUE(b.Take("inbox", "host-b:2", kLife, &took).ok());
  EXPECT_TRUE(took.taken);
  EXPECT_EQ(took.epoch, 2);
  EXPECT_EQ(took.ended, StrCat(save.ConnectionId()));  // the id that runs no more is left alone
  EXPECT_EQ(row("inbox"), "host-b:2/2");
  EXPECT_EQ(db().Scalar("SELECT CONCAT(server, '|', sessions) FROM orderloader_lease"), "|");
  EXPECT_FALSE(save.Run("COMMIT", {}, &r).ok());  // the held COMMIT finds its session ended
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM saved"), "0");
}

// Sessions recorded on another server (another Galera node) are never ended here: the same id
// names someone else's session on this one. The take then waits no longer than the lease's
// lock wait and fails; the next poll tries again.
TEST_F(LiveLeaseStoreTest, SessionsOfAnotherServerAreLeftAlone) {
  MariaDbLeaseStore a(where()), b(where());
  TakeResult took;
  const absl::Duration shortLife = absl::Milliseconds(1);
  ASSERT_TRUE(a.Take("inbox", "host-a:1", shortLife, &took).ok());
  database::Session save(where());
  database::SessionResult r;
  ASSERT_TRUE(save.Run("START TRANSACTION", {}, &r).ok());
  ASSERT_TRUE(a.Record("inbox", "host-a:1", 1, StrCat(save.ConnectionId())).ok());
  ASSERT_TRUE(db().Exec("UPDATE orderloader_lease SET server = 'elsewhere:3306'"));
  ASSERT_TRUE(
      save.Run(kFenceSql, {absl::ToInt64Microseconds(shortLife), "inbox", "host-a:1", 1}, &r).ok());
  absl::SleepFor(absl::Milliseconds(20));
  const absl::Time start = absl::Now();
  EXPECT_EQ(b.Take("inbox", "host-b:2", kLife, &took).message(),
            "Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction");
  EXPECT_LT(absl::Now() - start, absl::Seconds(kLockWaitSeconds + 3));
  EXPECT_FALSE(took.taken);
  EXPECT_TRUE(save.Run("ROLLBACK", {}, &r).ok());  // still there
}

// The lease goes where the service's connection string points, with its character set and
// session variables, and with time-outs kept below the lease's deadline so a hung renewal
// cannot outlast it.
TEST(LeaseDsnConfigTest, FromTheConnectionString) {
  struct Case {
    const char* dsn;
    absl::Duration timeout;
    std::string want;  // host:port|socket user/password@database timeouts, charset, variables
  };
  const Case kCases[] = {
      {"svc:secret@tcp(db1:3307)/orders?parseTime=true", absl::Seconds(5),
       "db1:3307| svc/secret@orders 5s/5s/5s utf8mb4_general_ci innodb_lock_wait_timeout=1"},
      {"svc@unix(/run/mysqld/mysqld.sock)/orders", absl::Seconds(5),
       "127.0.0.1:3306|/run/mysqld/mysqld.sock svc/@orders 5s/5s/5s utf8mb4_general_ci "
       "innodb_lock_wait_timeout=1"},
      {"svc:pw@tcp(db1)/orders?readTimeout=2s&timeout=3s", absl::Seconds(5),
       "db1:3306| svc/pw@orders 3s/2s/5s utf8mb4_general_ci innodb_lock_wait_timeout=1"},
      {"svc:pw@tcp(db1)/orders?writeTimeout=30s", absl::Milliseconds(2500),
       "db1:3306| svc/pw@orders 2s/2s/2s utf8mb4_general_ci innodb_lock_wait_timeout=1"},
      {"svc:pw@tcp(db1)/orders", absl::Milliseconds(200),
       "db1:3306| svc/pw@orders 1s/1s/1s utf8mb4_general_ci innodb_lock_wait_timeout=1"},
      {"svc:pw@tcp(db1)/orders?collation=latin1_swedish_ci&sql_mode=TRADITIONAL", absl::Seconds(5),
       "db1:3306| svc/pw@orders 5s/5s/5s latin1_swedish_ci sql_mode=TRADITIONAL "
       "innodb_lock_wait_timeout=1"},
      // The lease's own lock wait comes last, so it holds over the string's.
      {"svc:pw@tcp(db1)/orders?innodb_lock_wait_timeout=50", absl::Seconds(5),
       "db1:3306| svc/pw@orders 5s/5s/5s utf8mb4_general_ci innodb_lock_wait_timeout=50 "
       "innodb_lock_wait_timeout=1"},
      // The lease's own lock wait comes last, so it holds over the string's.
      {"svc:pw@tcp(db1)/orders?innodb_lock_wait_timeout=50", absl::Seconds(5),
       "db1:3306| svc/pw@orders 5s/5s/5s utf8mb4_general_ci innodb_lock_wait_timeout=50 "
       "innodb_lock_wait_timeout=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    database::DsnConfig parsed;
    ASSERT_TRUE(database::ParseDsn(c.dsn, &parsed).ok());
    const database::DsnConfig w = LeaseDsnConfig(parsed, c.timeout);
    std::string got =
        StrCat(w.host, ":", w.port, "|", w.socket, " ", w.user, "/", w.password, "@", w.dbName, " ",
               absl::FormatDuration(w.timeout), "/", absl::FormatDuration(w.readTimeout), "/",
               absl::FormatDuration(w.writeTimeout), " ", w.collation);
    for (const auto& [name, value] : w.sessionVariables) StrAppend(&got, " ", name, "=", value);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orderloader::lease
