// The job body of orderloader-basic over fakes: when it refreshes the cache, which connections
// each firing opens and closes, and what a firing logs when the database or the guard stops it.

#include "basic/main/basic.h"

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/records.h"
#include "engine/ingest/ingest_testing.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_db.h"
#include "fakes/log_capture.h"
#include "fakes/mem_filesystem.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model/extractor_data_vexo.h"
#include "model/extractor_vexo.h"
#include "support/held_clock.h"

namespace orderloader::basic {
namespace {

using ingest::testutil::Csv;
using ingest::testutil::Local;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kRefused = "dial tcp 127.0.0.1:3306: connect: connection refused";
constexpr std::string_view kConnectFailed =
    "Error connecting to the database: dial tcp 127.0.0.1:3306: connect: connection refused";

// One opened connection: every call goes to the shared FakeDb (the "server"), and is noted
// under the connection's number, so a test sees which connection served which statement. Its
// number goes to *closed when it is destroyed.
class Connection final : public database::Db {
 public:
  Connection(fakes::FakeDb& server, int number, std::vector<std::string>* uses,
             std::vector<int>* closed)
      : server_(server), number_(number), uses_(uses), closed_(closed) {}
  ~Connection() override { closed_->push_back(number_); }
  Connection(const Connection&) = delete;  // reports its own end once
  Connection& operator=(const Connection&) = delete;

  Error Find(const database::TableDesc& table, const database::Query& q,
             std::vector<database::Row>* rows, int64_t* count,
             std::source_location loc = std::source_location::current()) override {
    note("Find", table.table);
    return server_.Find(table, q, rows, count, loc);
  }
  Error First(const database::TableDesc& table, const database::Query& q, database::Row* row,
              std::source_location loc = std::source_location::current()) override {
    note("First", table.table);
    return server_.First(table, q, row, loc);
  }
  Error Insert(const database::TableDesc& table, database::RowSource* rows, int64_t* affected,
               std::source_location loc = std::source_location::current()) override {
    note("Insert", table.table);
    return server_.Insert(table, rows, affected, loc);
  }
  Error Begin(std::unique_ptr<database::Tx>* tx,
              std::source_location loc = std::source_location::current()) override {
    note("Begin", "");
    return server_.Begin(tx, loc);
  }
  Error Ping() override {
    note("Ping", "");
    return server_.Ping();
  }

 private:
  void note(std::string_view what, std::string_view table) {
    uses_->push_back(StrCat(number_, " ", what, table.empty() ? "" : " ", table));
  }

  fakes::FakeDb& server_;
  int number_;
  std::vector<std::string>* uses_;
  std::vector<int>* closed_;
};

constexpr std::string_view kDsn = "u:p@tcp(127.0.0.1:3306)/orders?parseTime=true";

class BasicTest : public ::testing::Test {
 protected:
  BasicTest() {
    cfg_.Database.Dsn = database::ParseDsn(kDsn);
    cfg_.Database.DsnGiven = true;
    cfg_.FileParams.Path = "inbox";
    cfg_.FileParams.Archive = "archive";
    cfg_.FileParams.FileExp = "\\.csv$";
    fs_.AddDir("inbox");
    fs_.AddDir("archive");
    clock_.SetNow(Local(2024, 3, 7, 13, 0, 0));
  }

  // The reference data a refresh reads: courier TA01, store ST01, product SKU-A.
  void seedReferenceData() {
    std::vector<model::Motorist> motorists = {{0, "TA01"}};
    std::vector<model::Store> stores = {{0, "ST01"}};
    std::vector<model::Product> products = {{1, "SKU-A"}};
    int64_t n = 0;
    ASSERT_TRUE(database::Insert(server_, &motorists, &n).ok());
    ASSERT_TRUE(database::Insert(server_, &stores, &n).ok());
    ASSERT_TRUE(database::Insert(server_, &products, &n).ok());
  }

  // Made on first use, so a test can set up the opener's behaviour first; renew() starts over
  // with an empty cache, as a new process would.
  Basic& basic() {
    if (!basic_) basic_ = std::make_unique<Basic>(clock_, fs_, opener());
    return *basic_;
  }
  database::DbOpener opener() {
    return [this](const database::ParsedDsn& dsn, const database::OpenOptions&,
                  std::unique_ptr<database::Db>* db) {
      dsns_.push_back(fakes::DsnText(dsn));
      const int number = static_cast<int>(dsns_.size());
      if (onOpen_) onOpen_(number);
      if (refuse_.count(number) > 0) return Error(std::string(kRefused));
      *db = std::make_unique<Connection>(server_, number, &uses_, &closed_);
      return Error();
    };
  }
  void renew() {
    basic_.reset();
    dsns_.clear();
    uses_.clear();
    closed_.clear();
  }
  void firing() { basic().invoke(cfg_); }

