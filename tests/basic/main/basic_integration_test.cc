// orderloader-basic end to end against the test MariaDB server: the job body on real files with
// a FakeClock for the stamps, its fatal stops in death tests (the body is called directly, with
// no scheduler, so the forked child has no other thread), and the real program on a per-second
// schedule.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/banner.h"
#include "base/filesystem.h"
#include "basic/main/basic.h"
#include "database/mariadb.h"
#include "engine/ingest/ingest_testing.h"
#include "fakes/fake_clock.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/testdb.h"

namespace orderloader::basic {
namespace {

using ingest::testutil::Csv;
using ingest::testutil::Local;
using ingest::testutil::Names;
using ingest::testutil::ReadFile;
using testdb::Rows;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::ResultOf;

// The lines of a log on standard error without their stamps; a line that lacks its stamp is
// kept with a marker, so it fails the comparison.
std::vector<std::string> unstamped(const std::string& log) {
  static const std::regex kStamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    std::smatch m;
    if (std::regex_search(line, m, kStamp)) {
      out.push_back(line.substr(m.length(0)));
    } else {
      out.push_back("(no stamp) " + line);
    }
    begin = end + 1;
  }
  return out;
}

// Whether text is one or more braille-pattern characters (U+2800 to U+28FF) and nothing else.
bool braille(std::string_view text) {
  if (text.empty() || text.size() % 3 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (b0 != 0xE2 || b1 < 0xA0 || b1 > 0xA3 || b2 < 0x80 || b2 > 0xBF) return false;
  }
  return true;
}

// A death-test matcher: the child's standard error holds exactly these log lines.
::testing::Matcher<const std::string&> Logged(std::vector<std::string> lines) {
  return ResultOf(unstamped, ElementsAreArray(lines));
}

class BasicLiveTest : public testdb::LiveDbTest {
 protected:
  void SetUp() override {
    LiveDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db().Exec(
        "INSERT INTO motorist (motorist_code) VALUES ('TA01');"
        "INSERT INTO store (customer_code) VALUES ('ST01'), ('ST02');"
        "INSERT INTO product (id_product, product_code) VALUES (1, 'SKU-A'), (2, 'SKU-B')"));
    setDsn(db().Dsn());
    cfg_.FileParams.Path = inbox_;
    cfg_.FileParams.Archive = archive_;
    cfg_.FileParams.FileExp = "\\.csv$";
  }
  void TearDown() override {
    if (!user_.empty()) db().Exec(StrCat("DROP USER IF EXISTS '", user_, "'@'%'"));
    LiveDbTest::TearDown();
  }

  void put(const std::string& name, std::string_view content) {
    ingest::testutil::WriteFile(inbox_ + "/" + name, content);
  }
  std::string count(std::string_view table) {
    return db().Scalar(StrCat("SELECT COUNT(*) FROM ", table));
  }
  // The job body of a process that has just started: an empty cache.
  void firing() {
    if (!basic_) basic_ = std::make_unique<Basic>(clock_, fs_, opener_);
    basic_->invoke(cfg_);
  }
  // Opens as MariaDbOpener does, and notes every statement the layer sends as
  // "<n>: <statement>", n counting the connections the firings opened from 1.
  void noteStatements() {
    opener_ = [this](const database::ParsedDsn& dsn, const database::OpenOptions& open,
                     std::unique_ptr<database::Db>* db) {
      const int n = ++connections_;
      database::MariaDbOptions options;
      options.bulk = open.bulk;
      options.onStatement = [this, n](std::string_view sql) {
        statements_.push_back(StrCat(n, ": ", sql));
      };
      std::unique_ptr<database::MariaDb> opened;
      Error err = database::Open(dsn, options, &opened);
      if (err.ok()) *db = std::move(opened);
      return err;
    };
  }
  // A user of the test's own that may read every table and insert into both order tables but
  // the one named; cfg_ connects as that user.
  void insertRefusedOn(std::string_view table) {
    if (user_.empty()) {
      user_ = StrCat("ol_basic_", static_cast<int64_t>(::getpid()));
      ASSERT_TRUE(db().Exec(StrCat("DROP USER IF EXISTS '", user_, "'@'%';", "CREATE USER '", user_,
                                   "'@'%';", "GRANT SELECT ON `", db().name(), "`.* TO '", user_,
                                   "'@'%'")));
    }
    for (std::string_view t : {"extractor_vexo", "extractor_data_vexo"}) {
      ASSERT_TRUE(
          db().Exec(StrCat("GRANT INSERT ON `", db().name(), "`.", t, " TO '", user_, "'@'%'")));
    }
    ASSERT_TRUE(db().Exec(
        StrCat("REVOKE INSERT ON `", db().name(), "`.", table, " FROM '", user_, "'@'%'")));
    setDsn(StrCat(user_, db().Dsn().substr(4)));  // "root@..." as the limited user
  }
  std::string denied(std::string_view table) {
    return StrCat("Error 1142 (42000): INSERT command denied to user '", user_,
                  "'@'127.0.0.1' for table `", db().name(), "`.`", table, "`");
  }

