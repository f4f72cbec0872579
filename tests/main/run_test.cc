// orderloader's start-up in-process, over the fakes: what stops it (the fatal lines, checked in a
// child process), and a good configuration that stores a file on its schedule and pings the
// database every minute until the test stops it.

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "database/records.h"
#include "engine/ingest/ingest_testing.h"
#include "fakes/fake_db.h"
#include "fakes/fake_lease_store.h"
#include "fakes/log_capture.h"
#include "fakes/mem_filesystem.h"
#include "fakes/scripted_smtp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "main/service.h"
#include "support/held_clock.h"

namespace orderloader::app {
namespace {

using ingest::testutil::Csv;
using ingest::testutil::Local;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::string_view kRefused = "dial tcp 127.0.0.1:3306: connect: connection refused";

class ServiceRunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  ServiceRunTest() {
    fs_.AddDir("inbox");
    fs_.AddDir("archive");
  }

  void writeConfig(std::string_view schedules) {
    fs_.AddFile("app.yml",
                StrCat("database:\n  Dsn: \"u:p@tcp(127.0.0.1:3306)/orders?parseTime=true\"\n",
                       "fileparams:\n  path: inbox\n  archive: archive\n",
                       "  fileExp: \"\\\\.csv$\"\n  fileLogExp: \"\\\\.log$\"\n",
                       "smtp:\n  username: ol@example.com\n  host: mail.example.com\n",
                       "  port: 587\nemailAddress:\n  to: [ops@example.com]\n", schedules));
  }

  // Every opening hands out the one FakeDb, failing with kRefused when refuse_ is set (the real
  // layer also gives a handle then, which connects once the server answers).
  database::DbOpener opener() {
    return [this](const database::ParsedDsn& dsn, const database::OpenOptions&,
                  std::unique_ptr<database::Db>* db) {
      dsns_.push_back(fakes::DsnText(dsn));
      *db = std::make_unique<Handle>(db_);
      return refuse_ ? Error(std::string(kRefused)) : Error();
    };
  }

  int run(std::function<bool()> stop = nullptr) {
    return app::Run(clock_, fs_, opener(), smtp_, stop);
  }

  // The one database of the test, behind the handle Run owns.
  class Handle final : public database::Db {
   public:
    explicit Handle(fakes::FakeDb& db) : db_(db) {}
    Error Find(const database::TableDesc& t, const database::Query& q,
               std::vector<database::Row>* rows, int64_t* count,
               std::source_location loc = std::source_location::current()) override {
      return db_.Find(t, q, rows, count, loc);
    }
    Error First(const database::TableDesc& t, const database::Query& q, database::Row* row,
                std::source_location loc = std::source_location::current()) override {
      return db_.First(t, q, row, loc);
    }
    Error Insert(const database::TableDesc& t, database::RowSource* rows, int64_t* affected,
                 std::source_location loc = std::source_location::current()) override {
      return db_.Insert(t, rows, affected, loc);
    }
    Error Begin(std::unique_ptr<database::Tx>* tx,
                std::source_location loc = std::source_location::current()) override {
      return db_.Begin(tx, loc);
    }
    Error Ping() override { return db_.Ping(); }

   private:
    fakes::FakeDb& db_;
  };

  // 10:02:30: the first firing of "0 */5 * * *" (second 0 of every fifth minute) is 150 s away.
  testsupport::HeldClock clock_{Local(2024, 3, 7, 10, 2, 30), /*freeSleeps=*/1};
  fakes::MemFileSystem fs_;
  fakes::FakeDb db_;
  fakes::ScriptedSmtp smtp_;
  bool refuse_ = false;
  std::vector<std::string> dsns_;
};

TEST_F(ServiceRunTest, ConfigurationFailuresEndStartUp) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no app.yml
    const char* readFailure;
    std::string want;
  };
  const Case kCases[] = {
      {"missing", nullptr, nullptr,
       "Error opening config file: open app.yml: no such file or directory"},
      {"unreadable", "", "read app.yml: permission denied",
       "Error opening config file: read app.yml: permission denied"},
      {"empty", "", nullptr, "Error decoding config file: EOF"},
      {"null document", "~\n", nullptr,
       "Error decoding config file: yaml: the document is null: app.yml holds no settings"},
      {"duplicate key", "scheduler:\n  cronExpr: a\n  cronExpr: b\n", nullptr,
       "Error decoding config file: yaml: line 3: mapping key \"cronExpr\" already defined at "
       "line 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs_.Delete("app.yml");
    fs_.ClearFailures();
    if (c.yaml != nullptr) fs_.AddFile("app.yml", c.yaml);
    if (c.readFailure != nullptr) fs_.FailRead("app.yml", c.readFailure);
    EXPECT_EXIT(run(), testing::ExitedWithCode(78), HasSubstr(c.want + "\n"));
  }
  EXPECT_THAT(dsns_, testing::IsEmpty());  // nothing past the configuration was started
}

