// The layer against a real MariaDB server: statements as the server receives them, keys, errors,
// times and diagnostics. Each test gets a fresh database with the system's tables.
#include "database/mariadb.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "base/strings.h"
#include "database/diagnostics.h"
#include "database/records.h"
#include "fakes/diagnostic_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model/extractor_data_vexo.h"
#include "model/extractor_vexo.h"
#include "model/extractor_vexoCache.h"
#include "model/motorist.h"
#include "support/civil_time.h"
#include "support/testdb.h"

namespace orderloader::database {
namespace {

using model::ExtractorDataVexo;
using model::ExtractorVexo;
using model::ExtractorVexoCache;
using model::Motorist;
using testdb::Rows;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using testsupport::Utc;

ExtractorVexo header(std::string file, int64_t order) {
  ExtractorVexo h;
  h.File_name = std::move(file);
  h.Order_vexo_id = order;
  h.Motorist_code = "TA01";
  h.Courier_code = "TA01";
  h.Kecamatan = "Menteng";
  h.Customer_code = "S001";
  h.Customer_name = "Toko Maju";
  h.Order_date = Utc(2024, 3, 6, 14, 30, 15) + absl::Microseconds(123456);
  h.Delivery_date = Utc(2024, 3, 7);
  h.Total_order = 150000;
  h.Status_cancel = "no";
  h.Is_processed = "no";
  h.Created_at = Utc(2024, 3, 6, 15, 0, 0);
  // The table's note numbers are unique; these match no note-number prefix the tests look up.
  h.Nomor_nota = StrCat("note-", h.File_name, "-", order);
  return h;
}

constexpr std::string_view kHeaderInsert =
    "INSERT INTO `extractor_vexo` (`file_name`,`order_vexo_id`,`motorist_code`,`courier_code`,"
    "`kecamatan`,`customer_code`,`customer_name`,`distributor_code`,`order_date`,"
    "`delivery_date`,`nomor_nota`,`total_order`,`status_cancel`,`is_processed`,`created_at`,"
    "`start_executed`,`end_executed`,`reason_cancel`,`updated_at`,`updated_by`) VALUES ";
constexpr std::string_view kHeaderGroup = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The elapsed time differs from run to run; everything else of an entry is fixed.
std::string withoutMillis(const std::string& entry) {
  static const std::regex ms(R"(\[[0-9]+\.[0-9]{3}ms\])");
  return std::regex_replace(entry, ms, "[ms]");
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class LiveMariaDbTest : public testdb::LiveDbTest {
 protected:
  // Opens the layer on this test's database; statements sent while opening are forgotten.
  std::unique_ptr<MariaDb> open(std::string_view options = "parseTime=true",
                                bool disableReturning = false) {
    MariaDbOptions o;
    o.onStatement = [this](std::string_view sql) {
      std::lock_guard<std::mutex> lock(mu_);
      statements_.emplace_back(sql);
    };
    o.disableReturning = disableReturning;
    std::unique_ptr<MariaDb> mdb;
    Error err = Open(db().Dsn(options), o, &mdb);
    EXPECT_TRUE(err.ok()) << err.message();
    clearStatements();
    return mdb;
  }
  std::vector<std::string> statements() {
    std::lock_guard<std::mutex> lock(mu_);
    return statements_;
  }
  void clearStatements() {
    std::lock_guard<std::mutex> lock(mu_);
    statements_.clear();
  }
  std::vector<std::string> inserts() {
    std::vector<std::string> out;
    for (const std::string& s : statements()) {
      if (s.rfind("INSERT", 0) == 0) out.push_back(s);
    }
    return out;
  }

  // The diagnostics printed so far, elapsed times blanked.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const std::string& e : out_.entries()) out.push_back(withoutMillis(e));
    return out;
  }

  fakes::DiagnosticCapture out_;

 private:
  std::mutex mu_;
  std::vector<std::string> statements_;
};

TEST_F(LiveMariaDbTest, StatementsAsTheServerReceivesThem) {
  MariaDbOptions o;
  std::vector<std::string> sent;
  o.onStatement = [&](std::string_view sql) { sent.emplace_back(sql); };
  std::unique_ptr<MariaDb> mdb;
  ASSERT_TRUE(Open(db().Dsn(), o, &mdb).ok());
  EXPECT_THAT(sent, ElementsAre("SELECT VERSION()"));
  EXPECT_THAT(mdb->Version(), HasSubstr("MariaDB"));
  sent.clear();

  std::vector<ExtractorVexoCache> cache;
  EXPECT_TRUE(
      Find(*mdb, &cache, {{"Id", "Order_vexo_id"}, "created_at >= ?", {Utc(2024, 3, 1)}, "id"})
          .ok());
  std::vector<Motorist> motorists;
  EXPECT_TRUE(Find(*mdb, &motorists, {}).ok());
  std::vector<ExtractorVexo> headers = {header("a.csv", 1)};
  headers[0].Nomor_nota = "VEXO/20240307/1";
  int64_t affected = 0;
  EXPECT_TRUE(Insert(*mdb, &headers, &affected).ok());
  ExtractorVexo latest;
  EXPECT_TRUE(
      First(*mdb, &latest, {{}, "nomor_nota  LIKE ?", {"VEXO/20240307/%"}, "nomor_nota desc"})
          .ok());
  std::vector<ExtractorVexo> stored;
  std::vector<Value> names = {std::string("a.csv"), std::string("b.csv")};
  EXPECT_TRUE(Find(*mdb, &stored, {{}, "file_name IN ?", {names}, ""}).ok());
  EXPECT_TRUE(Find(*mdb, &stored, {{}, "file_name IN ?", {std::vector<Value>{}}, ""}).ok());
  EXPECT_TRUE(stored.empty());  // (NULL) matches no row

  EXPECT_THAT(
      sent,
      ElementsAre(
          "SELECT `id`,`order_vexo_id` FROM `extractor_vexo` WHERE created_at >= ? ORDER BY id",
          "SELECT * FROM `motorist`", "START TRANSACTION",
          StrCat(kHeaderInsert, kHeaderGroup, " RETURNING `id`"), "COMMIT",
          "SELECT * FROM `extractor_vexo` WHERE nomor_nota  LIKE ? ORDER BY nomor_nota "
          "desc,`extractor_vexo`.`id` LIMIT 1",
          "SELECT * FROM `extractor_vexo` WHERE file_name IN (?,?)",
          "SELECT * FROM `extractor_vexo` WHERE file_name IN (NULL)"));
  EXPECT_TRUE(out_.entries().empty());
}

TEST_F(LiveMariaDbTest, KeysFromTheServerGoBackInListOrder) {
  // A Galera cluster hands out keys auto_increment_increment apart (its node count), each node
  // from its own offset: the keys of one multi-row INSERT are then not consecutive, and lines
  // linked as if they were would point at other orders' headers.
  struct Case {
    bool disableReturning;
    const char* options;
    std::vector<uint64_t> want;
  };
  const Case kCases[] = {
      {false, "parseTime=true", {41, 42, 43}},
      {true, "parseTime=true", {41, 42, 43}},
      {false, "parseTime=true&auto_increment_increment=3&auto_increment_offset=2", {41, 44, 47}},
      {true, "parseTime=true&auto_increment_increment=3&auto_increment_offset=2", {41, 44, 47}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(StrCat(c.disableReturning ? "last insert id, " : "RETURNING, ", c.options));
    db().Exec("TRUNCATE TABLE extractor_vexo; ALTER TABLE extractor_vexo AUTO_INCREMENT=41");
    std::unique_ptr<MariaDb> mdb = open(c.options, c.disableReturning);
    std::vector<ExtractorVexo> headers = {header("a.csv", 1), header("b.csv", 2),
                                          header("c.csv", 3)};
    int64_t affected = 0;
    Error err = Insert(*mdb, &headers, &affected);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(affected, 3);
    EXPECT_EQ((std::vector<uint64_t>{headers[0].Id, headers[1].Id, headers[2].Id}), c.want);
    Rows want;
    for (size_t i = 0; i < headers.size(); ++i) {
      want.push_back({StrCat(c.want[i]), headers[i].File_name});
    }
    EXPECT_EQ(db().Query("SELECT id, file_name FROM extractor_vexo ORDER BY id"), want);
    ASSERT_EQ(inserts().size(), 1u);
    EXPECT_EQ(inserts()[0].find(" RETURNING `id`") != std::string::npos, !c.disableReturning);
  }
}

TEST_F(LiveMariaDbTest, ReturningTakesEveryKeyFromTheServer) {
  // A record with its own key moves the server's counter on; only returned keys follow that.
  db().Exec("ALTER TABLE extractor_vexo AUTO_INCREMENT=41");
  std::unique_ptr<MariaDb> mdb = open();
  std::vector<ExtractorVexo> headers = {header("a.csv", 1), header("b.csv", 2), header("c.csv", 3)};
  headers[1].Id = 100;
  int64_t affected = 0;
  ASSERT_TRUE(Insert(*mdb, &headers, &affected).ok());
  EXPECT_EQ(headers[0].Id, 41u);
  EXPECT_EQ(headers[1].Id, 100u);
  EXPECT_EQ(headers[2].Id, 101u);
  EXPECT_EQ(db().Query("SELECT id, file_name FROM extractor_vexo ORDER BY id"),
            (Rows{{"41", "a.csv"}, {"100", "b.csv"}, {"101", "c.csv"}}));
}

TEST_F(LiveMariaDbTest, KeysHeldAreSentLastAndDuplicatesStoreNothing) {
  std::unique_ptr<MariaDb> mdb = open();
  std::vector<ExtractorVexo> first = {header("a.csv", 1), header("b.csv", 2)};
  int64_t affected = 0;
  ASSERT_TRUE(Insert(*mdb, &first, &affected).ok());
  ASSERT_EQ(first[1].Id, 2u);

  // Every record holds a key: the key column goes last with those keys.
  std::vector<ExtractorVexo> keyed = {header("c.csv", 3), header("d.csv", 4)};
  keyed[0].Id = 10;
  keyed[1].Id = 11;
  clearStatements();
  ASSERT_TRUE(Insert(*mdb, &keyed, &affected).ok());
  const std::string keyedGroup = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  EXPECT_THAT(inserts(), ElementsAre(StrCat(
                             std::string_view(kHeaderInsert).substr(0, kHeaderInsert.size() - 9),
                             ",`id`) VALUES ", keyedGroup, ",", keyedGroup, " RETURNING `id`")));
  EXPECT_EQ(db().Query("SELECT id FROM extractor_vexo WHERE file_name IN ('c.csv','d.csv')"),
            (Rows{{"10"}, {"11"}}));

  // A list inserted again after its keys were written back: the server refuses the whole
  // statement, nothing of it is stored and no key is written.
  std::vector<ExtractorVexo> again = {header("e.csv", 5), first[1]};
  clearStatements();
  out_.clear();
  const std::source_location here = std::source_location::current();
  Error err = Insert(*mdb, &again, &affected, here);
  EXPECT_EQ(err.message(), "Error 1062 (23000): Duplicate entry '2' for key 'PRIMARY'");
  EXPECT_EQ(affected, 0);
  EXPECT_EQ(again[0].Id, 0u);
  EXPECT_EQ(again[1].Id, 2u);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM extractor_vexo"), "4");
  std::vector<std::string> sent = statements();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "START TRANSACTION");
  EXPECT_THAT(sent[1], HasSubstr(",DEFAULT),(?,"));
  EXPECT_EQ(sent[2], "ROLLBACK");
  ASSERT_EQ(out_.entries().size(), 1u);
  std::string entry = entries()[0];
  EXPECT_THAT(entry, StartsWith(StrCat("\33[31;1m", CallerText(here), " \33[35;1m", err.message(),
                                       "\n\33[0m\33[33m[ms] \33[34;1m[rows:0]\33[0m "
                                       "INSERT INTO `extractor_vexo` (`file_name`,")));
  EXPECT_THAT(
      entry, HasSubstr("VALUES ('e.csv',5,'TA01','TA01','Menteng','S001','Toko Maju','',"
                       "'2024-03-06 14:30:15.123','2024-03-07 00:00:00','note-e.csv-5',150000,'no',"
                       "'no','2024-03-06 15:00:00','0000-00-00 00:00:00',"
                       "'0000-00-00 00:00:00','','0000-00-00 00:00:00','',DEFAULT),"
                       "('b.csv',2,"));
  EXPECT_THAT(entry, testing::EndsWith(",2) RETURNING `id`"));
}

TEST_F(LiveMariaDbTest, EmptyListSendsNoInsert) {
  std::unique_ptr<MariaDb> mdb = open();
  std::vector<ExtractorVexo> none;
  int64_t affected = 7;
  Error err = Insert(*mdb, &none, &affected);
  EXPECT_TRUE(err.Is(kEmptySlice));
  EXPECT_EQ(err.message(), "empty slice found");
  EXPECT_EQ(affected, 0);
  EXPECT_THAT(statements(), ElementsAre("START TRANSACTION", "ROLLBACK"));
  ASSERT_EQ(out_.entries().size(), 1u);
  EXPECT_THAT(out_.entries()[0], HasSubstr("empty slice found"));
}

TEST_F(LiveMariaDbTest, FirstRowReadThatMatchesNothing) {
  std::unique_ptr<MariaDb> mdb = open();
  ExtractorVexo latest;
  latest.Id = 5;
  latest.Nomor_nota = "kept";
  const std::source_location here = std::source_location::current();
  Error err = First(*mdb, &latest,
                    {{}, "nomor_nota  LIKE ?", {"VEXO/20240307/%"}, "nomor_nota desc"}, here);
  EXPECT_TRUE(err.Is(kRecordNotFound));
  EXPECT_EQ(latest.Id, 5u);
  EXPECT_EQ(latest.Nomor_nota, "kept");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0],
            withoutMillis(FailedStatementText(
                CallerText(here), "record not found", 0, 0,
                "SELECT * FROM `extractor_vexo` WHERE nomor_nota  LIKE 'VEXO/20240307/%' ORDER "
                "BY nomor_nota desc,`extractor_vexo`.`id` LIMIT 1")));