  // The calls a connection served.
  std::vector<std::string> usesOf(int number) const {
    std::vector<std::string> out;
    const std::string prefix = StrCat(number, " ");
    for (const std::string& u : uses_) {
      if (u.compare(0, prefix.size(), prefix) == 0) out.push_back(u.substr(prefix.size()));
    }
    return out;
  }
  int opened() const { return static_cast<int>(dsns_.size()); }

  config::Config cfg_;
  fakes::FakeDb server_;
  fakes::FakeClock clock_;
  fakes::MemFileSystem fs_;
  std::vector<std::string> dsns_;  // one per opener call
  std::set<int> refuse_;           // opener calls (1, 2, ...) that fail to connect
  std::function<void(int)> onOpen_;
  std::vector<std::string> uses_;
  std::vector<int> closed_;
  std::unique_ptr<Basic> basic_;
};

// A firing that cannot reach the database leaves the inbox alone, and the next one tries the
// refresh again because nothing was loaded.
TEST_F(BasicTest, DatabaseDownAtTheFirstFirings) {
  refuse_ = {1, 2};
  fs_.AddFile("inbox/a.csv", Csv({{}}));
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(StrCat("firing ", n));
    fakes::LogCapture log;
    firing();
    EXPECT_THAT(log.lines(), ElementsAre("Begin refreshing data cache", kConnectFailed));
    EXPECT_EQ(opened(), n);  // the refresh's connection only; the run stops there
    EXPECT_THAT(fs_.calls(), IsEmpty());
    EXPECT_TRUE(basic().DataIngest.Empty());
    EXPECT_TRUE(IsZeroTime(basic().DataIngest.latestRefesh));
  }
  // The guard was released both times.
  ASSERT_TRUE(basic().guard.TryEnter("held"));
  basic().guard.Leave();
  // Once the database answers, the same file goes through.
  seedReferenceData();
  fakes::LogCapture log;
  firing();
  EXPECT_THAT(log.lines(),
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                          "Processing file : a.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 1", "Rows affected: 1"));
  EXPECT_TRUE(fs_.Exists("archive/2024-03-07_130000_a.csv"));
}

// The refresh and the run each open a connection of their own, both with the configured
// string, and both are closed when the firing ends; the run follows the refresh at once.
TEST_F(BasicTest, RefreshAndRunInOneFiringOnConnectionsOfTheirOwn) {
  seedReferenceData();
  fs_.AddFile("inbox/a.csv", Csv({{.order = "1001"}, {.order = "1001", .qty = "1"}}));
  fakes::LogCapture log;
  firing();
  EXPECT_THAT(log.lines(),
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                          "Processing file : a.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 1", "Rows affected: 2"));
  EXPECT_THAT(dsns_, ElementsAre(kDsn, kDsn));
  EXPECT_THAT(usesOf(1),
              ElementsAre("Find motorist", "Find product", "Find store", "Find extractor_vexo"));
  EXPECT_THAT(usesOf(2), ElementsAre("Find extractor_vexo", "First extractor_vexo", "Begin"));
  EXPECT_THAT(closed_, UnorderedElementsAre(1, 2));

  const auto headers = server_.Inserted<model::ExtractorVexo>();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].Nomor_nota, "VEXO/20230815/1");
  EXPECT_EQ(server_.Inserted<model::ExtractorDataVexo>().size(), 2u);
  EXPECT_FALSE(fs_.Exists("inbox/a.csv"));
  EXPECT_TRUE(fs_.Exists("archive/2024-03-07_130000_a.csv"));
  EXPECT_EQ(basic().DataIngest.Store.size(), 1u);
  EXPECT_EQ(basic().DataIngest.Orders.size(), 0u);  // read before the run stored its header
}

