// Ingestion runs end to end against the test MariaDB server: real files in scratch directories,
// a FakeClock for the stamps and the waits, and the rows the server holds afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "database/mariadb.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_testing.h"
#include "engine/ingest/run.h"
#include "fakes/fake_clock.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/testdb.h"

namespace orderloader::ingest {
namespace {

using testdb::Rows;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Csv;
using testutil::kHeader;
using testutil::Local;
using testutil::Names;
using testutil::OrderRow;

// The zero date with six fractional digits, since comparisons are on the text that a DATETIME(6)
// column gives. It stands both for the columns a run leaves unset and for a zero time passed to
// sqlTime.
constexpr std::string_view kZero = "0000-00-00 00:00:00.000000";

// A time as a DATETIME(6) column shows it on a connection in UTC, the layer's default zone.
std::string sqlTime(absl::Time t) {
  // A zero time is stored as the zero date, so formatting it as an ordinary time would give text
  // that no row holds.
  if (IsZeroTime(t)) return std::string(kZero);
  // %E6S prints six fractional digits even for a whole second, which keeps the text equal to the
  // column's: 09:15:30 becomes 09:15:30.000000.
  return absl::FormatTime("%Y-%m-%d %H:%M:%E6S", t, absl::UTCTimeZone());
}

// Two paths lead to the server. The engine and the refresh go through mdb_, which records each
// statement in statements_, while seeding and checking go through db(), so the test's own queries
// do not appear among the recorded ones.
class IngestLiveTest : public testdb::LiveDbTest {
 protected:
  void SetUp() override {
    LiveDbTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp ends only that function, so this one has to stop
    // by itself before it uses a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    cfg_.FileParams.Path = inbox_;
    cfg_.FileParams.Archive = archive_;
    cfg_.FileParams.FileExp = "\\.csv$";
    // These rows must be in before the refresh below, which copies them into cache_. Orders are
    // validated against that copy, so a store such as ST09 that is absent here gets its order
    // rejected.
    ASSERT_TRUE(db().Exec(
        "INSERT INTO store (customer_code) VALUES ('ST01'), ('ST02');"
        "INSERT INTO product (id_product, product_code) VALUES (1, 'SKU-A'), (2, 'SKU-B');"
        "INSERT INTO motorist (motorist_code) VALUES ('TA01')"));
    ASSERT_TRUE(open(db().Dsn(), &mdb_).ok());
    std::string_view what;
    // On failure `what` names the list that could not be read, and the message shows it.
    ASSERT_TRUE(RefreshCache(*mdb_, clock_, &cache_, false, &what).ok()) << what;
  }

  // The callback keeps `this` and appends to statements_, so a database opened here must be gone
  // before the fixture is. Each one opened this way adds to the same list. The recorded text has ?
  // where the arguments go, so checks on it see no values.
  Error open(const std::string& dsn, std::unique_ptr<database::MariaDb>* db) {
    database::MariaDbOptions options;
    options.onStatement = [this](std::string_view sql) { statements_.emplace_back(sql); };
    return database::Open(dsn, options, db);
  }
  // Without an argument the engine works over mdb_. Each engine made here shares cache_ and
  // clock_, so a second one sees the processed orders and the time that the first one left. The
  // database is only borrowed and must outlive the engine.
  std::unique_ptr<Vexo> engine(database::Db* db = nullptr) {
    return std::make_unique<Vexo>(cfg_, cache_.References(), db != nullptr ? db : mdb_.get(),
                                  clock_, fs_);
  }
  void put(const std::string& name, std::string_view content) {
    testutil::WriteFile(inbox_ + "/" + name, content);
  }
  // A header stored by an earlier run, as far as the checks and the numbering care.
  void storeHeader(int64_t order, std::string_view note, absl::Time created) {
    // The note is put into the statement as it is, so it must not contain a quote. The creation
    // time goes in as UTC text because the refresh compares created_at with a bound sent over a
    // UTC connection. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(db().Exec(StrCat(
        "INSERT INTO extractor_vexo (file_name, order_vexo_id, motorist_code, courier_code, "
        "kecamatan, customer_code, customer_name, distributor_code, order_date, delivery_date, "
        "nomor_nota, total_order, status_cancel, is_processed, created_at, start_executed, "
        "end_executed, reason_cancel, updated_at, updated_by) VALUES ('old.csv', ",
        order, ", 'TA01', 'TA01', 'K', 'ST01', 'N', '', '2023-08-01', '2023-08-01', '", note,
        "', 1, 'no', 'no', '", sqlTime(created),
        "', '0000-00-00', '0000-00-00', '', '0000-00-00', '')")));
  }
  // Ordering by id gives the order of insertion, which lets a test compare the whole table with a
  // literal list. Numbers and times come back as text.
  Rows headers() {
    return db().Query(
        "SELECT id, file_name, order_vexo_id, motorist_code, courier_code, kecamatan, "
        "customer_code, customer_name, distributor_code, order_date, delivery_date, nomor_nota, "
        "total_order, status_cancel, is_processed, created_at, start_executed, end_executed, "
        "reason_cancel, updated_at, updated_by FROM extractor_vexo ORDER BY id");
  }
  Rows lines() {
    return db().Query(
        "SELECT id, extractor_id, product_code, qty, price, price_total, is_processed, created_at, "
        "processed_at FROM extractor_data_vexo ORDER BY id");
  }
  // Each stored line with the order id and note of the header it links to.
  Rows links() {
    // The LEFT JOIN keeps a line whose header is missing, so an orphan shows up as an extra row
    // and fails the comparison, where an inner join would hide it.
    return db().Query(
        "SELECT h.order_vexo_id, h.nomor_nota, l.product_code FROM extractor_data_vexo l "
        "LEFT JOIN extractor_vexo h ON h.id = l.extractor_id ORDER BY l.id");
  }
  std::string count(std::string_view table) {
    return db().Scalar(StrCat("SELECT COUNT(*) FROM ", table));
  }
  // Gives each processed order as "header id:order id", so header 1 of order 1001 reads 1:1001.
  std::vector<std::string> orderCache() {
    std::vector<std::string> out;
    for (const auto& o : cache_.Orders) out.push_back(StrCat(o.Id, ":", o.Order_vexo_id));
    return out;
  }

  // Declared before inbox_ and archive_, whose initializers call it. Members are initialized in
  // order of declaration.
  testutil::TempDir tmp_;
  std::string inbox_ = tmp_.Sub("inbox");
  std::string archive_ = tmp_.Sub("archive");
  config::Config cfg_;
  DataCache cache_;
  // The time moves only when a test advances it or the engine waits, so stamps are exact: a run at
  // this time archives a.csv as 2024-03-07_103005_a.csv.
  fakes::FakeClock clock_{Local(2024, 3, 7, 10, 30, 5)};
  PosixFileSystem fs_;
  std::vector<std::string> statements_;
  // Declared after statements_, and so destroyed before it: the statement callback of this
  // connection never outlives the list it writes to.
  std::unique_ptr<database::MariaDb> mdb_;
};

