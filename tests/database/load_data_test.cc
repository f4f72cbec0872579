/*
 * Checks how rows are turned into the text that LOAD DATA LOCAL INFILE reads, without needing a
 * server. The tests build on one another: first the statement with its column list, then one
 * escaped field, then a whole row, and last the stream handed out in pieces. The stream test takes
 * its expected bytes from AppendLoadDataRow, so it proves only that cutting into pieces changes
 * nothing; the bytes themselves are pinned by the literals in the field and row tests.
 */
#include "database/load_data.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "database/records.h"
#include "gtest/gtest.h"
#include "model/extractor_data_vexo.h"
#include "support/civil_time.h"

namespace orderloader::database {
namespace {

using testsupport::Utc;

TEST(LoadDataSqlTest, NamesEveryColumnButTheKey) {
  // With both flags false the shape leaves out `id`. The row and reader tests use the same shape,
  // so this column list and their field order have to change together.
  const TableDesc& line = Describe<model::ExtractorDataVexo>();
  EXPECT_EQ(LoadDataSql(MakeInsertShape(line, false, false), "utf8mb4"),
            "LOAD DATA LOCAL INFILE 'rows' INTO TABLE `extractor_data_vexo` CHARACTER SET utf8mb4 "
            "FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' "
            "(`extractor_id`,`product_code`,`qty`,`price`,`price_total`,`is_processed`,"
            "`created_at`,`processed_at`)");
}

// Every byte that would end a field or a row early, start an escape or read as NULL is escaped,
// so the server reads back exactly the text that was sent.
TEST(LoadDataFieldTest, EscapesWhatTheFormatWouldReadOtherwise) {
  struct Case {
    std::string_view name;
    Value v;
    std::string_view want;
  };
  const absl::TimeZone u = absl::UTCTimeZone();
  // The NUL byte case passes its length, 3, because a string built from the bare literal would end
  // after the first letter.
  const Case kCases[] = {
      {"plain", std::string("Toko Maju"), "Toko Maju"},
      {"empty is no NULL", std::string(), ""},
      {"tab", std::string("a\tb"), "a\\tb"},
      {"line feed", std::string("a\nb"), "a\\nb"},
      {"carriage return", std::string("a\r\nb"), "a\\r\\nb"},
      {"backslash", std::string("C:\\dir\\"), "C:\\\\dir\\\\"},
      {"the NULL marker as text", std::string("\\N"), "\\\\N"},
      {"the word NULL", std::string("NULL"), "NULL"},
      {"NUL byte", std::string("a\0b", 3), "a\\0b"},
      {"quotes need nothing", std::string("it's \"x\""), "it's \"x\""},
      {"UTF-8 unchanged", std::string("Café ☕"), "Café ☕"},
      {"absent value", Value(Null{}), "\\N"},
      {"signed", int64_t{-42}, "-42"},
      {"unsigned", uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"zero time", kZeroTime, "0000-00-00 00:00:00.000000"},
      {"midnight", Utc(2024, 3, 7), "2024-03-07 00:00:00.000000"},
      {"fraction cut to microseconds", Utc(2024, 3, 7, 10, 20, 30) + absl::Nanoseconds(123456789),
       "2024-03-07 10:20:30.123456"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that the field is appended and what was there before
    // is kept.
    std::string out = "x";
    AppendLoadDataField(&out, c.v, u);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(LoadDataRowTest, FieldsInShapeOrderInTheConnectionZone) {
  absl::TimeZone jakarta;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Jakarta", &jakarta));
  model::ExtractorDataVexo l;
  l.Id = 99;  // the key never goes
  l.Extractor_id = 7;
  l.Product_code = "P\t1";
  l.Qty = 2;
  l.Price = 1500;
  l.Price_total = 3000;
  l.Is_processed = "no";
  // 10:00 UTC is written as 17:00 in Jakarta, seven hours ahead. Processed_at is left unset and
  // comes out as the zero date, with no zone shift.
  l.Created_at = Utc(2024, 3, 7, 10);
  Row row;
  ToRow(l, &row);
  std::string out;
  AppendLoadDataRow(&out, MakeInsertShape(Describe<model::ExtractorDataVexo>(), false, false), row,
                    jakarta);
  EXPECT_EQ(out,
            "7\tP\\t1\t2\t1500\t3000\tno\t2024-03-07 17:00:00.000000\t"
            "0000-00-00 00:00:00.000000\n");
}

// The rows as the client library takes them, in pieces of any size: the same bytes as the rows
// encoded at once, whatever the piece size, wide rows included.
TEST(LoadDataReaderTest, PiecesOfAnySizeMakeTheSameStream) {
  std::vector<model::ExtractorDataVexo> lines(50);
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].Extractor_id = static_cast<int64_t>(i);
    // Every seventh line is 3,000 characters wide, so rows both far below and far above the small
    // piece sizes occur.
    lines[i].Product_code = std::string(i % 7 == 0 ? 3000 : 5, static_cast<char>('a' + i % 26));
    // These three characters are each escaped to two bytes, so a piece can end in the middle of an
    // escape.
    if (i % 5 == 0) lines[i].Product_code += "\\\n\t";
  }
  RecordRows<model::ExtractorDataVexo> rows(&lines);
  const InsertShape shape = MakeInsertShape(Describe<model::ExtractorDataVexo>(), false, false);
  std::string whole;
  Row row;
  for (size_t i = 0; i < lines.size(); ++i) {
    rows.Get(i, &row);
    AppendLoadDataRow(&whole, shape, row, absl::UTCTimeZone());
  }
  // One byte at a time splits every escape; 4096 holds one wide row but not two; the largest takes
  // the whole stream in one call.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    LoadDataReader reader(rows, shape, absl::UTCTimeZone());
    std::string got;
    std::vector<char> buf(piece);
    // Only the n bytes reported are kept, since a piece may not fill the buffer; zero means the
    // end.
    for (size_t n; (n = reader.Read(buf.data(), buf.size())) > 0;) got.append(buf.data(), n);
    EXPECT_EQ(got, whole);
    EXPECT_EQ(reader.rowsRead(), lines.size());
    EXPECT_EQ(reader.Read(buf.data(), buf.size()), 0u);  // and stays at the end
  }
}

}  // namespace
}  // namespace orderloader::database