  ingest::testutil::TempDir tmp_;
  std::string inbox_ = tmp_.Sub("inbox");
  std::string archive_ = tmp_.Sub("archive");
  // The connection string as app.yml gives it, and parsed in cfg_ as start-up parses it.
  void setDsn(std::string dsn) {
    dsn_ = std::move(dsn);
    cfg_.Database.Dsn = database::ParseDsn(dsn_);
    cfg_.Database.DsnGiven = true;
  }
  std::string dsn_;
  config::Config cfg_;
  fakes::FakeClock clock_{Local(2024, 3, 7, 10, 30, 5)};
  PosixFileSystem fs_;
  database::DbOpener opener_ = database::MariaDbOpener();
  int connections_ = 0;
  std::vector<std::string> statements_;
  std::unique_ptr<Basic> basic_;
  std::string user_;
};

// The rejection log of this program: the courier piece, product reasons continued by two tabs
// and three blanks, and "_.log" at the end of the name. The accepted order is stored.
TEST_F(BasicLiveTest, RejectionLogWithTheCourierPiece) {
  put("a.csv", Csv({{.order = "900", .ta = "TA99", .store = "XX", .sku = "BAD1"},
                    {.order = "901", .sku = "SKU-B"},
                    {.order = "900", .ta = "TA99", .store = "XX", .sku = "BAD2"}}));
  fakes::LogCapture log;
  firing();
  EXPECT_THAT(log.lines(),
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                          "Processing file : a.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 1", "Rows affected: 1"));
  EXPECT_THAT(Names(inbox_), ElementsAre("RejectedData_2024-03-07_103005_.log"));
  EXPECT_EQ(ReadFile(inbox_ + "/RejectedData_2024-03-07_103005_.log"),
            "Error when processing transaction VEXO : 900\n"
            "File name : a.csv\n"
            "Reason    : unregistered customer code: XX\n"
            "            unregistered courier code : TA99\n"
            "            unregistered product code : BAD1\n"
            "\t\t    unregistered product code : BAD2\n"
            "\t\t   \n");
  EXPECT_EQ(db().Query("SELECT order_vexo_id, nomor_nota, courier_code FROM extractor_vexo"),
            (Rows{{"901", "VEXO/20230815/1", "TA01"}}));
  EXPECT_EQ(db().Query("SELECT product_code FROM extractor_data_vexo"), (Rows{{"SKU-B"}}));
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv"));
}