TEST_F(ServiceRunTest, RejectedScheduleEndsStartUp) {
  struct Case {
    const char* name;
    const char* scheduler;
    bool refuse;
    std::string want;
  };
  const Case kCases[] = {
      {"ingestion missing", "scheduler:\n  cronExprMailer: \"@daily\"\n", false,
       "Error adding cron job:Empty spec string\n"},
      {"mailer malformed", "scheduler:\n  cronExpr: \"@daily\"\n  cronExprMailer: \"0 0 *\"\n",
       false, "Error adding cron job:Expected 5 to 6 fields, found 3: 0 0 *\n"},
      {"ingestion rejected first", "scheduler:\n  cronExpr: \"@often\"\n  cronExprMailer: x\n",
       false, "Error adding cron job:Unrecognized descriptor: @often\n"},
      // An unreachable database is logged, and start-up goes on to the schedules.
      {"database down", "scheduler:\n  cronExprMailer: \"@daily\"\n", true,
       "Error adding cron job:Empty spec string\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.scheduler);
    refuse_ = c.refuse;
    testing::Matcher<const std::string&> want = HasSubstr(c.want);
    if (c.refuse) {
      want = testing::AllOf(HasSubstr(StrCat("Error connecting to the database: ", kRefused, "\n")),
                            HasSubstr(c.want));
    }
    EXPECT_EXIT(run(), testing::ExitedWithCode(78), want);
  }
}

// Settings of the lease that cannot work end start-up before anything is opened, naming what
// is wrong.
TEST_F(ServiceRunTest, RefusedLeaseSettingsEndStartUp) {
  struct Case {
    const char* ha;
    std::string want;
  };
  const Case kCases[] = {
      {"ha:\n  lease: inbox\n  life: 15\n",
       "Error in configuration: ha.life: \"15\" is no duration (write it as 15s, 500ms)\n"},
      {"ha:\n  lease: inbox\n  renew: 10s\n",
       "Error in configuration: ha: the renewal interval (10s) must be shorter than the "
       "deadline (10s)\n"},
      {"ha:\n  lease: inbox\n  deadline: 20s\n",
       "Error in configuration: ha: the deadline (20s) must be shorter than the lease life "
       "(15s)\n"},
      {"ha:\n  lease: inbox\n  life: 3ns\n  renew: 1ns\n  deadline: 2ns\n",
       "Error in configuration: ha: the deadline (2ns) must come at least 1s after the renewal "
       "(1ns): the lease's statements get that time\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ha);
    writeConfig(StrCat("scheduler:\n  cronExpr: \"@daily\"\n  cronExprMailer: \"@daily\"\n", c.ha));
    EXPECT_EXIT(run(), testing::ExitedWithCode(78), HasSubstr(c.want));
  }
  EXPECT_THAT(dsns_, testing::IsEmpty());
}

TEST_F(ServiceRunTest, StoresAFileOnItsScheduleAndStopsWhenTold) {
  writeConfig("scheduler:\n  cronExpr: \"0 */5 * * *\"\n  cronExprMailer: \"0 0 1 1 *\"\n");
  std::vector<model::Motorist> motorists = {{0, "TA01"}};
  std::vector<model::Store> stores = {{0, "ST01"}};
  std::vector<model::Product> products = {{1, "SKU-A"}};
  int64_t n = 0;
  ASSERT_TRUE(database::Insert(db_, &motorists, &n).ok());
  ASSERT_TRUE(database::Insert(db_, &stores, &n).ok());
  ASSERT_TRUE(database::Insert(db_, &products, &n).ok());
  fs_.AddFile("inbox/a.csv", Csv({{.order = "1001"}, {.order = "1001", .qty = "1"}}));
  std::latch archiving(1);
  std::atomic<bool> seen{false};
  fs_.OnCall([&](const std::string& call) {
    if (call.starts_with("RenameNoReplace inbox/a.csv ") && !seen.exchange(true)) {
      archiving.count_down();
    }
  });

  fakes::LogCapture log;
  // Stops once the firing archives the file; Run returns after that firing has ended.
  EXPECT_EQ(run([&] {
              archiving.wait();
              clock_.Release();
              return true;
            }),
            0);
  EXPECT_THAT(dsns_, ElementsAre("u:p@tcp(127.0.0.1:3306)/orders?parseTime=true"));
  EXPECT_THAT(log.lines(),
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                          "Processing file : a.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 1", "Rows affected: 2"));
  ASSERT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 1u);
  EXPECT_EQ(db_.Inserted<model::ExtractorDataVexo>().size(), 2u);
  EXPECT_FALSE(fs_.Exists("inbox/a.csv"));
  EXPECT_TRUE(fs_.Exists("archive/2024-03-07_100500_a.csv"))  // fired at 10:05, not before
      << testing::PrintToString(fs_.Paths());
}