TEST_F(IngestLiveTest, StoresHeadersAndLinesAndArchivesTheFile) {
  // The third row continues order 1001 with another motorist, store and date. The header keeps the
  // values of the first row and only the total grows: 5000 + 700 = 5700. TAx is not a registered
  // motorist, yet the row is not rejected, because only the first row supplies the header.
  put("a.csv", Csv({
                   {"1001", "TA01", "Menteng", "ST01", "Toko Satu", "14-08-2023 09:15:30",
                    "15-08-2023", "5000", "SKU-A", "2", "2500"},
                   {"1002", "TA01", "Gambir", "ST02", "Toko Dua", "14-08-2023 9:05:01",
                    "15-08-2023", "300", "SKU-B", "3", "100"},
                   {"1001", "TAx", "Other", "ST02", "Other", "01-01-2023 00:00:00", "16-08-2023",
                    "700", "SKU-B", "7", "100"},
               }));
  // Taken before the run. The clock does not move during a run without waits, so headers and lines
  // must all carry exactly this time.
  const std::string created = sqlTime(clock_.Now());
  const std::string zero(kZero);
  fakes::LogCapture log;
  auto s = engine();
  ASSERT_TRUE(s->IngestVexoOrder().ok());

  // The note takes its date from the header's delivery date, 15-08-2023. The 16-08-2023 on the
  // continuing row starts no numbering of its own. The hour written as 9 in the second order is
  // accepted and stored as 09.
  EXPECT_EQ(headers(), (Rows{{"1",
                              "a.csv",
                              "1001",
                              "TA01",
                              "TA01",
                              "Menteng",
                              "ST01",
                              "Toko Satu",
                              "",
                              "2023-08-14 09:15:30.000000",
                              "2023-08-15 00:00:00.000000",
                              "VEXO/20230815/1",
                              "5700",
                              "no",
                              "no",
                              created,
                              zero,
                              zero,
                              "",
                              zero,
                              ""},
                             {"2",
                              "a.csv",
                              "1002",
                              "TA01",
                              "TA01",
                              "Gambir",
                              "ST02",
                              "Toko Dua",
                              "",
                              "2023-08-14 09:05:01.000000",
                              "2023-08-15 00:00:00.000000",
                              "VEXO/20230815/2",
                              "300",
                              "no",
                              "no",
                              created,
                              zero,
                              zero,
                              "",
                              zero,
                              ""}}));
  // Lines keep the order of the file and are not grouped by header: the third line goes back to
  // header 1 after the line of header 2.
  EXPECT_EQ(lines(), (Rows{{"1", "1", "SKU-A", "2", "2500", "5000", "no", created, zero},
                           {"2", "2", "SKU-B", "3", "100", "300", "no", created, zero},
                           {"3", "1", "SKU-B", "7", "100", "700", "no", created, zero}}));
  // One lookup serves both orders because they share a delivery date, so "No records found." comes
  // once. The two counts are the headers first, then the lines, which need the header ids.
  EXPECT_THAT(log.lines(),
              ElementsAre("Processing file : a.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 2", "Rows affected: 3"));
  EXPECT_THAT(Names(inbox_), IsEmpty());
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv"));
  EXPECT_THAT(clock_.sleeps(), IsEmpty());
  // The engine's lists are emptied at the end of a run, so using the same engine again does not
  // store these orders a second time.
  EXPECT_TRUE(s->ExtractorVexo.empty());
  EXPECT_TRUE(s->ExtractorDataVexo.empty());
  EXPECT_TRUE(s->files.empty());
}

