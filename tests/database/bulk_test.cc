// The bulk mode against a real MariaDB server: headers and lines by LOAD DATA LOCAL INFILE store
// exactly what the INSERTs store, hostile texts included, and the headers get the keys the
// INSERTs would have given them, read back by note number; a value the server does not take as
// sent and a server that refuses local infile both end on the INSERT path, where a refused header
// is told apart from the others. Also the binary time binding of the INSERTs, whose values must
// round-trip exactly.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "base/strings.h"
#include "database/mariadb.h"
#include "database/records.h"
#include "fakes/diagnostic_capture.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model/extractor_data_vexo.h"
#include "model/extractor_vexo.h"
#include "support/civil_time.h"
#include "support/testdb.h"

namespace orderloader::database {
namespace {

using model::ExtractorDataVexo;
using model::ExtractorVexo;
using testdb::Rows;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using testsupport::Utc;

// Lines as the engine hands them over: the caller keeps no key, so the bulk mode may take them.
class UnkeptLines final : public RowSource {
 public:
  explicit UnkeptLines(std::vector<ExtractorDataVexo>* lines) : rows_(lines) {}
  size_t size() const override { return rows_.size(); }
  void Get(size_t i, Row* row) const override { rows_.Get(i, row); }
  void SetKey(size_t, uint64_t) override {}
  bool KeysWanted() const override { return false; }