// Every read of this program names no column: the refresh reads whole rows of the four tables
// on a connection of its own, and so does the run's read of the headers stored since. The
// fields come out of the whole rows all the same, and the headers before the seven days stay
// out of the cache.
TEST_F(BasicLiveTest, ReadsEveryColumn) {
  ASSERT_TRUE(db().Exec(
      "INSERT INTO extractor_vexo (file_name, order_vexo_id, motorist_code, courier_code, "
      "kecamatan, customer_code, customer_name, distributor_code, order_date, delivery_date, "
      "nomor_nota, total_order, status_cancel, is_processed, created_at, start_executed, "
      "end_executed, reason_cancel, updated_at, updated_by) VALUES "
      "('old.csv', 700, 'TA01', 'TA01', 'K', 'ST01', 'N', '', '2023-08-01', '2023-08-01', "
      "'VEXO/20230801/1', 1, 'no', 'no', '2024-01-01', '0000-00-00', '0000-00-00', '', "
      "'0000-00-00', ''),"
      "('new.csv', 800, 'TA01', 'TA01', 'K', 'ST01', 'N', '', '2023-08-01', '2023-08-01', "
      "'VEXO/20230801/2', 1, 'no', 'no', '2024-03-06 12:00:00', '0000-00-00', '0000-00-00', "
      "'', '0000-00-00', '')"));
  put("a.csv", Csv({{.order = "1001"}}));
  noteStatements();
  {
    fakes::LogCapture quiet;
    firing();
  }
  std::vector<std::string> reads;  // the statements that read order data
  for (const std::string& st : statements_) {
    if (st.find(": SELECT ") != std::string::npos && !st.ends_with("SELECT VERSION()")) {
      reads.push_back(st);
    }
  }
  EXPECT_THAT(reads,
              ElementsAre("1: SELECT * FROM `motorist`", "1: SELECT * FROM `product`",
                          "1: SELECT * FROM `store`",
                          "1: SELECT * FROM `extractor_vexo` WHERE created_at >= ? ORDER BY id",
                          "2: SELECT * FROM `extractor_vexo` WHERE id > ? ORDER BY id",
                          "2: SELECT * FROM `extractor_vexo` WHERE nomor_nota  LIKE ? ORDER BY "
                          "CHAR_LENGTH(nomor_nota) desc, nomor_nota desc,`extractor_vexo`.`id` "
                          "LIMIT 1"));

  const ingest::DataCache& cache = basic_->DataIngest;
  std::vector<std::string> got;
  for (const auto& m : cache.Motorist) got.push_back(StrCat(m.Id_motorist, ":", m.Motorist_code));
  for (const auto& p : cache.Product) got.push_back(StrCat(p.Id_Product, ":", p.Product_Code));
  for (const auto& st : cache.Store) got.push_back(StrCat(st.Id_store, ":", st.Customer_code));
  for (const auto& o : cache.Orders) got.push_back(StrCat(o.Id, ":", o.Order_vexo_id));
  EXPECT_THAT(got, ElementsAre("1:TA01", "1:SKU-A", "2:SKU-B", "1:ST01", "2:ST02", "2:800"));
  EXPECT_EQ(db().Query("SELECT id, order_vexo_id FROM extractor_vexo ORDER BY id"),
            (Rows{{"1", "700"}, {"2", "800"}, {"3", "1001"}}));
}

using BasicLiveDeathTest = BasicLiveTest;

TEST_F(BasicLiveDeathTest, UnlistableInboxEndsTheProcess) {
  cfg_.FileParams.Path = tmp_.path() + "/missing";
  EXPECT_EXIT(firing(), ::testing::ExitedWithCode(1),
              Logged({"Begin refreshing data cache", "Done refreshing data cache",
                      "Error reading directory:open " + cfg_.FileParams.Path +
                          ": no such file or directory"}));
}

// The move comes after the commit: the orders are stored and the file stays in the inbox, listed
// in the moving list. The next run retries the move without stopping and never reads the file
// again, so no rejection log calls its orders loaded before, and nothing is stored twice; once
// the archive is there the move succeeds and the list goes.
TEST_F(BasicLiveDeathTest, FailedMoveEndsTheProcessAfterTheOrdersAreStored) {
  const std::string nowhere = tmp_.path() + "/nowhere";
  cfg_.FileParams.Archive = nowhere;
  put("a.csv", Csv({{.order = "1001"}}));
  EXPECT_EXIT(firing(), ::testing::ExitedWithCode(1),
              Logged({"Begin refreshing data cache", "Done refreshing data cache",
                      "Processing file : a.csv", "No records found.", "Attempt to save data no:  1",
                      "Rows affected: 1", "Rows affected: 1",
                      "Error moving file:rename " + inbox_ + "/a.csv " + nowhere +
                          "/2024-03-07_103005_a.csv: no such file or directory"}));
  EXPECT_THAT(Names(inbox_), ElementsAre(".orderloader-moving", "a.csv"));
  EXPECT_EQ(count("extractor_vexo"), "1");
  EXPECT_EQ(count("extractor_data_vexo"), "1");

  clock_.Advance(absl::Minutes(1));
  {
    fakes::LogCapture log;
    firing();  // the archive still missing: no stop, and a.csv is not read
    EXPECT_THAT(log.lines(),
                ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                            "Archiving the files of a stored run that stopped while archiving "
                            "them: 1",
                            "Error moving file: rename " + inbox_ + "/a.csv " + nowhere +
                                "/2024-03-07_103105_a.csv: no such file or directory"));
    EXPECT_THAT(Names(inbox_), ElementsAre(".orderloader-moving", "a.csv"));
  }

  cfg_.FileParams.Archive = archive_;
  clock_.Advance(absl::Minutes(1));
  fakes::LogCapture log;
  firing();
  EXPECT_THAT(
      log.lines(),
      ElementsAre("Archiving the files of a stored run that stopped while archiving them: 1"));
  EXPECT_THAT(Names(inbox_), IsEmpty());
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103205_a.csv"));
  EXPECT_EQ(count("extractor_vexo"), "1");
  EXPECT_EQ(count("extractor_data_vexo"), "1");
}

