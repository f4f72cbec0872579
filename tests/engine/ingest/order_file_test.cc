// The order-file reader against real files: merging of orders across rows and files, the three
// failure lines, column lookup by name, and the conversion of every used column.

#include <ostream>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/run.h"
#include "fakes/fake_clock.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::ElementsAre;
using testutil::Csv;
using testutil::CsvLine;
using testutil::kHeader;
using testutil::OrderRow;
using testutil::Text;
using testutil::Texts;
using testutil::Utc;

// Each case is read on one thread, and cut into pieces parsed on threads of their own: pieces so
// small that every record and every blank line is a piece of its own, and pieces of a few rows.
struct Reading {
  // Becomes the last part of each test's name through the generator at the end of the file, so it
  // must be unique among the readings and hold only characters GoogleTest accepts there: letters,
  // digits and underscores.
  std::string name;
  FileReadingOptions options;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Reading. Without it a failure would show the parameter as raw bytes.
void PrintTo(const Reading& r, std::ostream* os) { *os << r.name; }

// Runs each test once for every Reading. The expected values do not depend on the parameter, so
// reading in pieces is held to the same results, errors and log lines as reading on one thread.
class ReaderTest : public testutil::IngestTest, public testing::WithParamInterface<Reading> {
 protected:
  // The clock stands still until a test advances it, so the Created_at that the reader stamps on
  // records can be compared exactly.
  ReaderTest() { clock_.SetNow(Utc(2024, 3, 7, 10, 0, 0)); }

  // Sets the options before every read, because some tests make a fresh Vexo for each case. The
  // directory entry is built by hand from the name, so a file that does not exist can be asked for
  // too.
  Error read(Vexo& v, const std::string& name) {
    v.ReadFilesWith(GetParam().options);
    return v.readTheCSV(DirEntry{name, EntryType::kRegular});
  }
  Error read(const std::string& name) { return read(vexo_, name); }