 private:
  RecordRows<ExtractorDataVexo> rows_;
};

// Texts that would end a field or a row early, start an escape, or read as NULL.
const std::vector<std::string>& hostileTexts() {
  static const std::vector<std::string> texts = {
      "plain",
      "",
      "tab\there",
      "line\nfeed",
      "cr\r\nlf",
      "back\\slash",
      "\\",
      "\\N",
      "NULL",
      "trailing\\",
      "it's \"q\"",
      "Café ☕",
      "\t\n\\",
      ",;|",
      "\\t\\n",
      "  pad  ",
      std::string("nul\0byte", 8),
  };
  return texts;
}

ExtractorVexo header(int64_t order) {
  ExtractorVexo h;
  h.File_name = StrCat("orders_", order, ".csv");
  h.Order_vexo_id = order;
  h.Motorist_code = "TA01";
  h.Customer_name = hostileTexts()[order % hostileTexts().size()];
  h.Order_date = Utc(2024, 3, 6, 14, 30, 15) + absl::Nanoseconds(123456789);
  h.Delivery_date = Utc(2024, 3, 7);
  h.Nomor_nota = StrCat("VEXO/20240307/", order);  // the note number is unique
  h.Total_order = order * 1000;
  h.Created_at = Utc(2024, 3, 6, 15);
  return h;
}

std::vector<ExtractorDataVexo> linesFor(const std::vector<ExtractorVexo>& headers) {
  std::vector<ExtractorDataVexo> lines;
  for (const ExtractorVexo& h : headers) {
    for (size_t k = 0; k < hostileTexts().size(); ++k) {
      ExtractorDataVexo l;
      l.Extractor_id = static_cast<int64_t>(h.Id);  // linked to its own header
      l.Product_code = hostileTexts()[k];
      l.Qty = static_cast<int64_t>(k) - 3;
      l.Price = 1500;
      l.Price_total = l.Qty * 1500;
      l.Is_processed = hostileTexts()[(k + 3) % hostileTexts().size()];
      l.Created_at = Utc(1969, 12, 31, 23, 59, 59) + absl::Microseconds(k);
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

class LiveBulkTest : public testdb::LiveDbTest {
 protected:
  std::unique_ptr<MariaDb> open(bool bulk, const std::string& dsn) {
    MariaDbOptions o;
    o.bulk = bulk;
    o.onStatement = [this](std::string_view sql) {
      std::lock_guard<std::mutex> lock(mu_);
      statements_.emplace_back(sql);
    };
    std::unique_ptr<MariaDb> mdb;
    Error err = Open(dsn, o, &mdb);
    EXPECT_TRUE(err.ok()) << err.message();
    std::lock_guard<std::mutex> lock(mu_);
    statements_.clear();
    return mdb;
  }
  std::vector<std::string> statements() {
    std::lock_guard<std::mutex> lock(mu_);
    return statements_;
  }
  // Headers, then their lines, in one transaction, as a save attempt stores them.
  Error save(MariaDb& mdb, std::vector<ExtractorVexo>* headers,
             std::vector<ExtractorDataVexo>* lines) {
    std::unique_ptr<Tx> tx;
    if (Error err = mdb.Begin(&tx); !err.ok()) return err;
    int64_t affected = 0;
    if (Error err = Insert(*tx, headers, &affected); !err.ok()) return err;
    *lines = linesFor(*headers);
    UnkeptLines rows(lines);
    if (Error err = tx->Insert(Describe<ExtractorDataVexo>(), &rows, &affected); !err.ok()) {
      return err;
    }
    if (affected != static_cast<int64_t>(lines->size())) return Error("lines missing");
    return tx->Commit();
  }
  // Both tables as stored, ids and links included.
  Rows stored(testdb::TestDatabase& db) {
    Rows all = db.Query("SELECT * FROM extractor_vexo ORDER BY id");
    Rows lines = db.Query("SELECT * FROM extractor_data_vexo ORDER BY id");
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> statements_;
};

TEST_F(LiveBulkTest, StoresWhatTheInsertsStore) {
  std::vector<ExtractorVexo> headers;
  for (int64_t order = 1; order <= 40; ++order) headers.push_back(header(order));
  std::vector<ExtractorDataVexo> lines;

  testdb::TestDatabase viaInserts("bulk_reference");
  ASSERT_TRUE(viaInserts.ok());
  std::vector<ExtractorVexo> insertHeaders = headers;
  Error err = save(*open(false, viaInserts.Dsn()), &insertHeaders, &lines);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(statements(),
              ElementsAre("START TRANSACTION", StartsWith("INSERT INTO `extractor_vexo`"),
                          StartsWith("INSERT INTO `extractor_data_vexo`"), "COMMIT"))
      << "the reference stores by INSERT";

  fakes::LogCapture log;
  std::vector<ExtractorVexo> bulkHeaders = headers;
  err = save(*open(true, db().Dsn()), &bulkHeaders, &lines);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(
      statements(),
      ElementsAre("START TRANSACTION", "SAVEPOINT ol_batch",
                  StartsWith("LOAD DATA LOCAL INFILE 'rows' INTO TABLE `extractor_vexo`"),
                  "SELECT `id`,`nomor_nota` FROM `extractor_vexo` WHERE `id` >= LAST_INSERT_ID() "
                  "ORDER BY `id`",
                  "SAVEPOINT ol_batch",
                  StartsWith("LOAD DATA LOCAL INFILE 'rows' INTO TABLE "
                             "`extractor_data_vexo`"),
                  "COMMIT"));
  EXPECT_THAT(log.lines(), IsEmpty());
  // The headers' keys are the server's, read back and paired by note number, the same as the
  // INSERTs got, and every line links to its own.
  for (size_t i = 0; i < headers.size(); ++i) EXPECT_EQ(bulkHeaders[i].Id, insertHeaders[i].Id);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM extractor_data_vexo l JOIN extractor_vexo h ON "
                        "h.id = l.extractor_id AND l.created_at >= '1969-12-31'"),
            std::to_string(lines.size()));
  EXPECT_EQ(stored(db()), stored(viaInserts));
  // Hostile texts came back byte for byte.
  EXPECT_EQ(db().Query("SELECT product_code FROM extractor_data_vexo WHERE id <= 17 ORDER BY id"),
            [] {
              Rows want;
              for (const std::string& t : hostileTexts()) want.push_back({t});
              return want;
            }());
}

// A value the server does not take as sent (too long for its column): the bulk load is taken
// back and the INSERTs say why, with their own error, so the caller's handling of bad values
// works on the INSERT path; the transaction goes on.
TEST_F(LiveBulkTest, ARejectedValueGoesByTheInserts) {
  std::unique_ptr<MariaDb> mdb = open(true, db().Dsn());
  fakes::DiagnosticCapture out;
  fakes::LogCapture log;
  std::vector<ExtractorVexo> headers = {header(1)};
  std::unique_ptr<Tx> tx;
  ASSERT_TRUE(mdb->Begin(&tx).ok());
  int64_t affected = 0;
  ASSERT_TRUE(Insert(*tx, &headers, &affected).ok());
  std::vector<ExtractorDataVexo> lines = linesFor(headers);
  lines[5].Product_code = std::string(300, 'x');
  UnkeptLines rows(&lines);
  Error err = tx->Insert(Describe<ExtractorDataVexo>(), &rows, &affected);
  EXPECT_EQ(err.message(), "Error 1406 (22001): Data too long for column 'product_code' at row 6");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(
      log.lines()[0],
      StartsWith("Bulk load of extractor_data_vexo not taken as sent, storing by INSERT: "));
  EXPECT_THAT(statements(),
              ElementsAre("START TRANSACTION", "SAVEPOINT ol_batch", StartsWith("LOAD DATA"),
                          StartsWith("SELECT `id`"), "SAVEPOINT ol_batch", StartsWith("LOAD DATA"),
                          "ROLLBACK TO SAVEPOINT ol_batch",
                          StartsWith("INSERT INTO `extractor_data_vexo`")));
  // The failed INSERT's diagnostic writes the INSERT out, as without the bulk mode.
  ASSERT_EQ(out.entries().size(), 1u);
  EXPECT_THAT(out.entries()[0], HasSubstr("INSERT INTO `extractor_data_vexo`"));

  lines[5].Product_code = "fixed";
  ASSERT_TRUE(tx->Insert(Describe<ExtractorDataVexo>(), &rows, &affected).ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM extractor_data_vexo"), std::to_string(lines.size()));
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM extractor_vexo"), "1");
}

// The binary form of the INSERTs and the text form of the bulk load store the same instants,
// cut to microseconds, in the connection's zone; the zero time is the zero date.
TEST_F(LiveBulkTest, TimesRoundTripExactlyInBothForms) {
  struct Case {
    absl::Time t;
    std::string_view stored;  // in Asia/Jakarta, UTC+7
  };
  const Case kCases[] = {
      {kZeroTime, "0000-00-00 00:00:00.000000"},
      {Utc(2024, 3, 6, 17), "2024-03-07 00:00:00.000000"},
      {Utc(2024, 3, 7, 10, 20, 30) + absl::Nanoseconds(123456789), "2024-03-07 17:20:30.123456"},
      {Utc(1969, 12, 31, 16, 59, 59) + absl::Nanoseconds(999999999), "1969-12-31 23:59:59.999999"},
      {Utc(9999, 12, 31, 16, 59, 59), "9999-12-31 23:59:59.000000"},
  };
  const std::string dsn = db().Dsn("parseTime=true&loc=Asia%2FJakarta");
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "inserts");
    db().Exec("TRUNCATE TABLE extractor_data_vexo");
    std::unique_ptr<MariaDb> mdb = open(bulk, dsn);
    std::vector<ExtractorDataVexo> lines;
    for (const Case& c : kCases) {
      ExtractorDataVexo l;
      l.Created_at = c.t;
      lines.push_back(l);
    }
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    UnkeptLines rows(&lines);
    int64_t affected = 0;
    ASSERT_TRUE(tx->Insert(Describe<ExtractorDataVexo>(), &rows, &affected).ok());
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_THAT(statements(), testing::Contains(StartsWith(bulk ? "LOAD DATA" : "INSERT")));
    Rows want;
    for (const Case& c : kCases) want.push_back({std::string(c.stored)});
    EXPECT_EQ(db().Query("SELECT created_at FROM extractor_data_vexo ORDER BY id"), want);
    // Read back as the layer reads: the instant sent, cut to microseconds.
    std::vector<ExtractorDataVexo> back;
    ASSERT_TRUE(Find(*mdb, &back, {{}, "", {}, "id"}).ok());
    ASSERT_EQ(back.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(back[i].Created_at, absl::FromUnixMicros(absl::ToUnixMicros(lines[i].Created_at)))
          << i;
    }
    // A time compared in a condition is bound the same way.
    ASSERT_TRUE(
        Find(*mdb, &back,
             {{}, "created_at = ?", {Utc(2024, 3, 7, 10, 20, 30) + absl::Microseconds(123456)}, ""})
            .ok());
    EXPECT_EQ(back.size(), 1u);
  }
}

// A header the server does not take (a text too long for its column) in a batch whose bad rows
// are told apart: the load is taken back whole, the INSERTs find the one header and store the
// others, each with the key that is stored for its note.
TEST_F(LiveBulkTest, ARefusedHeaderIsToldApartOnTheInserts) {
  std::unique_ptr<MariaDb> mdb = open(true, db().Dsn());
  fakes::DiagnosticCapture out;
  fakes::LogCapture log;
  std::vector<ExtractorVexo> headers;
  for (int64_t order = 1; order <= 6; ++order) headers.push_back(header(order));
  headers[3].Kecamatan = std::string(300, 'k');
  std::unique_ptr<Tx> tx;
  ASSERT_TRUE(mdb->Begin(&tx).ok());
  RecordRows<ExtractorVexo> rows(&headers);
  int64_t affected = 0;
  std::vector<RefusedRow> refused;
  Error err = tx->InsertSeparating(Describe<ExtractorVexo>(), &rows, &affected, &refused);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].row, 3u);
  EXPECT_EQ(refused[0].error, "Error 1406 (22001): Data too long for column 'kecamatan' at row 1");
  EXPECT_EQ(affected, 5);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              StartsWith("Bulk load of extractor_vexo not taken as sent, storing by INSERT: "));
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(headers[3].Id, 0u);
  Rows want;
  for (const ExtractorVexo& h : headers) {
    if (h.Id != 0) want.push_back({std::to_string(h.Id), h.Nomor_nota});
  }
  EXPECT_EQ(want.size(), 5u);
  EXPECT_EQ(db().Query("SELECT id, nomor_nota FROM extractor_vexo ORDER BY id"), want);
}