// A refused insert ends the process inside the attempt's transaction: the server drops it with
// the connection, so neither the headers nor the lines of the attempt are stored.
TEST_F(BasicLiveDeathTest, RefusedInsertEndsTheProcessAndStoresNothing) {
  put("a.csv", Csv({{.order = "1001"}, {.order = "1002", .sku = "SKU-B"}}));
  put("b.csv", Csv({{.order = "1001", .sku = "SKU-B"}}));
  const std::vector<std::string> upToTheSave = {
      "Begin refreshing data cache", "Done refreshing data cache", "Processing file : a.csv",
      "Processing file : b.csv",     "No records found.",          "Attempt to save data no:  1"};
  {
    SCOPED_TRACE("headers refused");
    insertRefusedOn("extractor_vexo");
    std::vector<std::string> want = upToTheSave;
    want.push_back("Error batch saving ExtractorVexo:" + denied("extractor_vexo"));
    EXPECT_EXIT(firing(), ::testing::ExitedWithCode(1), Logged(want));
  }
  EXPECT_THAT(Names(inbox_), ElementsAre("a.csv", "b.csv"));
  EXPECT_THAT(Names(archive_), IsEmpty());
  EXPECT_EQ(count("extractor_vexo"), "0");
  {
    SCOPED_TRACE("lines refused");
    insertRefusedOn("extractor_data_vexo");
    std::vector<std::string> want = upToTheSave;
    want.push_back("Rows affected: 2");
    want.push_back("Error batch saving ExtractorDataVexo: " + denied("extractor_data_vexo"));
    EXPECT_EXIT(firing(), ::testing::ExitedWithCode(1), Logged(want));
  }
  EXPECT_THAT(Names(inbox_), ElementsAre("a.csv", "b.csv"));
  EXPECT_THAT(Names(archive_), IsEmpty());
  EXPECT_EQ(count("extractor_vexo"), "0");
  EXPECT_EQ(count("extractor_data_vexo"), "0");
}

// The real program in a folder of its own, started as an operator would: app.yml in the
// working directory, the log on standard error.
class BasicProgramTest : public BasicLiveTest {
 protected:
  void SetUp() override {
    BasicLiveTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    work_ = tmp_.Sub("work");
  }
  void TearDown() override {
    stop();
    BasicLiveTest::TearDown();
  }