// Listing order is byte order; the pattern is searched, not matched whole; an order continued
// in a later file keeps one header, named after the first file, with every line linked to it.
TEST_F(IngestLiveTest, FilesInListingOrderAndOneOrderAcrossTwoFiles) {
  cfg_.FileParams.FileExp = "csv";
  // The files are written out of name order, so the expected sequence can come only from sorting:
  // B (0x42) comes before a (0x61). Order 500 has 30 in a.csv and 70 in b.csv, which makes one
  // header with a total of 100, and as it opens b.csv its line comes before that of order 30.
  put("b.csv", Csv({{.order = "500", .total = "70", .sku = "SKU-B"}, {.order = "30"}}));
  put("a.csv", Csv({{.order = "20"}, {.order = "500", .total = "30"}}));
  put("B.csv", Csv({{.order = "10"}}));
  put("orders.csv.bak", Csv({{.order = "40"}}));
  // The directory, the link and the pipe all match the pattern, yet only regular files may be
  // taken. Following the link would read a.csv twice, and opening a pipe that has no writer would
  // block the run.
  ASSERT_EQ(::mkdir((inbox_ + "/dir.csv").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.csv", (inbox_ + "/link.csv").c_str()), 0);
  ASSERT_EQ(::mkfifo((inbox_ + "/pipe.csv").c_str(), 0644), 0);
  fakes::LogCapture log;
  ASSERT_TRUE(engine()->IngestVexoOrder().ok());

  EXPECT_EQ(db().Query("SELECT id, file_name, order_vexo_id, nomor_nota, total_order "
                       "FROM extractor_vexo ORDER BY id"),
            (Rows{{"1", "B.csv", "10", "VEXO/20230815/1", "5000"},
                  {"2", "a.csv", "20", "VEXO/20230815/2", "5000"},
                  {"3", "a.csv", "500", "VEXO/20230815/3", "100"},
                  {"4", "b.csv", "30", "VEXO/20230815/4", "5000"},
                  {"5", "orders.csv.bak", "40", "VEXO/20230815/5", "5000"}}));
  EXPECT_EQ(db().Query("SELECT extractor_id, product_code, price_total FROM extractor_data_vexo "
                       "ORDER BY id"),
            (Rows{{"1", "SKU-A", "5000"},
                  {"2", "SKU-A", "5000"},
                  {"3", "SKU-A", "30"},
                  {"3", "SKU-B", "70"},
                  {"4", "SKU-A", "5000"},
                  {"5", "SKU-A", "5000"}}));
  const std::vector<std::string> logged = log.lines();
  // Has to be fatal: with fewer than four lines the range built below would run past the end of
  // the vector.
  ASSERT_GE(logged.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(logged.begin(), logged.begin() + 4),
              ElementsAre("Processing file : B.csv", "Processing file : a.csv",
                          "Processing file : b.csv", "Processing file : orders.csv.bak"));
  EXPECT_THAT(Names(inbox_), ElementsAre("dir.csv", "link.csv", "pipe.csv"));
  EXPECT_THAT(Names(archive_),
              ElementsAre("2024-03-07_103005_B.csv", "2024-03-07_103005_a.csv",
                          "2024-03-07_103005_b.csv", "2024-03-07_103005_orders.csv.bak"));
}

// Each case stores headers with given notes, runs one file with an order per delivery date and
// compares the notes of the new headers. Numbering goes on from the highest counter stored for
// that date, or starts at 1, and later orders of the same date count up within the run.
TEST_F(IngestLiveTest, NotesNumberedPerDeliveryDate) {
  struct Case {
    std::string_view what;
    std::vector<std::string> stored;
    std::vector<std::string> deliveries;  // one order per entry, in file order
    std::vector<std::string> notes;       // of the stored headers of this run, in id order
    int notFound;                         // "No records found." lines
  };
  // VEXO/20230815/12 has 16 characters and VEXO/20230815/9 has 15, so sorting by length before
  // text puts 12 first and the next note is 13.
  std::vector<std::string> oneToTwelve;
  for (int i = 1; i <= 12; ++i) oneToTwelve.push_back(StrCat("VEXO/20230815/", i));
  // In the first case the 20 stored for the 16th must not affect the 15th. 31-04-2023 is no real
  // day: its orders are still stored, numbered under the zero date 00010101. The "+-5" note is
  // found by the lookup, so no "No records found." line appears, although its counter gives 0 and
  // the next note is 1.
  const Case kCases[] = {
      {"after a stored 7",
       {"VEXO/20230815/3", "VEXO/20230815/7", "VEXO/20230816/20"},
       {"15-08-2023", "15-08-2023"},
       {"VEXO/20230815/8", "VEXO/20230815/9"},
       0},
      // In text order /9 sorts last; numbering on from it would repeat 10 to 12.
      {"after 1 to 12", oneToTwelve, {"15-08-2023"}, {"VEXO/20230815/13"}, 0},
      {"two dates",
       {},
       {"14-08-2023", "15-08-2023", "14-08-2023", "15-08-2023"},
       {"VEXO/20230814/1", "VEXO/20230815/1", "VEXO/20230814/2", "VEXO/20230815/2"},
       2},
      {"a date that does not parse",
       {},
       {"31-04-2023", "31-04-2023"},
       {"VEXO/00010101/1", "VEXO/00010101/2"},
       1},
      // A counter that is no decimal integer counts as 0.
      {"a counter that is no integer",
       {"VEXO/20230817/+-5"},
       {"17-08-2023"},
       {"VEXO/20230817/1"},
       0},
  };
  // Runs on through all the cases, so no order id comes twice, and the stored headers are lifted
  // by 900000 to stay apart from the ones in the file. An id already among the processed orders
  // would be rejected and would get no note.
  int64_t order = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db().Exec("DELETE FROM extractor_data_vexo; DELETE FROM extractor_vexo"));
    cache_.Orders.clear();
    for (const std::string& note : c.stored) storeHeader(900000 + order++, note, clock_.Now());
    // Deleting rows does not reset the id counter, so the ids of a case do not start at 1. The
    // highest id before the run separates the headers stored by the test from those of the run.
    // COALESCE gives 0 when no header is stored.
    const std::string maxId = db().Scalar("SELECT COALESCE(MAX(id), 0) FROM extractor_vexo");
    std::vector<OrderRow> rows;
    for (const std::string& d : c.deliveries) {
      rows.push_back({.order = StrCat(order++), .delivery = d});
    }
    put("n.csv", Csv(rows));
    fakes::LogCapture log;
    ASSERT_TRUE(engine()->IngestVexoOrder().ok());
    std::vector<std::string> notes;
    for (const auto& row : db().Query(
             StrCat("SELECT nomor_nota FROM extractor_vexo WHERE id > ", maxId, " ORDER BY id"))) {
      notes.push_back(row[0]);
    }
    EXPECT_EQ(notes, c.notes);
    int notFound = 0;
    for (const std::string& l : log.lines()) notFound += l == "No records found.";
    EXPECT_EQ(notFound, c.notFound);
    clock_.Advance(absl::Seconds(1));  // a fresh archive name for the next case
  }
  // The lookup: one first-row read per date, highest counter first.
  EXPECT_THAT(statements_,
              ::testing::Contains(
                  "SELECT * FROM `extractor_vexo` WHERE nomor_nota  LIKE ? ORDER BY "
                  "CHAR_LENGTH(nomor_nota) desc, nomor_nota desc,`extractor_vexo`.`id` LIMIT 1"));
}