  // A list read that matches nothing: an empty list, no error, no diagnostic.
  std::vector<ExtractorVexo> list(2);
  EXPECT_TRUE(Find(*mdb, &list, {{}, "nomor_nota LIKE ?", {"VEXO/%"}, ""}).ok());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(out_.entries().size(), 1u);

  // With rows, the note number that sorts last as text comes first; equal ones by key. Equal
  // notes are stored only in a table made before they were unique (the README's older tables).
  db().Exec(
      "ALTER TABLE extractor_vexo DROP KEY extractor_vexo_nomor_nota, "
      "ADD KEY extractor_vexo_nomor_nota (nomor_nota)");
  std::vector<ExtractorVexo> headers = {header("a.csv", 1), header("b.csv", 2), header("c.csv", 3),
                                        header("d.csv", 4)};
  headers[0].Nomor_nota = "VEXO/20240307/10";
  headers[1].Nomor_nota = "VEXO/20240307/9";
  headers[2].Nomor_nota = "VEXO/20240307/9";
  headers[3].Nomor_nota = "VEXO/20240308/1";
  int64_t affected = 0;
  ASSERT_TRUE(Insert(*mdb, &headers, &affected).ok());
  ASSERT_TRUE(
      First(*mdb, &latest, {{}, "nomor_nota  LIKE ?", {"VEXO/20240307/%"}, "nomor_nota desc"})
          .ok());
  EXPECT_EQ(latest.Nomor_nota, "VEXO/20240307/9");
  EXPECT_EQ(latest.File_name, "b.csv");
}