// A firing that needs no refresh goes straight to its run, and the cache stays as it was.
TEST_F(BasicTest, FiringWithoutRefreshGoesStraightToTheRun) {
  seedReferenceData();
  {
    fakes::LogCapture quiet;
    firing();  // the first firing refreshes; the inbox is empty
  }
  ASSERT_EQ(opened(), 2);
  std::vector<model::Store> more = {{0, "ST02"}};
  int64_t n = 0;
  ASSERT_TRUE(database::Insert(server_, &more, &n).ok());  // not seen until the next refresh
  fs_.AddFile("inbox/b.csv", Csv({{.order = "2001", .store = "ST02"}}));
  clock_.Advance(absl::Minutes(5));

  fakes::LogCapture log;
  firing();
  // Without a refresh ST02 is still unknown: the order is rejected, so nothing is left to save.
  EXPECT_THAT(log.lines(), ElementsAre("Processing file : b.csv"));
  EXPECT_EQ(opened(), 3);
  EXPECT_THAT(usesOf(3), ElementsAre("Find extractor_vexo"));
  EXPECT_THAT(closed_, UnorderedElementsAre(1, 2, 3));
  EXPECT_EQ(basic().DataIngest.Store.size(), 1u);
  EXPECT_TRUE(fs_.Exists("inbox/RejectedData_2024-03-07_130500_.log"));
  EXPECT_TRUE(fs_.Exists("archive/2024-03-07_130500_b.csv"));
}

// A run whose own connection fails stops before it touches a file; the refresh of the same
// firing stands, so the next firing goes straight to the run.
TEST_F(BasicTest, RunConnectionFailureEndsTheRun) {
  seedReferenceData();
  refuse_ = {2};
  fs_.AddFile("inbox/a.csv", Csv({{}}));
  {
    fakes::LogCapture log;
    firing();
    EXPECT_THAT(log.lines(), ElementsAre("Begin refreshing data cache",
                                         "Done refreshing data cache", kConnectFailed));
  }
  EXPECT_THAT(fs_.calls(), IsEmpty());
  EXPECT_THAT(closed_, ElementsAre(1));
  EXPECT_EQ(basic().DataIngest.Product.size(), 1u);

  fakes::LogCapture log;
  firing();
  EXPECT_THAT(log.lines(),
              ElementsAre("Processing file : a.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 1", "Rows affected: 1"));
  EXPECT_THAT(closed_, ElementsAre(1, 3));
}

// A run error is logged after the fixed text and the connections still close.
TEST_F(BasicTest, RunErrorIsLoggedAndItsConnectionsClosed) {
  seedReferenceData();
  cfg_.FileParams.FileExp = "(unclosed";
  fakes::LogCapture log;
  firing();
  EXPECT_THAT(log.lines(),
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                          "Error compiling fileExp: error parsing regexp \"(unclosed\": missing ): "
                          "(unclosed",
                          "Error when Invoking IngestVexoOrder error parsing regexp "
                          "\"(unclosed\": missing ): (unclosed"));
  EXPECT_THAT(closed_, UnorderedElementsAre(1, 2));
}

// A firing that comes while the body is still at work is skipped, and opens nothing.
TEST_F(BasicTest, OverlappingFiringIsSkipped) {
  seedReferenceData();
  onOpen_ = [this](int number) {
    if (number == 1) firing();  // the next tick, while this firing is still refreshing
  };
  fakes::LogCapture log;
  firing();
  EXPECT_THAT(log.lines(), ElementsAre("Begin refreshing data cache",
                                       "The task is still running, so skip the current invocation",
                                       "Done refreshing data cache"));
  EXPECT_EQ(opened(), 2);
}

// With a filled cache, a firing in hour 0 refreshes only when twelve hours have passed since
// the last complete refresh.
TEST_F(BasicTest, TwelveHourRefreshPolicy) {
  struct Case {
    std::string_view what;
    absl::Time last;
    bool refreshes;
  };
  const Case kCases[] = {
      {"00:30 after 00:05 the day before", Local(2024, 3, 6, 0, 5, 0), true},
      {"00:30 after 13:00 the day before", Local(2024, 3, 6, 13, 0, 0), false},
  };
  seedReferenceData();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    renew();
    clock_.SetNow(c.last);
    {
      fakes::LogCapture quiet;
      firing();  // the empty cache is filled whatever the hour
    }
    ASSERT_FALSE(basic().DataIngest.Empty());
    clock_.Advance(Local(2024, 3, 7, 0, 30, 0) - clock_.Now());
    fakes::LogCapture log;
    firing();
    if (c.refreshes) {
      EXPECT_THAT(log.lines(),
                  ElementsAre("Begin refreshing data cache", "Done refreshing data cache"));
      EXPECT_EQ(basic().DataIngest.latestRefesh, Local(2024, 3, 7, 0, 30, 0));
      EXPECT_EQ(opened(), 4);
    } else {
      EXPECT_THAT(log.lines(), IsEmpty());
      EXPECT_EQ(basic().DataIngest.latestRefesh, c.last);
      EXPECT_EQ(opened(), 3);
    }
  }
}