// One process per inbox: with the inbox's lock held elsewhere (another orderloader, or
// orderloader-basic), start-up says which inbox is locked, and by which kind of holder, and ends
// with status 75 before it opens the database or schedules anything; the lock is free again
// once its holder goes. Instances with ha.lease hold it shared, a process without exclusive.
TEST_F(ServiceRunTest, InboxLockedByAnotherProcessEndsStartUp) {
  struct Case {
    std::string name;
    std::string ha;
    LockMode holder;
    std::string line;
  };
  const Case kCases[] = {
      {"alone beside one alone", "", LockMode::kExclusive,
       "Inbox locked by another process: inbox"},
      {"alone beside instances", "", LockMode::kShared,
       "Inbox locked by instances with ha.lease: inbox"},
      {"an instance beside one alone", "ha:\n  lease: inbox\n", LockMode::kExclusive,
       "Inbox locked by a process without ha.lease: inbox"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeConfig(
        StrCat("scheduler:\n  cronExpr: \"0 */5 * * *\"\n  cronExprMailer: \"0 0 1 1 *\"\n", c.ha));
    fs_.AddFile("inbox/a.csv", Csv({{.order = "1001"}}));
    std::unique_ptr<FileLock> other;
    ASSERT_TRUE(fs_.Lock("inbox/.orderloader.lock", c.holder, &other, nullptr).ok());
    fakes::LogCapture log;
    EXPECT_EQ(run([] { return true; }), 75);
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
    EXPECT_TRUE(dsns_.empty());
    EXPECT_TRUE(fs_.Exists("inbox/a.csv"));
    other.reset();
    EXPECT_FALSE(fs_.Locked("inbox/.orderloader.lock"));
  }
}

// The lease of this test's instances: every instance's store is one row.
class SharedLeaseStore final : public lease::LeaseStore {
 public:
  explicit SharedLeaseStore(fakes::FakeLeaseStore& row) : row_(row) {}
  Error Take(std::string_view name, std::string_view holder, absl::Duration life,
             lease::TakeResult* result) override {
    return row_.Take(name, holder, life, result);
  }
  Error Renew(std::string_view name, std::string_view holder, int64_t epoch, absl::Duration life,
              bool* renewed) override {
    return row_.Renew(name, holder, epoch, life, renewed);
  }
  Error Release(std::string_view name, std::string_view holder, int64_t epoch) override {
    return row_.Release(name, holder, epoch);
  }

 private:
  fakes::FakeLeaseStore& row_;
};

// --once on an instance that stands by (another holds the lease, and the inbox lock shared
// beside it) is no failure: one line says it stands by, nothing is read, status 0.
TEST_F(ServiceRunTest, OnceOnAStandbySaysSoAndSucceeds) {
  writeConfig(
      "scheduler:\n  cronExpr: \"0 */5 * * *\"\n  cronExprMailer: \"0 0 1 1 *\"\n"
      "ha:\n  lease: inbox\n");
  fs_.AddFile("inbox/a.csv", Csv({{.order = "1001"}}));
  fakes::FakeLeaseStore row(clock_);
  lease::Lease holder(row, clock_, "inbox", "host-b:2", {});
  holder.Tick();
  std::unique_ptr<FileLock> holdersLock;
  ASSERT_TRUE(fs_.Lock("inbox/.orderloader.lock", LockMode::kShared, &holdersLock, nullptr).ok());
  startup::Invocation inv;
  inv.cmd.once = true;
  clock_.Release();  // the lease's own task may poll as it likes
  fakes::LogCapture log;
  const int status = app::Run(
      clock_, fs_, opener(), smtp_, nullptr, inv,
      [&](const database::ParsedDsn&, absl::Duration, std::unique_ptr<lease::LeaseStore>* store) {
        *store = std::make_unique<SharedLeaseStore>(row);
        return Error();
      });
  EXPECT_EQ(status, 0);
  EXPECT_THAT(
      log.lines(),
      ElementsAre(testing::StartsWith("Standing by: lease inbox is held by host-b:2 until ")));
  EXPECT_TRUE(fs_.Exists("inbox/a.csv"));
}

TEST_F(ServiceRunTest, PingsTheDatabaseEveryMinute) {
  writeConfig("scheduler:\n  cronExpr: \"0 0 1 1 *\"\n  cronExprMailer: \"0 0 1 1 *\"\n");
  clock_.HoldAfter(0);  // the scheduler has nothing to do in these three minutes
  db_.FailNextPings(1, "Error 2013 (HY000): Lost connection to server during query");
  fakes::LogCapture log;
  int asked = 0;
  EXPECT_EQ(run([&] {
              if (++asked < 4) return false;
              clock_.Release();
              return true;
            }),
            0);
  EXPECT_THAT(log.lines(), ElementsAre("Error pinging database Error 2013 (HY000): Lost "
                                       "connection to server during query"));
  int pings = 0;
  for (const fakes::FakeDb::Call& call : db_.calls()) {
    pings += call.kind == fakes::FakeDb::Call::Kind::kPing;
  }
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(clock_.Now(), Local(2024, 3, 7, 10, 5, 30));
}

}  // namespace
}  // namespace orderloader::app