TEST_F(LiveMariaDbTest, ZeroTimesAndDatesRoundTrip) {
  std::unique_ptr<MariaDb> mdb = open();
  std::vector<ExtractorVexo> headers = {header("a.csv", 1)};
  int64_t affected = 0;
  ASSERT_TRUE(Insert(*mdb, &headers, &affected).ok());
  EXPECT_EQ(db().Query("SELECT order_date, delivery_date, start_executed FROM extractor_vexo"),
            (Rows{{"2024-03-06 14:30:15.123456", "2024-03-07 00:00:00.000000",
                   "0000-00-00 00:00:00.000000"}}));
  ExtractorVexo back;
  ASSERT_TRUE(First(*mdb, &back, {{}, "id = ?", {headers[0].Id}, ""}).ok());
  Row want, got;
  ToRow(headers[0], &want);
  ToRow(back, &got);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(IsZeroTime(back.Updated_at));
}

TEST_F(LiveMariaDbTest, DateColumnsNeedParseTime) {
  std::vector<ExtractorVexo> headers = {header("a.csv", 7)};
  int64_t affected = 0;
  ASSERT_TRUE(Insert(*open(), &headers, &affected).ok());

  std::unique_ptr<MariaDb> plain = open("");
  ExtractorVexo back;
  constexpr std::string_view kScanError =
      "sql: Scan error on column index 9, name \"order_date\": cannot read a date-time column "
      "into a time field without parseTime=true";
  EXPECT_EQ(First(*plain, &back, {}).message(), kScanError);
  std::vector<ExtractorVexo> list(1);
  EXPECT_EQ(Find(*plain, &list, {}).message(), kScanError);
  EXPECT_EQ(list.size(), 1u);  // a failed read leaves the list as it was

  // The cache's record has no time field: every column is read, only its two are kept.
  std::vector<ExtractorVexoCache> cache;
  ASSERT_TRUE(Find(*plain, &cache, {}).ok());
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].Id, headers[0].Id);
  EXPECT_EQ(cache[0].Order_vexo_id, 7);
}

TEST_F(LiveMariaDbTest, TimesTravelInTheConnectionZone) {
  struct Case {
    std::string_view options, stored;
  };
  constexpr Case kCases[] = {
      {"parseTime=true", "2024-03-07 10:00:00.000000"},
      {"parseTime=true&loc=Asia%2FJakarta", "2024-03-07 17:00:00.000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    db().Exec("TRUNCATE TABLE extractor_data_vexo");
    std::unique_ptr<MariaDb> mdb = open(c.options);
    std::vector<ExtractorDataVexo> lines(1);
    lines[0].Product_code = "P1";
    lines[0].Created_at = Utc(2024, 3, 7, 10, 0, 0);
    int64_t affected = 0;
    ASSERT_TRUE(Insert(*mdb, &lines, &affected).ok());
    EXPECT_EQ(db().Query("SELECT created_at, processed_at FROM extractor_data_vexo"),
              (Rows{{std::string(c.stored), "0000-00-00 00:00:00.000000"}}));
    std::vector<ExtractorDataVexo> back;
    ASSERT_TRUE(Find(*mdb, &back, {{}, "created_at >= ?", {Utc(2024, 3, 7, 9, 59, 59)}, ""}).ok());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Created_at, lines[0].Created_at);
    EXPECT_TRUE(IsZeroTime(back[0].Processed_at));
    ASSERT_TRUE(Find(*mdb, &back, {{}, "created_at >= ?", {Utc(2024, 3, 7, 10, 0, 1)}, ""}).ok());
    EXPECT_TRUE(back.empty());
  }
}

std::vector<ExtractorDataVexo> manyLines(size_t n) {
  std::vector<ExtractorDataVexo> lines(n);
  for (size_t i = 0; i < n; ++i) {
    lines[i].Extractor_id = static_cast<int64_t>(i / 5 + 1);
    lines[i].Product_code = StrCat("SKU-", i % 97);
    lines[i].Qty = static_cast<int64_t>(i);
    lines[i].Price = 1000;
    lines[i].Price_total = 1000 * static_cast<int64_t>(i);
    lines[i].Is_processed = "no";
    lines[i].Created_at = Utc(2024, 3, 7, 10, 0, 0);
  }
  return lines;
}

// Each line's key is its position plus one in a fresh table, and the stored row with that id
// is the line itself (qty holds the position).
void expectKeysInOrder(testdb::TestDatabase& db, const std::vector<ExtractorDataVexo>& lines) {
  size_t wrong = 0;
  for (size_t i = 0; i < lines.size(); ++i) wrong += lines[i].Id != i + 1 ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(db.Query("SELECT COUNT(*), SUM(id = qty + 1) FROM extractor_data_vexo"),
            (Rows{{std::to_string(lines.size()), std::to_string(lines.size())}}));
}