// An order delivered again is rejected as loaded before: the refresh of the processed-order
// list finds the header the earlier run stored, and the cache keeps it after the run.
TEST_F(IngestLiveTest, EveryOrderRejectedArchivesAndStoresNothing) {
  put("a.csv", Csv({{.order = "1001"}}));
  auto s = engine();
  {
    fakes::LogCapture quiet;
    ASSERT_TRUE(s->IngestVexoOrder().ok());
  }
  EXPECT_THAT(orderCache(), IsEmpty());  // stored by this run, after its validation

  // Moves the stamp from 103005 to 103505, so the second a.csv gets an archive name of its own and
  // the rejection log can be told by its time.
  clock_.Advance(absl::Minutes(5));
  put("a.csv", Csv({{.order = "1001"}}));
  put("b.csv", Csv({{.order = "1002", .store = "ST09"}}));
  fakes::LogCapture log;
  ASSERT_TRUE(s->IngestVexoOrder().ok());
  // With every order rejected no save is attempted, so there is no attempt line.
  EXPECT_THAT(log.lines(), ElementsAre("Processing file : a.csv", "Processing file : b.csv",
                                       "Nothing to be inserted, blyat!"));
  EXPECT_EQ(count("extractor_vexo"), "1");
  EXPECT_EQ(count("extractor_data_vexo"), "1");
  // The rejection log is written into the inbox itself. Its name ends in .log, which the pattern
  // does not match, so later runs do not read it as orders.
  EXPECT_THAT(Names(inbox_), ElementsAre("RejectedData_2024-03-07_103505.log"));
  EXPECT_EQ(testutil::ReadFile(inbox_ + "/RejectedData_2024-03-07_103505.log"),
            "Error when processing transaction VEXO : 1001\n"
            "File name : a.csv\n"
            "Reason    : order has been processed before  \n"
            "           \n"
            "Error when processing transaction VEXO : 1002\n"
            "File name : b.csv\n"
            "Reason    : unregistered customer code: ST09\n"
            "           \n");
  // Fully rejected files are archived too. Left in the inbox, they would be read and rejected
  // again by each run.
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv", "2024-03-07_103505_a.csv",
                                           "2024-03-07_103505_b.csv"));
  EXPECT_THAT(orderCache(), ElementsAre("1:1001"));
  EXPECT_TRUE(s->ExtractorVexo.empty());
}