// Run in-process: app.yml through the file system seam, decoded by orderloader-basic's keys, and
// the schedule that drives the job body. Fatal lines end a child process.
class BasicRunTest : public BasicTest {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  int run(const std::function<bool()>& stop = nullptr) {
    return basic::Run(heldClock_, fs_, opener(), stop);
  }
  // 13:00:00 plus 2.5 minutes to the first firing of "0 */5 * * *"; then the scheduler is held.
  testsupport::HeldClock heldClock_{Local(2024, 3, 7, 12, 57, 30), /*freeSleeps=*/1};
};

TEST_F(BasicRunTest, ConfigurationFailuresEndStartUp) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no app.yml
    std::string want;
  };
  const Case kCases[] = {
      {"missing", nullptr, "Error opening config file: open app.yml: no such file or directory"},
      {"empty", "", "Error decoding config file: EOF"},
      {"wrong kind", "fileparams:\n  path: [a]\n",
       "Error decoding config file: yaml: line 2: cannot decode a sequence into text "
       "\"fileparams.path\""},
      // A null document is an empty record here: the empty schedule is what stops it.
      {"null document", "~\n", "Error adding cron job:Empty spec string"},
      // Keys of orderloader alone are not read.
      {"mailer only", "scheduler:\n  cronExprMailer: \"@daily\"\n",
       "Error adding cron job:Empty spec string"},
      {"rejected schedule", "scheduler:\n  cronExpr: \"@often\"\n",
       "Error adding cron job:Unrecognized descriptor: @often"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs_.Delete("app.yml");
    if (c.yaml != nullptr) fs_.AddFile("app.yml", c.yaml);
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(78), ::testing::HasSubstr(c.want + "\n"));
  }
}

// One process per inbox, whichever the programs: a second one ends at start with status 75.
TEST_F(BasicRunTest, InboxLockedByAnotherProcessEndsStartUp) {
  fs_.AddFile("app.yml",
              "database:\n  Dsn: \"u:p@tcp(127.0.0.1:3306)/orders?parseTime=true\"\n"
              "scheduler:\n  cronExpr: \"0 */5 * * *\"\n"
              "fileparams:\n  path: inbox\n  archive: archive\n  fileExp: \"\\\\.csv$\"\n");
  std::unique_ptr<FileLock> other;
  ASSERT_TRUE(fs_.Lock("inbox/.orderloader.lock", LockMode::kExclusive, &other, nullptr).ok());
  fakes::LogCapture log;
  EXPECT_EQ(run([] { return true; }), 75);
  EXPECT_THAT(log.lines(), ElementsAre("Inbox locked by another process: inbox"));
  EXPECT_EQ(opened(), 0);
}

TEST_F(BasicRunTest, StoresAFileOnItsScheduleAndStopsWhenTold) {
  seedReferenceData();
  fs_.AddFile("app.yml",
              "database:\n  Dsn: \"u:p@tcp(127.0.0.1:3306)/orders?parseTime=true\"\n"
              "scheduler:\n  cronExpr: \"0 */5 * * *\"\n"
              "fileparams:\n  path: inbox\n  archive: archive\n  fileExp: \"\\\\.csv$\"\n");
  fs_.AddFile("inbox/a.csv", Csv({{.order = "1001"}, {.order = "1001", .qty = "1"}}));
  std::latch archiving(1);
  std::atomic<bool> seen{false};
  fs_.OnCall([&](const std::string& call) {
    if (call.starts_with("RenameNoReplace inbox/a.csv ") && !seen.exchange(true)) {
      archiving.count_down();
    }
  });
  fakes::LogCapture log;
  EXPECT_EQ(run([&] {
              archiving.wait();
              heldClock_.Release();
              return true;
            }),
            0);
  EXPECT_THAT(log.lines(),
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                          "Processing file : a.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 1", "Rows affected: 2"));
  // A connection for the refresh and one for the run, both closed when the firing ended.
  EXPECT_THAT(dsns_, ElementsAre(kDsn, kDsn));
  EXPECT_THAT(closed_, UnorderedElementsAre(1, 2));
  EXPECT_EQ(server_.Inserted<model::ExtractorDataVexo>().size(), 2u);
  EXPECT_TRUE(fs_.Exists("archive/2024-03-07_130000_a.csv"))
      << ::testing::PrintToString(fs_.Paths());
}

}  // namespace
}  // namespace orderloader::basic