TEST_F(LiveMariaDbTest, HundredThousandLinesInOneTransaction) {
  std::unique_ptr<MariaDb> mdb = open();
  std::vector<ExtractorDataVexo> lines = manyLines(100000);  // 800,000 placeholders
  int64_t affected = 0;
  Error err = Insert(*mdb, &lines, &affected);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(affected, 100000);
  expectKeysInOrder(db(), lines);
  // One prepared statement serves every chunk, all inside one transaction.
  std::vector<std::string> sent = statements();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "START TRANSACTION");
  EXPECT_EQ(count(sent[1], "(?,?,?,?,?,?,?,?)"), 1000u);
  EXPECT_EQ(sent[2], "COMMIT");
}

TEST_F(LiveMariaDbTest, SplitsOnlyBeyondThePlaceholderLimit) {
  struct Case {
    size_t lines;
    bool disableReturning;
    std::vector<size_t> groups;  // rows of each prepared INSERT
  };
  const Case kCases[] = {
      {8191, false, {8191}},  // 65,528 placeholders: one statement
      {8192, false, {1000, 192}},
      {8192, true, {1000, 192}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(StrCat(c.lines, c.disableReturning ? " without RETURNING" : ""));
    db().Exec("TRUNCATE TABLE extractor_data_vexo");
    std::unique_ptr<MariaDb> mdb = open("parseTime=true", c.disableReturning);
    std::vector<ExtractorDataVexo> lines = manyLines(c.lines);
    int64_t affected = 0;
    Error err = Insert(*mdb, &lines, &affected);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(affected, static_cast<int64_t>(c.lines));
    expectKeysInOrder(db(), lines);
    std::vector<size_t> groups;
    for (const std::string& s : inserts()) groups.push_back(count(s, "(?,?,?,?,?,?,?,?)"));
    EXPECT_EQ(groups, c.groups);
  }
}

// The statements sent, each INSERT as the word alone.
std::vector<std::string> shortened(const std::vector<std::string>& sent) {
  std::vector<std::string> out;
  for (const std::string& s : sent) out.push_back(s.rfind("INSERT", 0) == 0 ? "INSERT" : s);
  return out;
}

// A batch in several statements whose last one fails: 9,000 lines, the last holding the key of
// a stored row, send the key column (nine placeholders a row), so nine INSERTs of 1,000 rows go
// out and the ninth is refused after eight went through. In a caller's transaction one line is
// inserted before the batch and the caller commits after the failure anyway.
TEST_F(LiveMariaDbTest, SplitInsertFailingLateStoresNothingOfIt) {
  struct Case {
    bool disableReturning;
    bool callersTransaction;
    Rows stored;                    // after the insert, or after the commit
    std::vector<std::string> sent;  // shortened
  };
  const Rows kStoredOnly = {{"1", "stored"}};
  const Rows kWithBefore = {{"1", "stored"}, {"2", "before"}};
  const std::vector<std::string> kOwn = {"START TRANSACTION", "INSERT", "INSERT", "ROLLBACK"};
  const std::vector<std::string> kCallers = {"START TRANSACTION",
                                             "INSERT",
                                             "SAVEPOINT ol_batch",
                                             "INSERT",
                                             "INSERT",
                                             "ROLLBACK TO SAVEPOINT ol_batch",
                                             "COMMIT"};
  const Case kCases[] = {
      {false, false, kStoredOnly, kOwn},
      {true, false, kStoredOnly, kOwn},
      {false, true, kWithBefore, kCallers},
      {true, true, kWithBefore, kCallers},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(StrCat(c.disableReturning ? "last insert id" : "RETURNING",
                        c.callersTransaction ? ", caller's transaction" : ""));
    db().Exec(
        "TRUNCATE TABLE extractor_data_vexo; INSERT INTO extractor_data_vexo VALUES "
        "(1, 0, 'stored', -1, 0, 0, 'no', '2024-03-07', '2024-03-07')");
    std::unique_ptr<MariaDb> mdb = open("parseTime=true", c.disableReturning);
    out_.clear();
    std::vector<ExtractorDataVexo> lines = manyLines(9000);
    lines.back().Id = 1;
    std::vector<ExtractorDataVexo> before = manyLines(1);
    before[0].Product_code = "before";
    std::unique_ptr<Tx> tx;
    int64_t affected = 0;
    if (c.callersTransaction) {
      ASSERT_TRUE(mdb->Begin(&tx).ok());
      ASSERT_TRUE(Insert(*tx, &before, &affected).ok());
      ASSERT_EQ(before[0].Id, 2u);
    }
    affected = 5;
    Error err = tx ? Insert(*tx, &lines, &affected) : Insert(*mdb, &lines, &affected);
    if (tx) {
      Error committed = tx->Commit();
      EXPECT_TRUE(committed.ok()) << committed.message();
    }

    EXPECT_EQ(err.message(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
    EXPECT_EQ(affected, 0);
    size_t written = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) written += lines[i].Id != 0 ? 1 : 0;
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(lines.back().Id, 1u);
    EXPECT_EQ(db().Query("SELECT id, product_code FROM extractor_data_vexo ORDER BY id"), c.stored);
    // The pieces before the ninth did reach the table: they used up the keys after 2.
    EXPECT_GT(std::stoull(db().Scalar(
                  "SELECT auto_increment FROM information_schema.tables WHERE table_schema = "
                  "DATABASE() AND table_name = 'extractor_data_vexo'")),
              8000u);
    EXPECT_EQ(shortened(statements()), c.sent);
    ASSERT_EQ(out_.entries().size(), 1u);
    EXPECT_THAT(out_.entries()[0], HasSubstr(err.message()));
  }
}

// The server's packet limit, made small on a server of the test's own (the shared one serves
// other tests meanwhile): 3,000 lines are far under the placeholder limit and several times
// over the packet limit.
TEST(LiveOwnServerTest, SplitsToFitTheServersPacketLimit) {
  if (std::string why = testdb::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testdb::PrivateServer server(StrCat(OL_BINARY_DIR, "/mdb-packet"));
  ASSERT_TRUE(server.Start());
  testdb::TestDatabase tdb("packet", server.server());
  ASSERT_TRUE(tdb.ok());
  const std::string was = tdb.Scalar("SELECT @@GLOBAL.max_allowed_packet");
  ASSERT_TRUE(tdb.Exec("SET GLOBAL max_allowed_packet = 65536"));  // new connections take it
  struct Restore {
    testdb::TestDatabase& db;
    const std::string& was;
    ~Restore() { db.Exec(StrCat("SET GLOBAL max_allowed_packet = ", was)); }
  } restore{tdb, was};

  for (bool disableReturning : {false, true}) {
    SCOPED_TRACE(disableReturning ? "last insert id" : "RETURNING");
    tdb.Exec("TRUNCATE TABLE extractor_data_vexo");
    MariaDbOptions o;
    std::vector<std::string> sent;
    o.onStatement = [&](std::string_view sql) { sent.emplace_back(sql); };
    o.disableReturning = disableReturning;
    std::unique_ptr<MariaDb> mdb;
    ASSERT_TRUE(Open(tdb.Dsn(), o, &mdb).ok());
    sent.clear();
    // Nobody else works on this server: its count of executes is the layer's.
    auto executes = [&] {
      return std::stoul(tdb.Query("SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'").at(0).at(1));
    };
    const unsigned long executesBefore = executes();
    std::vector<ExtractorDataVexo> lines = manyLines(3000);
    int64_t affected = 0;
    Error err = Insert(*mdb, &lines, &affected);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(affected, 3000);
    expectKeysInOrder(tdb, lines);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), "START TRANSACTION");
    EXPECT_EQ(sent.back(), "COMMIT");
    // Full pieces share one prepared statement; a shorter last one has its own.
    std::vector<size_t> groups;
    for (const std::string& s : sent) {
      if (s.rfind("INSERT", 0) == 0) groups.push_back(count(s, "(?,?,?,?,?,?,?,?)"));
    }
    ASSERT_FALSE(groups.empty());
    ASSERT_LT(groups[0], 3000u);
    EXPECT_EQ(executes() - executesBefore, (3000 + groups[0] - 1) / groups[0]);
  }

  // The limit is real: a layer told of a larger one sends one statement, which the server
  // refuses, and nothing is stored.
  tdb.Exec("TRUNCATE TABLE extractor_data_vexo");
  fakes::DiagnosticCapture out;
  std::unique_ptr<MariaDb> mdb;
  ASSERT_TRUE(Open(tdb.Dsn("parseTime=true&maxAllowedPacket=16777216"), &mdb).ok());
  std::vector<ExtractorDataVexo> lines = manyLines(3000);
  int64_t affected = 0;
  EXPECT_FALSE(Insert(*mdb, &lines, &affected).ok());
  EXPECT_EQ(lines[0].Id, 0u);
  EXPECT_EQ(tdb.Scalar("SELECT COUNT(*) FROM extractor_data_vexo"), "0");
}

TEST_F(LiveMariaDbTest, SlowStatementPrintsOneDiagnostic) {
  db().Exec("INSERT INTO motorist (motorist_code) VALUES ('TA01')");
  std::unique_ptr<MariaDb> mdb = open();
  std::vector<Motorist> list;
  const std::source_location here = std::source_location::current();
  ASSERT_TRUE(Find(*mdb, &list, {{"Motorist_code"}, "SLEEP(?) = 0", {"0.25"}, ""}, here).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(entries(), ElementsAre(withoutMillis(SlowStatementText(
                             CallerText(here), 0, 1,
                             "SELECT `motorist_code` FROM `motorist` WHERE SLEEP('0.25') = 0"))));
}

// A slow insert inside a transaction prints its entry once the transaction is over, not between
// its statements; a failure prints at once, after the slow entries held before it, so the order
// is still the order the statements ran in. The text is what the insert alone would print.
TEST_F(LiveMariaDbTest, SlowInsertInATransactionPrintsAfterItsEnd) {
  db().Exec(
      "CREATE TRIGGER motorist_slowly BEFORE INSERT ON motorist FOR EACH ROW "
      "SET @slept = SLEEP(0.25)");
  std::unique_ptr<MariaDb> mdb = open();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "failure, then rollback");
    fakes::DiagnosticCapture cap;
    auto entries = [&] {
      std::vector<std::string> out;
      for (const std::string& e : cap.entries()) out.push_back(withoutMillis(e));
      return out;
    };
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    std::vector<Motorist> list = {{0, commit ? "TA01" : "TA02"}};
    int64_t affected = 0;
    const std::source_location here = std::source_location::current();
    ASSERT_TRUE(Insert(*tx, &list, &affected, here).ok());
    EXPECT_THAT(entries(), IsEmpty());
    const std::string expected = withoutMillis(
        SlowStatementText(CallerText(here), 0, 1,
                          StrCat("INSERT INTO `motorist` (`motorist_code`) VALUES ('",
                                 list[0].Motorist_code, "') RETURNING `id_motorist`")));
    if (commit) {
      ASSERT_TRUE(tx->Commit().ok());
      EXPECT_THAT(entries(), ElementsAre(expected));
      EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM motorist"), "1");
    } else {
      Error err = tx->Exec("UPDATE no_such_table SET a = 1", {}, &affected);
      ASSERT_FALSE(err.ok());
      ASSERT_EQ(entries().size(), 2u);
      EXPECT_EQ(entries()[0], expected);
      EXPECT_THAT(entries()[1], HasSubstr(std::string(err.message())));
      ASSERT_TRUE(tx->Rollback().ok());
      EXPECT_EQ(entries().size(), 2u);
    }
  }
}