// The server refuses every line insert: each attempt is rolled back whole, so no header is left
// without its lines and no file leaves the inbox. Once the grant is back, a later run stores
// every order exactly once.
TEST_F(IngestLiveTest, RefusedLineInsertLeavesNothingAndALaterRunStoresOnce) {
  // Accounts belong to the whole server and not to one database, so the process id keeps test
  // processes running at the same time from dropping each other's user.
  const std::string user = StrCat("ol_ingest_", static_cast<int64_t>(::getpid()));
  const std::string on = StrCat("`", db().name(), "`.");
  // The user may insert headers but only read lines, so each attempt fails halfway, after its
  // headers went in. That is the state in which a missing rollback would show.
  ASSERT_TRUE(
      db().Exec(StrCat("DROP USER IF EXISTS '", user, "'@'%';", "CREATE USER '", user, "'@'%';",
                       "GRANT SELECT, INSERT ON ", on, "extractor_vexo TO '", user, "'@'%';",
                       "GRANT SELECT ON ", on, "extractor_data_vexo TO '", user, "'@'%'")));
  // Drops the user on every way out, including an early return from an ASSERT. It is declared
  // before the limited connection, so that connection is closed first.
  struct DropUser {
    testdb::TestDatabase& db;
    std::string user;
    ~DropUser() { db.Exec(StrCat("DROP USER IF EXISTS '", user, "'@'%'")); }
  } dropUser{db(), user};
  std::unique_ptr<database::MariaDb> limited;
  std::string dsn = db().Dsn();
  // Replaces exactly four characters, which is right only while the DSN starts with that user
  // name.
  dsn.replace(0, 4, user);  // "root@..." as the limited user
  ASSERT_TRUE(open(dsn, &limited).ok());

  put("a.csv", Csv({{.order = "1001"}, {.order = "1002", .sku = "SKU-B"}}));
  put("b.csv", Csv({{.order = "1001", .sku = "SKU-B"}}));
  auto s = engine(limited.get());
  const std::string denied =
      StrCat("Error 1142 (42000): INSERT command denied to user '", user,
             "'@'127.0.0.1' for table `", db().name(), "`.`extractor_data_vexo`");
  {
    fakes::LogCapture log;
    Error err = s->IngestVexoOrder();
    EXPECT_EQ(err.message(), denied);
    // The note lookup runs once, ahead of the attempts, so its line is not repeated with each
    // retry.
    std::vector<std::string> want = {"Processing file : a.csv", "Processing file : b.csv",
                                     "No records found."};
    for (int attempt = 1; attempt <= 4; ++attempt) {
      want.push_back(StrCat("Attempt to save data no:  ", attempt));
      want.push_back("Rows affected: 2");
      want.push_back("Error batch saving ExtractorDataVexo:  " + denied);
    }
    EXPECT_EQ(log.lines(), want);
    // The wait follows each failed attempt, the fourth included. Four waits of 5 seconds take the
    // clock from 10:30:05 to 10:30:25, which is the stamp of the files archived further down.
    EXPECT_THAT(clock_.sleeps(), ElementsAre(absl::Seconds(5), absl::Seconds(5), absl::Seconds(5),
                                             absl::Seconds(5)));
    EXPECT_EQ(count("extractor_vexo"), "0");
    EXPECT_EQ(count("extractor_data_vexo"), "0");
    EXPECT_THAT(Names(inbox_), ElementsAre("a.csv", "b.csv"));
    EXPECT_THAT(Names(archive_), IsEmpty());
    // The lists are emptied after a failed run as well. The same engine reads both files again
    // below, and orders left over would then be stored twice.
    EXPECT_TRUE(s->ExtractorVexo.empty());
    EXPECT_TRUE(s->ExtractorDataVexo.empty());
    EXPECT_TRUE(s->files.empty());
  }

  // The connection stays open: the server applies a changed table privilege from the next
  // statement on, so the engine needs no new login.
  ASSERT_TRUE(db().Exec(StrCat("GRANT INSERT ON ", on, "extractor_data_vexo TO '", user, "'@'%'")));
  fakes::LogCapture log;
  ASSERT_TRUE(s->IngestVexoOrder().ok());
  EXPECT_THAT(log.lines(),
              ElementsAre("Processing file : a.csv", "Processing file : b.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 2", "Rows affected: 3"));
  // The notes start at 1 because the rolled-back attempts left none behind. The header ids are
  // left out of the query, since a rollback does not give back the ids it used.
  EXPECT_EQ(
      db().Query("SELECT order_vexo_id, file_name, nomor_nota FROM extractor_vexo ORDER BY id"),
      (Rows{{"1001", "a.csv", "VEXO/20230815/1"}, {"1002", "a.csv", "VEXO/20230815/2"}}));
  EXPECT_EQ(links(), (Rows{{"1001", "VEXO/20230815/1", "SKU-A"},
                           {"1002", "VEXO/20230815/2", "SKU-B"},
                           {"1001", "VEXO/20230815/1", "SKU-B"}}));
  EXPECT_THAT(Names(inbox_), IsEmpty());
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103025_a.csv", "2024-03-07_103025_b.csv"));
}