  // No database: the reader must not need one.
  Vexo vexo_{cfg_, cache_.References(), nullptr, clock_, fs_};
};

// Builds the header expected for an order. Id and Processed_at keep their defaults, since a header
// that was only read has been neither stored nor processed.
model::ExtractorVexo header(std::string file, int64_t order, std::string ta, std::string kec,
                            std::string store, std::string name, absl::Time ordered,
                            absl::Time delivery, int64_t total, absl::Time created) {
  model::ExtractorVexo h;
  h.File_name = std::move(file);
  h.Order_vexo_id = order;
  // One column, TA_Code, fills both the motorist and the courier code.
  h.Motorist_code = ta;
  h.Courier_code = ta;
  h.Kecamatan = std::move(kec);
  h.Customer_code = std::move(store);
  h.Customer_name = std::move(name);
  h.Order_date = ordered;
  h.Delivery_date = delivery;
  h.Total_order = total;
  h.Status_cancel = "no";
  h.Is_processed = "no";
  h.Created_at = created;
  return h;
}

// Builds the line expected for one row; unlike headers, lines are never merged, so a file's rows
// and its lines match one to one.
model::ExtractorDataVexo line(int64_t order, std::string sku, int64_t qty, int64_t price,
                              int64_t total, absl::Time created) {
  model::ExtractorDataVexo l;
  l.Extractor_id = order;
  l.Product_code = std::move(sku);
  l.Qty = qty;
  l.Price = price;
  l.Price_total = total;
  l.Is_processed = "no";
  l.Created_at = created;
  return l;
}

// Order 100 stands in three rows over two files. Its header keeps the file name, texts, dates and
// creation time of the first row, while the total adds up over all three: 1000 + 250 + 700 = 1950.
// Lines stay in reading order, across files too.
TEST_P(ReaderTest, MergesOneOrderAcrossRowsAndFiles) {
  put("a.csv", Csv({
                   {"100", "TA1", "Kec A", "S1", "Store One", "14-08-2023 09:15:00", "15-08-2023",
                    "1000", "P1", "2", "500"},
                   {"200", "TA2", "Kec B", "S2", "Store Two", "14-08-2023 10:00:00", "16-08-2023",
                    "300", "P2", "1", "300"},
                   // A later row of order 100 with other header values: only its amount counts.
                   {"100", "TAx", "Kec X", "SX", "Store X", "01-01-2023 08:00:00", "02-01-2023",
                    "250", "P3", "5", "50"},
               }));
  put("b.csv", Csv({
                   {"300", "TA3", "Kec C", "S3", "Store Three", "13-08-2023 7:05:09", "17-08-2023",
                    "90", "P4", "3", "30"},
                   {"100", "TAy", "Kec Y", "SY", "Store Y", "02-02-2023 08:00:00", "03-02-2023",
                    "700", "P5", "7", "100"},
               }));
  const absl::Time t1 = clock_.Now();
  ASSERT_TRUE(read("a.csv").ok());
  // Moves the time between the files so that their records can be told apart: the line P5 from
  // b.csv carries t2, though the header of its order 100 keeps t1.
  clock_.Advance(absl::Seconds(3));
  const absl::Time t2 = clock_.Now();
  ASSERT_TRUE(read("b.csv").ok());

  EXPECT_THAT(Texts(vexo_.ExtractorVexo),
              ElementsAre(Text(header("a.csv", 100, "TA1", "Kec A", "S1", "Store One",
                                      Utc(2023, 8, 14, 9, 15, 0), Utc(2023, 8, 15), 1950, t1)),
                          Text(header("a.csv", 200, "TA2", "Kec B", "S2", "Store Two",
                                      Utc(2023, 8, 14, 10, 0, 0), Utc(2023, 8, 16), 300, t1)),
                          Text(header("b.csv", 300, "TA3", "Kec C", "S3", "Store Three",
                                      Utc(2023, 8, 13, 7, 5, 9), Utc(2023, 8, 17), 90, t2))));
  EXPECT_THAT(
      Texts(vexo_.ExtractorDataVexo),
      ElementsAre(Text(line(100, "P1", 2, 500, 1000, t1)), Text(line(200, "P2", 1, 300, 300, t1)),
                  Text(line(100, "P3", 5, 50, 250, t1)), Text(line(300, "P4", 3, 30, 90, t2)),
                  Text(line(100, "P5", 7, 100, 700, t2))));
  EXPECT_TRUE(log_.lines().empty());
}

// A file that fails must leave the run as it was before that file, return the error and log
// exactly one line with the same text behind a prefix naming the step that failed.
TEST_P(ReaderTest, FailingFileLeavesTheListsAndLogsWhy) {
  // The default row begins with the order id 1001, four bytes long. The cases below use substr(4)
  // to put a malformed first field in place of that id.
  const std::string row = CsvLine(OrderRow{});
  struct Case {
    std::string name;
    std::string content;
    bool create;         // false: the file does not exist
    // Compared with the returned error's message as it stands, and with the log line once the
    // prefix and a blank are put before it.
    std::string logged;  // the error text follows the prefix after one blank
    std::string prefix;
  };
  const std::string missing = inbox_ + "/missing.csv";
  const Case kCases[] = {
      {"missing.csv", "", false, "open " + missing + ": no such file or directory",
       "Error opening CSV file:"},
      {"empty.csv", "", true, "EOF", "Error reading column names:"},
      {"blank.csv", "\n\r\n\n", true, "EOF", "Error reading column names:"},
      {"badheader.csv", "Order_Id,TA\"Code\n", true,
       "parse error on line 1, column 12: bare \" in non-quoted-field",
       "Error reading column names:"},
      {"short.csv", StrCat(kHeader, "\n", row, "\n", "1,2,3\n", row, "\n"), true,
       "record on line 3: wrong number of fields", "Error reading CSV:"},
      {"quote.csv", StrCat(kHeader, "\n", "\"10\"0", row.substr(4), "\n"), true,
       "parse error on line 2, column 4: extraneous or missing \" in quoted-field",
       "Error reading CSV:"},
      {"multiline.csv", StrCat(kHeader, "\n", row, "\n\"abc\ndef\"x", row.substr(4), "\n"), true,
       "record on line 3; parse error on line 4, column 4: extraneous or missing \" in "
       "quoted-field",
       "Error reading CSV:"},
      {"nostore.csv",
       "Order_Id,TA_Code,Kecamatan,Store_Name,Inserted_Date,Delivery_Date,Total_Price,SKU_Id,Qty,"
       "Unit_Price\n1,TA,K,N,14-08-2023 09:00:00,15-08-2023,1,P,1,1\n",
       true, "missing column \"Store_Code\"", "Error reading column names:"},
      {"case.csv", StrCat("order_id", kHeader.substr(8), "\n", row, "\n"), true,
       "missing column \"Order_Id\"", "Error reading column names:"},
      {"twice.csv", StrCat(kHeader, ",Qty\n", row, ",9\n"), true, "repeated column \"Qty\"",
       "Error reading column names:"},
      // A new order and more to an earlier file's order, then a fault: neither is kept.
      {"newthenbad.csv",
       StrCat(kHeader, "\n", CsvLine(OrderRow{.order = "1"}), "\n", row, "\n", "1,2\n"), true,
       "record on line 4: wrong number of fields", "Error reading CSV:"},
      // A malformed row is reported before a missing column, wherever it stands.
      {"nostorebad.csv",
       "Order_Id,TA_Code,Kecamatan,Store_Name,Inserted_Date,Delivery_Date,Total_Price,SKU_Id,Qty,"
       "Unit_Price\n1,TA,K,N,14-08-2023 09:00:00,15-08-2023,1,P,1,1\n1,2\n",
       true, "record on line 3: wrong number of fields", "Error reading CSV:"},
  };
  // Fills the lists with orders 1001 and 1002 first. Several failing files hold good rows of 1001
  // before their fault, so there is an existing total that a partial merge would change.
  put("good.csv", Csv({OrderRow{}, OrderRow{.order = "1002"}}));
  ASSERT_TRUE(read("good.csv").ok());
  // Taken once, before the loop: every case is compared with this same state, so a leftover from
  // one failing file would also show in the cases after it.
  const std::vector<std::string> headers = Texts(vexo_.ExtractorVexo);
  const std::vector<std::string> lines = Texts(vexo_.ExtractorDataVexo);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.create) put(c.name, c.content);
    // A capture for this case alone, so the check below sees no lines logged by earlier cases.
    fakes::LogCapture log;
    Error err = read(c.name);
    EXPECT_EQ(err.message(), c.logged);
    EXPECT_THAT(log.lines(), ElementsAre(StrCat(c.prefix, " ", c.logged)));
    EXPECT_EQ(Texts(vexo_.ExtractorVexo), headers);
    EXPECT_EQ(Texts(vexo_.ExtractorDataVexo), lines);
    // The failed file added no order a later row could merge into.
    EXPECT_EQ(vexo_.cekExist(1001), (std::pair<size_t, bool>{0, true}));
    // Order 1 is new in newthenbad.csv, ahead of its fault, and must be gone from the lookup as
    // well as from the list. A missing order gives position 0, which is also a valid position, so
    // only the bool tells the two apart.
    EXPECT_EQ(vexo_.cekExist(1), (std::pair<size_t, bool>{0, false}));
  }
}