TEST_F(LiveMariaDbTest, ServerErrorsCarryNumberAndState) {
  std::unique_ptr<MariaDb> mdb = open();
  std::vector<Motorist> list;
  const std::source_location here = std::source_location::current();
  Error err = Find(*mdb, &list, {{}, "no_such_column = ?", {"it's"}, ""}, here);
  EXPECT_EQ(err.message(), "Error 1054 (42S22): Unknown column 'no_such_column' in 'WHERE'");
  EXPECT_THAT(entries(), ElementsAre(withoutMillis(FailedStatementText(
                             CallerText(here), err.message(), 0, 0,
                             "SELECT * FROM `motorist` WHERE no_such_column = 'it\\'s'"))));
}

TEST_F(LiveMariaDbTest, TransactionHeldByTheCaller) {
  std::unique_ptr<MariaDb> mdb = open();
  std::vector<ExtractorVexo> headers = {header("a.csv", 1), header("b.csv", 2)};
  std::vector<ExtractorDataVexo> lines = manyLines(3);
  int64_t affected = 0;
  {
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    ASSERT_TRUE(Insert(*tx, &headers, &affected).ok());
    EXPECT_EQ(headers[1].Id, 2u);  // keys come as soon as the statement is through
    for (auto& l : lines) l.Extractor_id = static_cast<int64_t>(headers[0].Id);
    ASSERT_TRUE(Insert(*tx, &lines, &affected).ok());
    EXPECT_EQ(affected, 3);
    EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM extractor_vexo"), "0");  // not yet visible
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_EQ(tx->Rollback().message(),
              "sql: transaction has already been committed or rolled back");
  }
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM extractor_data_vexo WHERE extractor_id = 1"), "3");
  EXPECT_THAT(statements(),
              ElementsAre("START TRANSACTION", StartsWith("INSERT INTO `extractor_vexo`"),
                          StartsWith("INSERT INTO `extractor_data_vexo`"), "COMMIT"));

  // Rolled back, and dropped without an end: nothing stored, though keys were written (the
  // caller clears them).
  std::vector<ExtractorVexo> more = {header("c.csv", 3)};
  {
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    ASSERT_TRUE(Insert(*tx, &more, &affected).ok());
    EXPECT_EQ(more[0].Id, 3u);
    ASSERT_TRUE(tx->Rollback().ok());
  }
  clearStatements();
  {
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    more[0].Id = 0;
    ASSERT_TRUE(Insert(*tx, &more, &affected).ok());
  }
  EXPECT_THAT(statements(), ElementsAre("START TRANSACTION", StartsWith("INSERT"), "ROLLBACK"));
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM extractor_vexo"), "2");
  EXPECT_TRUE(out_.entries().empty());
}