// One run over a file with several orders the server refuses and a file of good orders: the
// good ones of both files are stored in the first attempt with consecutive notes and their
// lines, each refused order is rejected whole (header and every line) with the server's
// message, and both files leave the inbox.
TEST_F(IngestLiveTest, OrdersTheServerRefusesAreRejectedAndTheRestStoredInOneRun) {
  // The limit is lowered to 65536 bytes for this connection, so that the 100000-byte field of
  // order 1003 alone makes its row too large to send.
  std::unique_ptr<database::MariaDb> narrow;
  ASSERT_TRUE(open(db().Dsn("parseTime=true&maxAllowedPacket=65536"), &narrow).ok());
  // Two kinds of refusal: the 256-character name of order 1002 is too long for its column, and
  // order 1003 is too large for a packet. Order 1002 also has a valid second line, which must go
  // with its header and not be stored alone.
  put("a.csv", Csv({{.order = "1001"},
                    {.order = "1002", .storeName = std::string(256, 'n')},
                    {.order = "1003", .kecamatan = std::string(100000, 'k')},
                    {.order = "1004", .sku = "SKU-B"},
                    {.order = "1002", .sku = "SKU-B"}}));
  put("b.csv", Csv({{.order = "1101"}, {.order = "1101", .sku = "SKU-B"}}));
  fakes::LogCapture log;
  auto s = engine(narrow.get());
  ASSERT_TRUE(s->IngestVexoOrder().ok());

  // Refused orders leave no gap in the numbering: order 1004 gets note 2, although two orders
  // before it in the file were refused.
  EXPECT_EQ(links(), (Rows{{"1001", "VEXO/20230815/1", "SKU-A"},
                           {"1004", "VEXO/20230815/2", "SKU-B"},
                           {"1101", "VEXO/20230815/3", "SKU-A"},
                           {"1101", "VEXO/20230815/3", "SKU-B"}}));
  EXPECT_EQ(count("extractor_vexo"), "3");
  // A refused order is not a failed attempt. It is taken out and the save goes on without waiting.
  EXPECT_THAT(clock_.sleeps(), IsEmpty());
  const std::string logName = "RejectedData_2024-03-07_103005.log";
  EXPECT_THAT(Names(inbox_), ElementsAre(logName));
  // A pattern is used because the estimated row size is not fixed. It has to match the whole log,
  // so order 1002 must appear once, although it has two rows in the file.
  EXPECT_THAT(testutil::ReadFile(inbox_ + "/" + logName),
              ::testing::MatchesRegex(
                  "Error when processing transaction VEXO : 1002\n"
                  "File name : a.csv\n"
                  "Reason    : refused by the database: Error 1406 \\(22001\\): Data too long "
                  "for column 'customer_name' at row 1\n"
                  "           \n"
                  "Error when processing transaction VEXO : 1003\n"
                  "File name : a.csv\n"
                  "Reason    : refused by the database: row of about [0-9]+ bytes is over the "
                  "server's packet limit of 65536 bytes \\(max_allowed_packet\\)\n"
                  "           \n"));
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv", "2024-03-07_103005_b.csv"));
  EXPECT_THAT(log.lines(), ::testing::Contains("Attempt to save data no:  1"));
  EXPECT_THAT(log.lines(), ::testing::Not(::testing::Contains("Attempt to save data no:  2")));
}

// A file delivered again under the same name within the same second gets the same stamp; the
// archived file is kept as it was and the new one goes next to it, its orders stored once.
TEST_F(IngestLiveTest, ArchiveNameClashKeepsBothFiles) {
  const std::string first = Csv({{.order = "1001"}});
  const std::string second = Csv({{.order = "1002", .sku = "SKU-B"}, {.order = "1002"}});
  put("a.csv", first);
  {
    fakes::LogCapture quiet;
    ASSERT_TRUE(engine()->IngestVexoOrder().ok());
  }
  ASSERT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv"));

  put("a.csv", second);  // the clock still reads 10:30:05
  fakes::LogCapture log;
  ASSERT_TRUE(engine()->IngestVexoOrder().ok());
  // The lookup finds note 1 of the first run, so there is no "No records found." line and order
  // 1002 gets note 2.
  EXPECT_THAT(log.lines(), ElementsAre("Processing file : a.csv", "Attempt to save data no:  1",
                                       "Rows affected: 1", "Rows affected: 2"));
  EXPECT_THAT(Names(inbox_), IsEmpty());
  // The counter goes between the stamp and the name. 103005_1_a.csv is listed first because the
  // digit 1 sorts before the letter a.
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_1_a.csv", "2024-03-07_103005_a.csv"));
  EXPECT_EQ(testutil::ReadFile(archive_ + "/2024-03-07_103005_a.csv"), first);
  EXPECT_EQ(testutil::ReadFile(archive_ + "/2024-03-07_103005_1_a.csv"), second);
  EXPECT_EQ(links(), (Rows{{"1001", "VEXO/20230815/1", "SKU-A"},
                           {"1002", "VEXO/20230815/2", "SKU-B"},
                           {"1002", "VEXO/20230815/2", "SKU-A"}}));
  EXPECT_EQ(count("extractor_vexo"), "2");
}