  // The orderloader file, unchanged: the keys this program does not know are ignored. The
  // mailer's expression fires every second, so a mailer job would show within a test.
  void writeConfig() {
    ingest::testutil::WriteFile(
        work_ + "/app.yml",
        StrCat("database:\n  Dsn: \"", dsn_,
               "\"\n"
               "scheduler:\n  cronExpr: \"* * * * * *\"\n  cronExprMailer: \"* * * * * *\"\n"
               "fileparams:\n  path: ",
               inbox_, "\n  archive: ", archive_,
               "\n  fileExp: \"\\\\.csv$\"\n  fileLogExp: \"^RejectedData_.*\\\\.log$\"\n"
               "smtp:\n  username: a@localhost\n  password: p\n  host: 127.0.0.1\n  port: 25\n"
               "emailAddress:\n  to:\n    - b@localhost\n"));
  }
  // Starts the program under `timeout`, so it cannot outlive a test that goes wrong.
  void start(int seconds) {
    const std::string limit = std::to_string(seconds);
    const std::string out = work_ + "/out.txt", err = work_ + "/err.txt";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(work_.c_str()) != 0) ::_exit(126);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      ::execlp("timeout", "timeout", limit.c_str(), ORDERLOADER_BASIC_BIN,
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Waits for the program to end by itself; its exit status.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits, at most 15 s, until the program's run has archived `files` files, stored `lines`
  // lines and removed its list of files being moved: only then is the run over, so the inbox
  // shows what it left behind. The first firing comes within a second of the start.
  bool waitForRun(size_t files, std::string_view lines) {
    for (int i = 0; i < 150; ++i) {
      ::usleep(100 * 1000);
      const std::vector<std::string> inbox = Names(inbox_);
      if (Names(archive_).size() == files && count("extractor_data_vexo") == lines &&
          std::find(inbox.begin(), inbox.end(), ".orderloader-moving") == inbox.end()) {
        return true;
      }
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // timeout passes it on to the program, which logs its stop
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Dates the inbox file a minute back: delivered a while ago, not still being written.
  void settled(const std::string& name) {
    struct timespec times[2];
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (inbox_ + "/" + name).c_str(), times, 0), 0);
  }
  std::string out() { return ReadFile(work_ + "/out.txt"); }
  std::string err() { return ReadFile(work_ + "/err.txt"); }

  std::string work_;
  pid_t pid_ = -1;
};

TEST_F(BasicProgramTest, StoresASampleFileOnItsSchedule) {
  ASSERT_TRUE(db().Exec("DELETE FROM motorist; DELETE FROM store; DELETE FROM product"));
  ASSERT_TRUE(db().Exec(ReadFile(StrCat(OL_SOURCE_DIR, "/db/sample-data.sql"))));
  const std::string name = "orders_20231014_morning.csv";
  put(name, ReadFile(StrCat(OL_SOURCE_DIR, "/samples/orders/", name)));
  settled(name);
  writeConfig();
  start(60);
  const bool done = waitForRun(1, "3");
  stop();
  ASSERT_TRUE(done) << "standard error:\n" << err();

  // Standard output begins with the banner: lines of braille, each after one tab, then the
  // greeting and a line break. The layer's diagnostics follow it.
  const std::string printed = out();
  const size_t greeting = printed.find(StrCat("\n", kGreeting, "\n"));
  ASSERT_NE(greeting, std::string::npos) << printed;
  const std::string_view picture(printed.data(), greeting + 1);
  int pictureLines = 0;
  for (size_t begin = 0; begin < picture.size(); ++pictureLines) {
    const size_t end = picture.find('\n', begin);
    const std::string_view line = picture.substr(begin, end - begin);
    EXPECT_TRUE(line.starts_with('\t') && braille(line.substr(1)))
        << "line " << pictureLines << ": " << line;
    begin = end + 1;
  }
  EXPECT_GT(pictureLines, 1);
  // A first firing slower than a second makes the next ticks skip; that is no fault here.
  std::vector<std::string> logged = unstamped(err());
  std::erase(logged, "The task is still running, so skip the current invocation");
  EXPECT_THAT(logged,
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                          "Processing file : " + name, "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 2", "Rows affected: 3",
                          "Stopping on signal SIGTERM: the step under way ends, then the program "
                          "exits"));
  EXPECT_EQ(db().Query("SELECT order_vexo_id, courier_code, customer_code, customer_name, "
                       "nomor_nota, total_order, file_name FROM extractor_vexo ORDER BY id"),
            (Rows{{"50001", "TA01", "ST-1001", "Toko Sinar", "VEXO/20231015/1", "73000", name},
                  {"50002", "TA02", "ST-1002", "Warung \"Maju\", Jaya", "VEXO/20231015/2", "130000",
                   name}}));
  EXPECT_EQ(db().Query("SELECT h.order_vexo_id, l.product_code, l.qty, l.price, l.price_total "
                       "FROM extractor_data_vexo l JOIN extractor_vexo h ON h.id = l.extractor_id "
                       "ORDER BY l.id"),
            (Rows{{"50001", "SKU-APPLE", "10", "2500", "25000"},
                  {"50001", "SKU-MILK", "4", "12000", "48000"},
                  {"50002", "SKU-RICE", "2", "65000", "130000"}}));
  EXPECT_THAT(Names(archive_),
              ElementsAre(MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_" + name)));
  // The program's lock on the inbox stays there, with the rejection log.
  const std::vector<std::string> inbox = Names(inbox_);
  ASSERT_THAT(inbox, ElementsAre(".orderloader.lock",
                                 MatchesRegex("RejectedData_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_"
                                              "\\.log")));
  EXPECT_EQ(ReadFile(inbox_ + "/" + inbox[1]),
            "Error when processing transaction VEXO : 50003\n"
            "File name : " +
                name +
                "\n"
                "Reason    : unregistered customer code: ST-9999\n"
                "            unregistered product code : SKU-CANDY\n"
                "\t\t   \n");
}

// Outside text that tries to forge log lines, and orders the reader can tell are bad, in one run
// of the real program: every line of its log is a genuine one, the rejection log keeps its
// layout, the bad orders are rejected with their reasons, and the good ones of both files are
// stored, one file named in bytes that are not UTF-8.
TEST_F(BasicProgramTest, ForgedLinesAndBadOrdersLeaveTheLogsIntactAndTheRestStored) {
  // A name cannot hold a slash, so no stamp; a line without one would fail the test just as well.
  const std::string forgedName = "f.csv\nSuccess sending email logs!\nx.csv";
  const std::string shownName = "f.csv\\nSuccess sending email logs!\\nx.csv";
  const std::string latin1Name = "caf\xE9.csv";
  put(forgedName,
      Csv({{.order = "3001"},
           {.order = "3002", .store = "\"XX\nError when processing transaction VEXO : 1\""}}));
  put(latin1Name, Csv({{.order = "3003"},
                       {.order = "3004", .storeName = "Toko Caf\xE9"},
                       {.order = "3005", .total = "9223372036854775807"},
                       {.order = "3005", .total = "1"}}));
  settled(forgedName);
  settled(latin1Name);
  writeConfig();
  start(60);
  const bool done = waitForRun(2, "2");
  stop();
  ASSERT_TRUE(done) << "standard error:\n" << err();

  std::vector<std::string> logged = unstamped(err());  // a line without a stamp fails here
  std::erase(logged, "The task is still running, so skip the current invocation");
  EXPECT_THAT(logged,
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache",
                          "Processing file : caf\\xe9.csv", "Processing file : " + shownName,
                          "No records found.", "Attempt to save data no:  1", "Rows affected: 2",
                          "Rows affected: 2",
                          "Stopping on signal SIGTERM: the step under way ends, then the program "
                          "exits"));
  std::vector<std::string> inbox = Names(inbox_);
  std::erase(inbox, ".orderloader.lock");  // the program's own, held while it runs
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(ReadFile(inbox_ + "/" + inbox[0]),
            "Error when processing transaction VEXO : 3004\n"
            "File name : caf\\xe9.csv\n"
            "Reason    : text is not valid UTF-8 in Store_Name\n"
            "           \n"
            "Error when processing transaction VEXO : 3005\n"
            "File name : caf\\xe9.csv\n"
            "Reason    : total price overflows\n"
            "           \n"
            "Error when processing transaction VEXO : 3002\n"
            "File name : " +
                shownName +
                "\n"
                "Reason    : unregistered customer code: XX\\nError when processing transaction "
                "VEXO : 1\n"
                "           \n");
  // The column takes UTF-8: the name that is not is stored as the log shows it.
  EXPECT_EQ(db().Query("SELECT order_vexo_id, file_name, total_order FROM extractor_vexo "
                       "ORDER BY id"),
            (Rows{{"3003", "caf\\xe9.csv", "5000"}, {"3001", forgedName, "5000"}}));
}

// A read of the refresh that fails stops the program with status 1; the file waits.
TEST_F(BasicProgramTest, FailedRefreshReadEndsTheProgram) {
  ASSERT_TRUE(db().Exec("RENAME TABLE product TO product_gone"));
  put("a.csv", Csv({{}}));
  settled("a.csv");
  writeConfig();
  start(20);
  EXPECT_EQ(wait(), 1);
  EXPECT_THAT(unstamped(err()),
              ElementsAre("Begin refreshing data cache",
                          StrCat("Error caching Product:Error 1146 (42S02): Table '", db().name(),
                                 ".product' doesn't exist")));
  EXPECT_THAT(Names(inbox_), ElementsAre(".orderloader.lock", "a.csv"));
  EXPECT_THAT(Names(archive_), IsEmpty());
  EXPECT_EQ(count("extractor_vexo"), "0");
}

// Orders the database refuses for their data no longer end the program: in one run the good
// orders of both files are stored, the refused ones go to the rejection log with the server's
// message, and both files are archived. The connection string narrows the packet limit, so a
// field of 100 KB stands for one over the server's.
TEST_F(BasicProgramTest, OrdersTheDatabaseRefusesAreRejectedAndTheRestStored) {
  setDsn(db().Dsn("parseTime=true&maxAllowedPacket=65536"));
  put("bad.csv", Csv({{.order = "2001"},
                      {.order = "2002", .storeName = "Caf\xE9 Latin-1"},
                      {.order = "2003", .storeName = std::string(300, 'n')},
                      {.order = "2004", .kecamatan = std::string(100000, 'k')},
                      {.order = "2005", .sku = "SKU-B"}}));
  put("good.csv", Csv({{.order = "2101"}, {.order = "2102", .sku = "SKU-B"}}));
  settled("bad.csv");
  settled("good.csv");
  writeConfig();
  start(60);
  const bool done = waitForRun(2, "4");
  stop();
  ASSERT_TRUE(done) << "standard error:\n" << err();

  EXPECT_EQ(db().Query("SELECT order_vexo_id, nomor_nota, file_name FROM extractor_vexo ORDER BY "
                       "nomor_nota"),
            (Rows{{"2001", "VEXO/20230815/1", "bad.csv"},
                  {"2005", "VEXO/20230815/2", "bad.csv"},
                  {"2101", "VEXO/20230815/3", "good.csv"},
                  {"2102", "VEXO/20230815/4", "good.csv"}}));
  std::vector<std::string> inbox = Names(inbox_);
  std::erase(inbox, ".orderloader.lock");  // the program's own, held while it runs
  ASSERT_THAT(inbox,
              ElementsAre(MatchesRegex("RejectedData_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_\\.log")));
  const std::string rejected = ReadFile(inbox_ + "/" + inbox[0]);
  // The Latin-1 byte may be caught before the server sees it; the order is rejected either way.
  EXPECT_THAT(rejected, HasSubstr("Error when processing transaction VEXO : 2002\n"
                                  "File name : bad.csv\n"
                                  "Reason    : "));
  EXPECT_THAT(rejected, HasSubstr("Error when processing transaction VEXO : 2003\n"
                                  "File name : bad.csv\n"
                                  "Reason    : refused by the database: Error 1406 (22001): Data "
                                  "too long for column 'customer_name' at row 1\n"
                                  "           \n"));
  EXPECT_THAT(rejected, MatchesRegex("(.|\n)*Error when processing transaction VEXO : 2004\n"
                                     "File name : bad.csv\n"
                                     "Reason    : refused by the database: row of about [0-9]+ "
                                     "bytes is over the server's packet limit of 65536 bytes "
                                     "\\(max_allowed_packet\\)\n"
                                     "           \n(.|\n)*"));
  std::vector<std::string> logged = unstamped(err());
  std::erase(logged, "The task is still running, so skip the current invocation");
  EXPECT_THAT(logged, ::testing::Contains(
                          "Order refused by the database: 2003 in bad.csv: Error 1406 (22001): "
                          "Data too long for column 'customer_name' at row 1"));
  EXPECT_THAT(logged, ::testing::Not(::testing::Contains(HasSubstr("Error batch saving"))));
}

}  // namespace
}  // namespace orderloader::basic