// A statement of the caller's inside its transaction, as the lease check that ends a save:
// what it changed is counted (a row left as it was is not), and it is undone with the rest.
TEST_F(LiveMariaDbTest, StatementInsideTheTransactionCountsChangedRows) {
  db().Exec("INSERT INTO motorist (motorist_code) VALUES ('TA01'), ('TA02')");
  std::unique_ptr<MariaDb> mdb = open();
  struct Case {
    const char* name;
    const char* sql;
    std::vector<Arg> args;
    int64_t want;
  };
  const Case kCases[] = {
      {"one row changed",
       "UPDATE motorist SET motorist_code = ? WHERE motorist_code = ?",
       {"TB01", "TA01"},
       1},
      {"a row matched but left as it was",
       "UPDATE motorist SET motorist_code = ? WHERE motorist_code = ?",
       {"TA02", "TA02"},
       0},
      {"no row matched",
       "UPDATE motorist SET motorist_code = 'x' WHERE id_motorist = ?",
       {int64_t{99}},
       0},
      {"a list of arguments",
       "UPDATE motorist SET motorist_code = CONCAT(motorist_code, ?) "
       "WHERE motorist_code IN ?",
       {"!", std::vector<Value>{"TA01", "TA02"}},
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    int64_t affected = -1;
    Error err = tx->Exec(c.sql, c.args, &affected);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(affected, c.want);
    ASSERT_TRUE(tx->Rollback().ok());
  }
  EXPECT_EQ(db().Query("SELECT motorist_code FROM motorist ORDER BY id_motorist"),
            (Rows{{"TA01"}, {"TA02"}}));

  std::unique_ptr<Tx> tx;
  ASSERT_TRUE(mdb->Begin(&tx).ok());
  int64_t affected = -1;
  Error err = tx->Exec("UPDATE no_such_table SET a = ?", {int64_t{1}}, &affected);
  EXPECT_EQ(err.message(),
            StrCat("Error 1146 (42S02): Table '", db().name(), ".no_such_table' doesn't exist"));
  EXPECT_EQ(affected, 0);
  ASSERT_TRUE(tx->Exec("UPDATE motorist SET motorist_code = ? WHERE id_motorist = ?",
                       {"TC01", int64_t{1}}, &affected)
                  .ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(tx->Exec("UPDATE motorist SET motorist_code = ?", {"late"}, &affected).message(),
            "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(db().Scalar("SELECT motorist_code FROM motorist WHERE id_motorist = 1"), "TC01");
}

TEST_F(LiveMariaDbTest, ConnectionSettingsAndText) {
  db().Exec("INSERT INTO motorist (motorist_code) VALUES ('Café ☕ \\'quoted\\'')");
  std::unique_ptr<MariaDb> mdb =
      open("parseTime=true&sql_mode=%27ANSI_QUOTES%27&wait_timeout=1000&time_zone=%2B07%3A00");
  // A description of our own reads what the connection was set up with.
  TableDesc settings{"motorist",
                     {{"c", "c", ValueType::kText},
                      {"m", "m", ValueType::kText},
                      {"w", "w", ValueType::kInt64},
                      {"z", "z", ValueType::kText},
                      {"motorist_code", "Motorist_code", ValueType::kText}},
                     -1};
  std::vector<Row> rows;
  int64_t n = 0;
  Query q{{"@@collation_connection AS c", "@@sql_mode AS m", "@@wait_timeout AS w",
           "@@time_zone AS z", "Motorist_code"}};
  Error err = mdb->Find(settings, q, &rows, &n);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(rows.size(), 1u);
  // The string's sql_mode, with the strict modes every session of the service has.
  EXPECT_EQ(rows[0], (Row{std::string("utf8mb4_general_ci"),
                          std::string("ANSI_QUOTES,STRICT_TRANS_TABLES,STRICT_ALL_TABLES"),
                          int64_t{1000}, std::string("+07:00"), std::string("Café ☕ 'quoted'")}));
  // The same text goes back as a bound value and matches.
  std::vector<Motorist> list;
  ASSERT_TRUE(Find(*mdb, &list, {{}, "motorist_code = ?", {"Café ☕ 'quoted'"}, ""}).ok());
  EXPECT_EQ(list.size(), 1u);
}

// A session variable's value in a multi-byte character set whose characters can end in 0x5c (a
// backslash): quoting by hand would double that byte, which gives a character and an escaped
// quote, and the literal would end where the value says (here to set wait_timeout). The value
// must arrive whole, as the text of the one variable; one that is no text of the character set
// is refused, naming the option.
TEST_F(LiveMariaDbTest, SessionValuesCannotLeaveTheirLiteral) {
  auto percent = [](std::string_view raw) {
    std::string out;
    for (unsigned char c : raw) out += absl::StrFormat("%%%02X", c);
    return out;
  };
  struct Case {
    std::string_view what;
    std::string options;  // before the crafted value
    std::string value;
    std::string refusal;  // empty: the value is sent
  };
  const std::string kTail = "\\',wait_timeout=7#";
  const Case kCases[] = {
      {"gbk", "charset=gbk", "\xbf" + kTail, ""},
      {"big5", "charset=big5", "\xa5" + kTail, ""},
      {"sjis", "charset=sjis", "\x83" + kTail, ""},
      {"gbk, quotes doubled", "charset=gbk&sql_mode=NO_BACKSLASH_ESCAPES", "\xbf" + kTail, ""},
      {"utf8mb4", "", "caf\xc3\xa9" + kTail, ""},
      {"gbk, a lead byte before the quote", "charset=gbk", "ab\xbf'", "gbk"},
      {"utf8mb4, a cut sequence", "", "caf\xc3'", "utf8mb4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string options = StrCat("parseTime=true&", c.options, c.options.empty() ? "" : "&",
                                       "default_master_connection=", percent(c.value));
    std::unique_ptr<MariaDb> mdb;
    Error err = Open(db().Dsn(options), MariaDbOptions{}, &mdb);
    if (!c.refusal.empty()) {
      EXPECT_EQ(err.message(),
                StrCat("invalid DSN: the value of option \"default_master_connection\" cannot be "
                       "sent on this connection: it holds bytes that are no character of ",
                       c.refusal));
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    TableDesc settings{
        "motorist", {{"d", "d", ValueType::kText}, {"w", "w", ValueType::kInt64}}, -1};
    std::vector<Row> rows;
    int64_t n = 0;
    // The variable keeps the bytes it was given but declares them UTF-8, so it is read in hex.
    Query q{{"HEX(@@default_master_connection) AS d", "@@session.wait_timeout AS w"}};
    db().Exec("INSERT INTO motorist (motorist_code) VALUES ('TA01')");
    ASSERT_TRUE(mdb->Find(settings, q, &rows, &n).ok());
    db().Exec("DELETE FROM motorist");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0],
              Value(absl::AsciiStrToUpper(absl::BytesToHexString(c.value))));  // the bytes as sent
    EXPECT_NE(rows[0][1], Value(int64_t{7}));
  }
}

TEST_F(LiveMariaDbTest, KilledConnectionsAreReplaced) {
  db().Exec("INSERT INTO motorist (motorist_code) VALUES ('TA01')");
  std::unique_ptr<MariaDb> mdb = open();
  TableDesc conn{"motorist", {{"c", "c", ValueType::kUint64}}, -1};
  auto connectionId = [&](Error* err) {
    std::vector<Row> rows;
    int64_t n = 0;
    *err = mdb->Find(conn, {{"CONNECTION_ID() AS c"}}, &rows, &n);
    return rows.empty() ? 0 : std::get<uint64_t>(rows[0][0]);
  };
  auto waitGone = [&](uint64_t id) {
    for (int i = 0; i < 500; ++i) {
      if (db().Scalar(StrCat("SELECT COUNT(*) FROM information_schema.processlist WHERE id = ",
                             id)) == "0") {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "connection " << id << " still there";
  };
  Error err;
  uint64_t first = connectionId(&err);
  ASSERT_TRUE(err.ok()) << err.message();

  // Killed while idle in the pool: the next operation gets a fresh connection and works.
  db().Exec(StrCat("KILL ", first));
  waitGone(first);
  uint64_t second = connectionId(&err);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_NE(second, first);

  // Killed under a running statement: that statement fails, the next one works.
  Error slow;
  std::thread t([&] {
    std::vector<Motorist> list;
    slow = Find(*mdb, &list, {{}, "SLEEP(?) = 0", {"30"}, ""});
  });
  std::string victim;
  for (int i = 0; i < 500 && victim.empty(); ++i) {
    victim = db().Scalar(StrCat("SELECT id FROM information_schema.processlist WHERE db = '",
                                db().name(),
                                "' AND info LIKE 'SELECT%SLEEP%' AND id <> CONNECTION_ID()"));
    if (victim.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(victim.empty());
  db().Exec(StrCat("KILL ", victim));
  t.join();
  // Which of the two arrives depends on whether the server's farewell beats the closing.
  EXPECT_THAT(std::string(slow.message()),
              testing::AnyOf("Error 1927 (70100): Connection was killed",
                             "Error 2013 (HY000): Lost connection to server during query"));
  EXPECT_TRUE(mdb->Ping().ok());
  connectionId(&err);
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(LiveMariaDbTest, PingAndStatementsFromTwoThreads) {
  std::unique_ptr<MariaDb> mdb = open();
  std::atomic<int> failures{0};
  std::thread body([&] {
    for (int i = 0; i < 100; ++i) {
      std::vector<Motorist> one(1);
      one[0].Motorist_code = StrCat("TA", i);
      int64_t affected = 0;
      if (!Insert(*mdb, &one, &affected).ok()) ++failures;
      std::vector<Motorist> all;
      if (!Find(*mdb, &all, {}).ok() || all.size() != static_cast<size_t>(i + 1)) ++failures;
    }
  });
  std::thread pinger([&] {
    for (int i = 0; i < 300; ++i) {
      if (!mdb->Ping().ok()) ++failures;
    }
  });
  body.join();
  pinger.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM motorist"), "100");
}

// Rows of a table of the test's own, handed out as they are and keyed in place.
class ProbeRows final : public RowSource {
 public:
  explicit ProbeRows(std::vector<Row>* rows) : rows_(rows) {}
  size_t size() const override { return rows_->size(); }
  void Get(size_t i, Row* row) const override { *row = (*rows_)[i]; }
  void SetKey(size_t i, uint64_t key) override { (*rows_)[i][0] = key; }

 private:
  std::vector<Row>* rows_;
};

// Narrow columns, so that each kind of bad value has a column to be refused by. The date goes
// as text, which lets a day the calendar lacks reach the server.
constexpr std::string_view kProbeTable =
    "CREATE TABLE probe (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "name VARCHAR(8) NOT NULL, small INT NOT NULL, day DATE NOT NULL, big LONGTEXT NOT NULL) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";

const TableDesc& probeTable() {
  static const TableDesc desc{"probe",
                              {{"id", "Id", ValueType::kUint64},
                               {"name", "Name", ValueType::kText},
                               {"small", "Small", ValueType::kInt64},
                               {"day", "Day", ValueType::kText},
                               {"big", "Big", ValueType::kText}},
                              0};
  return desc;
}

Row probeRow(std::string name, int64_t small = 1, std::string day = "2023-02-28",
             std::string big = std::string(300, 'x')) {
  return Row{uint64_t{0}, std::move(name), small, std::move(day), std::move(big)};
}

// The rows whose data the server refuses are found and left out, each with the server's own
// message (or, for a row over the packet limit, why it was never sent); the others are stored in
// the caller's transaction, in order, with their keys, at a cost of a few statements per bad
// row, and the diagnostics show the whole batch and each refused row, no more.
TEST_F(LiveMariaDbTest, InsertSeparatingLeavesOutTheRowsTheServerRefuses) {
  struct Case {
    std::string_view name;
    std::string_view options;
    bool disableReturning;
  };
  const Case kCases[] = {
      {"one statement, RETURNING", "maxAllowedPacket=1048576", false},
      {"one statement, last insert id", "maxAllowedPacket=1048576", true},
      {"in chunks under a savepoint", "maxAllowedPacket=8192", false},
  };
  ASSERT_TRUE(db().Exec(kProbeTable));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().Exec("TRUNCATE TABLE probe"));
    std::unique_ptr<MariaDb> mdb = open(StrCat("parseTime=true&", c.options), c.disableReturning);
    out_.clear();
    std::vector<Row> rows;
    std::vector<std::string> goodNames;
    for (int i = 0; i < 24; ++i) {
      std::string name = StrCat("r", i);
      switch (i) {
        case 3:
          rows.push_back(probeRow("Caf\xE9"));  // Latin-1, not UTF-8
          break;
        case 7:
          rows.push_back(probeRow("much too long"));
          break;
        case 11:
          rows.push_back(probeRow(name, 1, "2023-02-30"));
          break;
        case 15:
          rows.push_back(probeRow(name, int64_t{1000000000000}));
          break;
        case 19:
          rows.push_back(probeRow(name, 1, "2023-02-28", std::string(2u << 20, 'b')));
          break;
        default:
          rows.push_back(probeRow(name, i));
          goodNames.push_back(name);
      }
    }
    ProbeRows source(&rows);
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    int64_t affected = 0;
    std::vector<RefusedRow> refused;
    Error err = tx->InsertSeparating(probeTable(), &source, &affected, &refused);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(tx->Commit().ok());

    std::vector<size_t> refusedRows;
    for (const RefusedRow& r : refused) refusedRows.push_back(r.row);
    ASSERT_THAT(refusedRows, ElementsAre(3, 7, 11, 15, 19));
    EXPECT_THAT(refused[0].error, StartsWith("Error 1366 (22007): Incorrect string value: "
                                             "'\\xE9' for column `"));
    EXPECT_EQ(refused[1].error, "Error 1406 (22001): Data too long for column 'name' at row 1");
    EXPECT_THAT(refused[2].error,
                StartsWith("Error 1292 (22007): Incorrect date value: '2023-02-30' for column `"));
    EXPECT_EQ(refused[3].error,
              "Error 1264 (22003): Out of range value for column 'small' at row 1");
    EXPECT_THAT(refused[4].error,
                ::testing::MatchesRegex("row of about [0-9]+ bytes is over the server's packet "
                                        "limit of [0-9]+ bytes \\(max_allowed_packet\\)"));
    EXPECT_EQ(affected, 19);

    Rows want;
    std::vector<std::string> wantKeys;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (std::find(refusedRows.begin(), refusedRows.end(), i) != refusedRows.end()) {
        EXPECT_EQ(rows[i][0], Value(uint64_t{0})) << i;  // a refused row gets no key
        continue;
      }
      want.push_back({StrCat(std::get<uint64_t>(rows[i][0])), StrCat("r", i)});
    }
    EXPECT_EQ(db().Query("SELECT id, name FROM probe ORDER BY id"), want);
    // Four rows refused by the server among 23 sent: about 2 * 4 * log2(23) halves at most.
    EXPECT_LE(inserts().size(), 1u + 2 * 4 * 5) << inserts().size();
    const std::vector<std::string> printed = entries();
    EXPECT_EQ(printed.size(), 5u);  // the whole batch, then each refused row
    for (const std::string& e : printed) EXPECT_LT(e.size(), 8000u);
  }
}

// An outage or missing rights are not the data's: the failure comes back as it is, after one
// statement, and nothing is taken as refused.
TEST_F(LiveMariaDbTest, InsertSeparatingDoesNotHalveForMissingRights) {
  ASSERT_TRUE(db().Exec(kProbeTable));
  const std::string user = StrCat("ol_sep_", static_cast<int64_t>(::getpid()));
  ASSERT_TRUE(
      db().Exec(StrCat("DROP USER IF EXISTS '", user, "'@'%';", "CREATE USER '", user, "'@'%';",
                       "GRANT SELECT ON `", db().name(), "`.* TO '", user, "'@'%'")));
  struct DropUser {
    testdb::TestDatabase& db;
    std::string user;
    ~DropUser() { db.Exec(StrCat("DROP USER IF EXISTS '", user, "'@'%'")); }
  } dropUser{db(), user};
  std::string dsn = db().Dsn();
  dsn.replace(0, 4, user);
  std::unique_ptr<MariaDb> mdb;
  ASSERT_TRUE(Open(dsn, &mdb).ok());
  std::vector<Row> rows = {probeRow("a"), probeRow("much too long"), probeRow("b")};
  ProbeRows source(&rows);
  std::unique_ptr<Tx> tx;
  ASSERT_TRUE(mdb->Begin(&tx).ok());
  int64_t affected = 0;
  std::vector<RefusedRow> refused;
  Error err = tx->InsertSeparating(probeTable(), &source, &affected, &refused);
  EXPECT_THAT(std::string(err.message()), StartsWith("Error 1142 (42000): INSERT command denied"));
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(out_.entries().size(), 1u);
}

// A row over the server's own packet limit is refused before it is sent, so the connection and
// the transaction live on and the other rows are stored. Where the connection string claims a
// larger limit than the server's, the row does reach the server, which refuses it and hangs up:
// nothing can be separated in a transaction that is gone, so the failure comes back as it is
// (and the save is retried as after an outage), naming the limit for the operator to fix.
TEST_F(LiveMariaDbTest, RowOverTheServersPacketLimit) {
  ASSERT_TRUE(db().Exec(kProbeTable));
  const uint64_t limit = std::stoull(db().Scalar("SELECT @@max_allowed_packet"));
  if (limit > (64u << 20)) GTEST_SKIP() << "max_allowed_packet is " << limit;
  for (const bool claimLarger : {false, true}) {
    SCOPED_TRACE(claimLarger ? "the connection string claims more" : "the server's limit");
    ASSERT_TRUE(db().Exec("TRUNCATE TABLE probe"));
    std::unique_ptr<MariaDb> mdb = open(
        claimLarger ? StrCat("parseTime=true&maxAllowedPacket=", 4 * limit) : "parseTime=true");
    std::vector<Row> rows = {
        probeRow("a"), probeRow("big", 1, "2023-02-28", std::string(limit, 'b')), probeRow("c")};
    ProbeRows source(&rows);
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    int64_t affected = 0;
    std::vector<RefusedRow> refused;
    Error err = tx->InsertSeparating(probeTable(), &source, &affected, &refused);
    if (!claimLarger) {
      ASSERT_TRUE(err.ok()) << err.message();
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].row, 1u);
      EXPECT_THAT(refused[0].error,
                  ::testing::MatchesRegex(StrCat("row of about [0-9]+ bytes is over the server's "
                                                 "packet limit of ",
                                                 limit, " bytes \\(max_allowed_packet\\)")));
      ASSERT_TRUE(tx->Commit().ok());
      EXPECT_EQ(db().Query("SELECT name FROM probe ORDER BY id"), (Rows{{"a"}, {"c"}}));
    } else {
      // Mostly the server's answer; under load the hang-up may reach the client first.
      EXPECT_THAT(std::string(err.message()),
                  ::testing::MatchesRegex("Error (1153 \\(08S01\\): Got a packet bigger than "
                                          "'max_allowed_packet' bytes|2006 .*|2013 .*)"));
      EXPECT_TRUE(refused.empty());
      EXPECT_EQ(tx->Commit().message(), err.message());
      EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM probe"), "0");
    }
  }
}

// No server is needed: opening against a port nobody listens on.
TEST(LiveOpenTest, FailsWhenNobodyListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // the port is free again, and nobody listens on it
  int port = ntohs(addr.sin_port);

  fakes::DiagnosticCapture out;
  std::unique_ptr<MariaDb> mdb;
  const std::source_location here = std::source_location::current();
  Error err =
      Open(StrCat("orders:s3cret@tcp(127.0.0.1:", port, ")/orders?parseTime=true"), &mdb, here);
  // The number in parentheses is the client's errno, which depends on how it connects.
  EXPECT_THAT(std::string(err.message()),
              StartsWith("Error 2002 (HY000): Can't connect to server on '127.0.0.1' ("));
  ASSERT_NE(mdb, nullptr);
  EXPECT_THAT(out.entries(), ElementsAre(OpenFailureText(CallerText(here), err.message())));
  EXPECT_EQ(mdb->Ping().message(), err.message());
  for (const std::string& e : out.entries()) EXPECT_EQ(e.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace orderloader::database