// A file that cannot be read is refused alone: the first file's orders are stored and it is
// archived; the second stays in the inbox, with its refusal in the rejection log.
TEST_F(IngestLiveTest, UnreadableSecondFileIsRefusedAlone) {
  put("a.csv", Csv({{.order = "1001"}}));
  const std::string broken = StrCat(kHeader,
                                    "\n1001,\"TA01\"x,K,ST01,N,14-08-2023 09:15:30,15-08-2023,1,"
                                    "SKU-A,1,1\n");
  put("b.csv", broken);
  fakes::LogCapture log;
  auto v = engine();
  ASSERT_TRUE(v->IngestVexoOrder().ok());
  EXPECT_EQ(v->stats.filesRefused, 1);
  EXPECT_THAT(log.lines(), ::testing::Contains("Error reading CSV: parse error on line 2, column "
                                               "11: extraneous or missing \" in quoted-field"));
  EXPECT_EQ(count("extractor_vexo"), "1");
  EXPECT_EQ(count("extractor_data_vexo"), "1");
  EXPECT_THAT(Names(inbox_), ::testing::Contains("b.csv"));
  EXPECT_EQ(testutil::ReadFile(inbox_ + "/b.csv"), broken);
  EXPECT_EQ(Names(archive_).size(), 1u);
}

// The cache: four reads in their order, and only the headers of the last seven days.
TEST_F(IngestLiveTest, RefreshReadsTheFourListsInOrder) {
  // 2024 is a leap year, so seven days before 7 March is 29 February. The bound is inclusive:
  // order 2, created exactly then, is kept, and order 1, a second older, is not.
  const absl::Time bound = Local(2024, 2, 29, 10, 30, 5);  // seven calendar days before now
  storeHeader(1, "VEXO/20230801/1", bound - absl::Seconds(1));
  storeHeader(2, "VEXO/20230801/2", bound);
  storeHeader(3, "VEXO/20230801/3", clock_.Now());
  storeHeader(4, "VEXO/20230801/4", bound - absl::Hours(48));
  ASSERT_TRUE(db().Exec("INSERT INTO motorist (motorist_code) VALUES ('TA02')"));
  // Drops the statements of the refresh in SetUp, which would otherwise come before the four
  // expected here.
  statements_.clear();
  DataCache cache;
  std::string_view what;
  ASSERT_TRUE(RefreshCache(*mdb_, clock_, &cache, false, &what).ok());
  EXPECT_THAT(statements_,
              ElementsAre("SELECT `id_motorist`,`motorist_code` FROM `motorist`",
                          "SELECT `id_product`,`product_code` FROM `product`",
                          "SELECT `id_store`,`customer_code` FROM `store`",
                          "SELECT `id`,`order_vexo_id` FROM `extractor_vexo` WHERE created_at >= ? "
                          "ORDER BY id"));
  std::vector<std::string> got;
  for (const auto& m : cache.Motorist) got.push_back(StrCat(m.Id_motorist, ":", m.Motorist_code));
  for (const auto& p : cache.Product) got.push_back(StrCat(p.Id_Product, ":", p.Product_Code));
  for (const auto& st : cache.Store) got.push_back(StrCat(st.Id_store, ":", st.Customer_code));
  for (const auto& o : cache.Orders) got.push_back(StrCat(o.Id, ":", o.Order_vexo_id));
  EXPECT_THAT(
      got, ElementsAre("1:TA01", "2:TA02", "1:SKU-A", "2:SKU-B", "1:ST01", "2:ST02", "2:2", "3:3"));
  EXPECT_EQ(cache.latestRefesh, clock_.Now());
  EXPECT_TRUE(cache.latestRefeshMonotonic.has_value());
}