// Keys that neither start at 1 nor follow each other (a server that steps them, as a Galera
// cluster does, and rows stored before): every loaded header gets the key stored for its own
// note, read back in one statement.
TEST(LiveBulkKeysTest, KeysAreTheStoredOnesWhateverTheirStep) {
  if (std::string why = testdb::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testdb::PrivateServer server(StrCat(OL_BINARY_DIR, "/mdb-key-step"),
                               {"--auto-increment-increment=3", "--auto-increment-offset=2"});
  ASSERT_TRUE(server.Start());
  testdb::TestDatabase tdb("bulk_key_step", server.server());
  ASSERT_TRUE(tdb.ok());
  tdb.Exec(
      "INSERT INTO extractor_vexo (file_name, order_vexo_id, motorist_code, courier_code, "
      "kecamatan, customer_code, customer_name, distributor_code, order_date, delivery_date, "
      "nomor_nota, total_order, status_cancel, is_processed, created_at, start_executed, "
      "end_executed, reason_cancel, updated_at, updated_by) VALUES ('old.csv', 9, '', '', "
      "'', '', '', '', NOW(), NOW(), 'VEXO/20240306/1', 0, '', '', NOW(), NOW(), NOW(), '', "
      "NOW(), '')");
  MariaDbOptions o;
  o.bulk = true;
  std::vector<std::string> sent;
  o.onStatement = [&](std::string_view sql) { sent.emplace_back(sql); };
  std::unique_ptr<MariaDb> mdb;
  ASSERT_TRUE(Open(tdb.Dsn(), o, &mdb).ok());
  sent.clear();
  std::vector<ExtractorVexo> headers;
  for (int64_t order = 1; order <= 400; ++order) headers.push_back(header(order));
  std::unique_ptr<Tx> tx;
  ASSERT_TRUE(mdb->Begin(&tx).ok());
  int64_t affected = 0;
  Error err = Insert(*tx, &headers, &affected);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(affected, 400);
  EXPECT_THAT(sent, ElementsAre("START TRANSACTION", "SAVEPOINT ol_batch",
                                StartsWith("LOAD DATA LOCAL INFILE 'rows' INTO TABLE "
                                           "`extractor_vexo`"),
                                StartsWith("SELECT `id`,`nomor_nota`"), "COMMIT"));
  Rows want = {{"2", "VEXO/20240306/1"}};
  for (const ExtractorVexo& h : headers) want.push_back({std::to_string(h.Id), h.Nomor_nota});
  EXPECT_EQ(tdb.Query("SELECT id, nomor_nota FROM extractor_vexo ORDER BY id"), want);
  EXPECT_EQ(headers[1].Id, headers[0].Id + 3);
}

// A server that does not allow local infile: the rows go by INSERT, with one log line for the
// handle's life however many batches follow.
TEST(LiveBulkRefusedTest, ServerWithoutLocalInfileGetsTheInserts) {
  if (std::string why = testdb::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testdb::PrivateServer server(StrCat(OL_BINARY_DIR, "/mdb-no-infile"), {"--local-infile=OFF"});
  ASSERT_TRUE(server.Start());
  testdb::TestDatabase tdb("bulk_refused", server.server());
  ASSERT_TRUE(tdb.ok());
  MariaDbOptions o;
  o.bulk = true;
  std::vector<std::string> sent;
  o.onStatement = [&](std::string_view sql) { sent.emplace_back(sql); };
  std::unique_ptr<MariaDb> mdb;
  ASSERT_TRUE(Open(tdb.Dsn(), o, &mdb).ok());
  fakes::DiagnosticCapture out;
  fakes::LogCapture log;
  for (int64_t order : {1, 2}) {
    SCOPED_TRACE(order);
    sent.clear();
    std::vector<ExtractorVexo> headers = {header(order)};
    std::unique_ptr<Tx> tx;
    ASSERT_TRUE(mdb->Begin(&tx).ok());
    int64_t affected = 0;
    ASSERT_TRUE(Insert(*tx, &headers, &affected).ok());
    std::vector<ExtractorDataVexo> lines = linesFor(headers);
    UnkeptLines rows(&lines);
    Error err = tx->Insert(Describe<ExtractorDataVexo>(), &rows, &affected);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(affected, static_cast<int64_t>(lines.size()));
    ASSERT_TRUE(tx->Commit().ok());
    if (order == 1) {  // the headers' load is refused: they and the lines go by INSERT
      EXPECT_THAT(sent, ElementsAre("START TRANSACTION", "SAVEPOINT ol_batch",
                                    StartsWith("LOAD DATA LOCAL INFILE 'rows' INTO TABLE "
                                               "`extractor_vexo`"),
                                    "ROLLBACK TO SAVEPOINT ol_batch",
                                    StartsWith("INSERT INTO `extractor_vexo`"),
                                    StartsWith("INSERT INTO `extractor_data_vexo`"), "COMMIT"));
    } else {  // the refusal is remembered: no second try
      EXPECT_THAT(sent, ElementsAre("START TRANSACTION", StartsWith("INSERT INTO `extractor_vexo`"),
                                    StartsWith("INSERT INTO `extractor_data_vexo`"), "COMMIT"));
    }
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], StartsWith("Bulk load refused by the server, storing rows by INSERT: "
                                         "Error "));
  EXPECT_THAT(out.entries(), IsEmpty());
  EXPECT_EQ(tdb.Scalar("SELECT COUNT(*) FROM extractor_data_vexo"),
            std::to_string(2 * hostileTexts().size()));
}

}  // namespace
}  // namespace orderloader::database