// Column order, unused columns, line ends, blank lines and a byte-order mark must not change what
// is read. The plain layout is read first and checked against literal values, then serves as the
// reference for the others.
TEST_P(ReaderTest, SameOrdersWhateverTheLayoutOfTheFile) {
  const std::vector<OrderRow> rows = {
      OrderRow{},
      {"1002", "TA02", "Gambir", "ST02", "Toko \"Dua\", Jaya", "14-08-2023 11:00:00", "15-08-2023",
       "700", "SKU-B", "7", "100"},
      {.order = "1001", .total = "300", .sku = "SKU-C", .qty = "3", .unit = "100"},
  };
  // CsvLine writes fields as given, so a name holding quotes and a comma must be quoted
  // beforehand. The replacement is a fixed text that fits only the one such name in rows.
  auto quoteName = [](const OrderRow& r) {
    OrderRow q = r;
    if (q.storeName.find('"') != std::string::npos) q.storeName = "\"Toko \"\"Dua\"\", Jaya\"";
    return q;
  };
  std::string canonical = StrCat(kHeader, "\n");
  for (const OrderRow& r : rows) StrAppend(&canonical, CsvLine(quoteName(r)), "\n");

  // Columns reversed, with two columns the reader does not use.
  std::string reordered =
      "Note,Unit_Price,Qty,SKU_Id,Total_Price,Delivery_Date,Inserted_Date,Store_Name,Store_Code,"
      "Kecamatan,TA_Code,Order_Id,Extra\n";
  for (const OrderRow& r : rows) {
    // Writes 13 fields to match the header above: "n" fills Note, and the closing comma leaves
    // Extra empty.
    OrderRow q = quoteName(r);
    StrAppend(&reordered, "n,", q.unit, ",", q.qty, ",", q.sku, ",", q.total, ",", q.delivery, ",",
              q.inserted, ",", q.storeName, ",", q.store, ",", q.kecamatan, ",", q.ta, ",", q.order,
              ",\n");
  }
  std::string crlf;
  // No field in these rows holds a line end, so this changes only the ends of records.
  for (char ch : canonical) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string gaps = canonical;
  gaps.insert(gaps.find('\n') + 1, "\n\n");  // blank lines between the header and the rows
  gaps += "\n";
  std::string noFinalLineEnd = canonical.substr(0, canonical.size() - 1);

  put("canonical.csv", canonical);
  ASSERT_TRUE(read("canonical.csv").ok());
  ASSERT_EQ(vexo_.ExtractorVexo.size(), 2u);
  EXPECT_EQ(vexo_.ExtractorVexo[1].Customer_name, "Toko \"Dua\", Jaya");
  // The first and third rows are both order 1001: 5000 + 300 = 5300. Hence two headers but three
  // lines.
  EXPECT_EQ(vexo_.ExtractorVexo[0].Total_order, 5300);
  ASSERT_EQ(vexo_.ExtractorDataVexo.size(), 3u);

  struct Case {
    std::string_view what;
    std::string content;
  };
  const Case kCases[] = {
      {"reordered and extra columns", reordered},
      {"CR LF line ends", crlf},
      {"blank lines", gaps},
      {"no final line end", noFinalLineEnd},
      {"byte-order mark", StrCat("\xEF\xBB\xBF", canonical)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    put("canonical.csv", c.content);  // same name: File_name must match too
    // A fresh Vexo for each layout, since reading into the same one would add to the totals of
    // orders already there. The clock is not advanced, so creation times match as well.
    Vexo other(cfg_, cache_.References(), nullptr, clock_, fs_);
    ASSERT_TRUE(read(other, "canonical.csv").ok());
    EXPECT_EQ(Texts(other.ExtractorVexo), Texts(vexo_.ExtractorVexo));
    EXPECT_EQ(Texts(other.ExtractorDataVexo), Texts(vexo_.ExtractorDataVexo));
  }
}

// A file without rows is a success, not an EOF error as for a file without a header. The order
// read before it shows that the lists are left alone rather than emptied.
TEST_P(ReaderTest, HeaderOnlyFileAddsNothing) {
  put("a.csv", Csv({OrderRow{}}));
  ASSERT_TRUE(read("a.csv").ok());
  put("header.csv", StrCat(kHeader, "\n"));
  ASSERT_TRUE(read("header.csv").ok());
  EXPECT_EQ(vexo_.ExtractorVexo.size(), 1u);
  EXPECT_EQ(vexo_.ExtractorDataVexo.size(), 1u);
  EXPECT_TRUE(log_.lines().empty());
}

// Each case changes a few fields of the default row and reads it as a file of its own. A value
// that does not convert becomes 0 or the zero time, and the row is still kept.
TEST_P(ReaderTest, ConvertsEachColumn) {
  struct Case {
    std::string_view what;
    OrderRow row;
    int64_t order, qty, price, total;
    std::string store;
    absl::Time ordered, delivery;
  };
  const absl::Time z = kZeroTime;
  // Numbers convert whole or not at all: "12.5" gives 0 rather than 12, and so do "1,200" and "
  // 12", while a sign is accepted. Numbers beyond 64 bits are held at the nearest limit instead of
  // becoming 0. Texts keep their leading blank. Dates need two-digit days and months, so
  // "1-8-2023" gives the zero time, whereas the hour may have one digit and seconds may carry a
  // fraction after a comma.
  const Case kCases[] = {
      {"plain", OrderRow{}, 1001, 2, 2500, 5000, "ST01", Utc(2023, 8, 14, 9, 15, 30),
       Utc(2023, 8, 15)},
      {"decimal point",
       {.total = "+12", .qty = "12.5", .unit = "-7"},
       1001,
       0,
       -7,
       12,
       "ST01",
       Utc(2023, 8, 14, 9, 15, 30),
       Utc(2023, 8, 15)},
      {"digit grouping",
       {.total = "\"1,200\""},
       1001,
       2,
       2500,
       0,
       "ST01",
       Utc(2023, 8, 14, 9, 15, 30),
       Utc(2023, 8, 15)},
      {"leading blank",
       {.store = " ST01", .unit = " 12"},
       1001,
       2,
       0,
       5000,
       " ST01",
       Utc(2023, 8, 14, 9, 15, 30),
       Utc(2023, 8, 15)},
      {"beyond 64 bits",
       {.order = "99999999999999999999", .qty = "-99999999999999999999"},
       INT64_MAX,
       INT64_MIN,
       2500,
       5000,
       "ST01",
       Utc(2023, 8, 14, 9, 15, 30),
       Utc(2023, 8, 15)},
      {"order id no integer",
       {.order = "A-1"},
       0,
       2,
       2500,
       5000,
       "ST01",
       Utc(2023, 8, 14, 9, 15, 30),
       Utc(2023, 8, 15)},
      {"no real day",
       {.delivery = "31-04-2023"},
       1001,
       2,
       2500,
       5000,
       "ST01",
       Utc(2023, 8, 14, 9, 15, 30),
       z},
      {"date without time",
       {.inserted = "14-08-2023", .delivery = "29-02-2024"},
       1001,
       2,
       2500,
       5000,
       "ST01",
       z,
       Utc(2024, 2, 29)},
      {"one-digit hour, fraction",
       {.inserted = "\"14-08-2023 9:05:01,250\"", .delivery = "1-8-2023"},
       1001,
       2,
       2500,
       5000,
       "ST01",
       Utc(2023, 8, 14, 9, 5, 1) + absl::Milliseconds(250),
       z},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    put("v.csv", Csv({c.row}));
    // Most cases share order 1001, which would merge into one header if they were read into the
    // same Vexo.
    Vexo v(cfg_, cache_.References(), nullptr, clock_, fs_);
    ASSERT_TRUE(read(v, "v.csv").ok());
    ASSERT_EQ(v.ExtractorVexo.size(), 1u);
    ASSERT_EQ(v.ExtractorDataVexo.size(), 1u);
    const model::ExtractorVexo& h = v.ExtractorVexo[0];
    const model::ExtractorDataVexo& l = v.ExtractorDataVexo[0];
    EXPECT_EQ(h.Order_vexo_id, c.order);
    EXPECT_EQ(l.Extractor_id, c.order);
    EXPECT_EQ(l.Qty, c.qty);
    EXPECT_EQ(l.Price, c.price);
    EXPECT_EQ(l.Price_total, c.total);
    // With a single row in the file, the order's total equals that line's total.
    EXPECT_EQ(h.Total_order, c.total);
    EXPECT_EQ(h.Customer_code, c.store);
    EXPECT_EQ(h.Order_date, c.ordered) << testutil::TimeText(h.Order_date);
    EXPECT_EQ(h.Delivery_date, c.delivery) << testutil::TimeText(h.Delivery_date);
  }
  EXPECT_TRUE(log_.lines().empty());  // a value that does not convert is no failure
}

// The position returned is an index into ExtractorVexo. The second row of order 7 adds no header,
// so order 12 lands at position 2, not 3.
TEST_P(ReaderTest, CekExistFindsTheOrdersPosition) {
  put("a.csv", Csv({{.order = "7"}, {.order = "-3"}, {.order = "7"}, {.order = "12"}}));
  ASSERT_TRUE(read("a.csv").ok());
  using Found = std::pair<size_t, bool>;
  EXPECT_EQ(vexo_.cekExist(7), (Found{0, true}));
  EXPECT_EQ(vexo_.cekExist(-3), (Found{1, true}));
  EXPECT_EQ(vexo_.cekExist(12), (Found{2, true}));
  EXPECT_EQ(vexo_.cekExist(8), (Found{0, false}));
  // The lookup must be emptied together with the lists; an entry left behind would point a later
  // row of order 7 at a header that is no longer there.
  vexo_.flushall();
  EXPECT_EQ(vexo_.cekExist(7), (Found{0, false}));
  EXPECT_TRUE(vexo_.ExtractorVexo.empty());
  EXPECT_TRUE(vexo_.ExtractorDataVexo.empty());
}

// Tests appear under names such as Paths/ReaderTest.HeaderOnlyFileAddsNothing/OneThread. Setting
// parallelFrom to 0 sends even these tiny files through the reading in pieces.
INSTANTIATE_TEST_SUITE_P(
    Paths, ReaderTest,
    testing::Values(
        Reading{"OneThread", {}},
        Reading{"PiecesOfOneRecord", {.parallelFrom = 0, .pieceBytes = 1, .parsers = 2}},
        Reading{"PiecesOfAFewRows", {.parallelFrom = 0, .pieceBytes = 200, .parsers = 3}}),
    [](const testing::TestParamInfo<Reading>& info) { return info.param.name; });

}  // namespace
}  // namespace orderloader::ingest