TEST_F(IngestLiveTest, FailedProductsReadKeepsTheRestAsItWas) {
  // Old entries in all four lists show which ones a failed refresh replaces. Products are the
  // second read, so the failure comes after one list has been read and before the last two.
  DataCache cache;
  cache.Motorist = {{9, "OLD-M"}};
  cache.Product = {{9, "OLD-P"}};
  cache.Store = {{9, "OLD-S"}};
  cache.Orders = {{9, 9}};
  ASSERT_TRUE(db().Exec("RENAME TABLE product TO product_gone"));
  std::string_view what;
  Error err = RefreshCache(*mdb_, clock_, &cache, false, &what);
  EXPECT_EQ(what, "Error caching Product:");
  EXPECT_EQ(err.message(),
            StrCat("Error 1146 (42S02): Table '", db().name(), ".product' doesn't exist"));
  // The motorists were already replaced when the products read failed, and nothing puts them back.
  // The other three lists keep their old entries.
  ASSERT_EQ(cache.Motorist.size(), 1u);
  EXPECT_EQ(cache.Motorist[0].Motorist_code, "TA01");
  EXPECT_EQ(cache.Product[0].Product_Code, "OLD-P");
  EXPECT_EQ(cache.Store[0].Customer_code, "OLD-S");
  EXPECT_EQ(cache.Orders[0].Order_vexo_id, 9);
  // The refresh time is set only by a refresh that completes. Were it set here, the mix of new and
  // old lists would pass for fresh until the next one fell due.
  EXPECT_TRUE(IsZeroTime(cache.latestRefesh));
  EXPECT_FALSE(cache.latestRefeshMonotonic.has_value());
  EXPECT_TRUE(RefreshDue(cache, clock_, absl::Hours(1)));  // never completed: the next firing
}

// The bulk mode (headers and lines by LOAD DATA, the headers' keys read back by note number)
// stores exactly what the default mode's INSERTs store: the same headers in the same key order,
// the lines linked to their own, the orders the server refuses left out the same way.
TEST_F(IngestLiveTest, BulkModeStoresWhatTheDefaultModeStores) {
  std::map<bool, Rows> stored;
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "default");
    ASSERT_TRUE(db().Exec("TRUNCATE TABLE extractor_data_vexo; TRUNCATE TABLE extractor_vexo"));
    storeHeader(900, "VEXO/20230815/7", Local(2024, 3, 1, 0, 0, 0));
    database::MariaDbOptions options;
    options.bulk = bulk;
    statements_.clear();
    options.onStatement = [this](std::string_view sql) { statements_.emplace_back(sql); };
    std::unique_ptr<database::MariaDb> mdb;
    ASSERT_TRUE(
        database::Open(db().Dsn("parseTime=true&maxAllowedPacket=65536"), options, &mdb).ok());
    put("a.csv", Csv({{.order = "1001"},
                      {.order = "1002", .storeName = std::string(256, 'n')},
                      {.order = "1003", .kecamatan = std::string(100000, 'k')},
                      {.order = "1004", .sku = "SKU-B"},
                      {.order = "1002", .sku = "SKU-B"},
                      {.order = "1005", .storeName = "it's\ttab\\"}}));
    put("b.csv", Csv({{.order = "1101"}, {.order = "1101", .sku = "SKU-B"}}));
    fakes::LogCapture log;
    ASSERT_TRUE(engine(mdb.get())->IngestVexoOrder().ok());
    EXPECT_THAT(Names(inbox_), ElementsAre("RejectedData_2024-03-07_103005.log"));
    ASSERT_EQ(::unlink((inbox_ + "/RejectedData_2024-03-07_103005.log").c_str()), 0);
    EXPECT_EQ(links(), (Rows{{"1001", "VEXO/20230815/8", "SKU-A"},
                             {"1004", "VEXO/20230815/9", "SKU-B"},
                             {"1005", "VEXO/20230815/10", "SKU-A"},
                             {"1101", "VEXO/20230815/11", "SKU-A"},
                             {"1101", "VEXO/20230815/11", "SKU-B"}}));
    const auto sent = [&](std::string_view start) {
      return std::count_if(statements_.begin(), statements_.end(),
                           [&](const std::string& s) { return s.starts_with(start); });
    };
    // Each pass of a run in the bulk mode loads the headers; the first one's load is taken back
    // for the refused values and its INSERTs tell them apart, the second stores the rest.
    EXPECT_EQ(sent("LOAD DATA LOCAL INFILE 'rows' INTO TABLE `extractor_vexo`"), bulk ? 2 : 0);
    EXPECT_EQ(sent("SELECT `id`,`nomor_nota` FROM `extractor_vexo` WHERE `id` >= LAST_INSERT_ID()"),
              bulk ? 1 : 0);
    EXPECT_EQ(sent("LOAD DATA LOCAL INFILE 'rows' INTO TABLE `extractor_data_vexo`"), bulk ? 1 : 0);
    // Every column but the headers' keys: a pass that is taken back leaves a gap in the
    // key sequence of its own size, so the keys differ between the modes by that much. Each
    // line shows the note of the header it links to instead.
    Rows all = headers();
    for (std::vector<std::string>& h : all) h.erase(h.begin());
    Rows l = db().Query(
        "SELECT l.id, h.nomor_nota, l.product_code, l.qty, l.price, l.price_total, "
        "l.is_processed, l.created_at, l.processed_at FROM extractor_data_vexo l "
        "JOIN extractor_vexo h ON h.id = l.extractor_id ORDER BY l.id");
    all.insert(all.end(), l.begin(), l.end());
    stored[bulk] = all;
  }
  EXPECT_EQ(stored[true], stored[false]);
}

}  // namespace
}  // namespace orderloader::ingest
