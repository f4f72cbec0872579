/*
 * Checks how a result set becomes rows of typed field values, without a server. MatchColumn ties a
 * result column to a field's position, ConvertCell turns one cell into the field's type or a scan
 * error, and ReadRows drives both kinds of step over the rows that a fetch callback supplies.
 * Date-time cells arrive either as text, which ParseDateTimeText splits, or as parts already
 * split, and both forms must give the same time. Whether they may become times at all, and in
 * which zone they are read, comes from the DsnConfig.
 */
#include "database/results.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "database/records.h"
#include "gtest/gtest.h"
#include "model/extractor_data_vexo.h"
#include "model/motorist.h"

namespace orderloader::database {
namespace {

// Jakarta is seven hours ahead of UTC all year, so a mix-up of zones shows as a fixed shift.
// Loading needs the host's zone data; a failed load is reported, but the test goes on.
absl::TimeZone jakarta() {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone("Asia/Jakarta", &z));
  return z;
}

DsnConfig config(bool parseTime, absl::TimeZone loc = absl::UTCTimeZone()) {
  DsnConfig cfg;
  cfg.parseTime = parseTime;
  cfg.loc = loc;
  return cfg;
}

TEST(MatchColumnTest, ByNameWithoutRegardToCase) {
  // The targets below are positions in this description, counted from zero, so a field added or
  // moved in the model changes the expected numbers.
  const TableDesc& line = Describe<model::ExtractorDataVexo>();
  EXPECT_EQ(MatchColumn(line, "qty", ColumnKind::kOther).target, 3);
  EXPECT_EQ(MatchColumn(line, "Created_AT", ColumnKind::kDateTime).target, 7);
  ResultColumn none = MatchColumn(line, "COUNT(*)", ColumnKind::kOther);
  EXPECT_EQ(none.target, -1);  // a result column without a field is skipped
  EXPECT_EQ(none.name, "COUNT(*)");
}

TEST(ParseDateTimeTextTest, TheTextProtocolsForms) {
  struct Case {
    std::string_view text;
    bool ok;
    DateTimeParts want;
  };
  // The fraction is read as a decimal part and scaled to microseconds: ".5" gives 500000 and
  // ".000123" gives 123, so missing digits count as zeros on the right. The zero date is accepted
  // as parts that are all zero, although it is no calendar day.
  const Case kCases[] = {
      {"2024-03-07", true, {2024, 3, 7, 0, 0, 0, 0}},
      {"2024-03-07 10:20:30", true, {2024, 3, 7, 10, 20, 30, 0}},
      {"2024-03-07 10:20:30.5", true, {2024, 3, 7, 10, 20, 30, 500000}},
      {"2024-03-07 10:20:30.000123", true, {2024, 3, 7, 10, 20, 30, 123}},
      {"0000-00-00 00:00:00", true, {}},
      {"2024-03-0", false, {}},
      {"2024/03/07", false, {}},
      {"2024-03-07T10:20:30", false, {}},
      {"2024-03-07 10:20", false, {}},
      {"2024-03-07 10:20:30.1234567", false, {}},  // more than microseconds
      {"2024-03-07 10:20:30.12a", false, {}},
      {"2024-03-07 10:2x:30", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    DateTimeParts got;
    ASSERT_EQ(ParseDateTimeText(c.text, &got), c.ok);
    // For a refused text only the verdict matters; what the parts hold then is not part of the
    // contract tested here.
    if (!c.ok) continue;
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(got.micros, c.want.micros);
  }
}

// Every cell a read can meet, into every field type: the value, or the client's scan error
// naming the column.
TEST(ConvertCellTest, CellsIntoFields) {
  // The cells below point at these three locals, so they must outlive the case table. The 250000
  // microseconds here are the 250 milliseconds added to stampUtc.
  const DateTimeParts stamp{2024, 3, 7, 10, 20, 30, 250000};
  const DateTimeParts date{2024, 3, 7, 0, 0, 0, 0};
  const DateTimeParts zero{};
  const absl::Time stampUtc =
      absl::FromCivil(absl::CivilSecond(2024, 3, 7, 10, 20, 30), absl::UTCTimeZone()) +
      absl::Milliseconds(250);
  struct Case {
    std::string_view name;
    ColumnKind kind;
    // A cell is a null flag, a text and a pointer to split date-time parts. With the pointer set,
    // the text is empty and the parts carry the value.
    Cell cell;
    ValueType want;
    bool parseTime;
    Value value;
    std::string_view error;  // empty: converts to value
  };
  // The unsigned case is the largest 64-bit value, which would not survive a detour through a
  // signed integer. For date-times turned into text the column kind decides the form: a date-time
  // column gets a clock and six fraction digits, a date column the date alone. A date-time into an
  // integer fails even with parseTime on, so that option only opens the way into time fields.
  const Case kCases[] = {
      {"NULL keeps the zero value",
       ColumnKind::kOther,
       {true, "", nullptr},
       ValueType::kInt64,
       false,
       Null{},
       ""},
      {"text",
       ColumnKind::kOther,
       {false, "M'1", nullptr},
       ValueType::kText,
       false,
       std::string("M'1"),
       ""},
      {"unsigned",
       ColumnKind::kOther,
       {false, "18446744073709551615", nullptr},
       ValueType::kUint64,
       false,
       uint64_t{18446744073709551615u},
       ""},
      {"signed",
       ColumnKind::kOther,
       {false, "-42", nullptr},
       ValueType::kInt64,
       false,
       int64_t{-42},
       ""},
      {"a date-time into text",
       ColumnKind::kDateTime,
       {false, "", &stamp},
       ValueType::kText,
       false,
       std::string("2024-03-07 10:20:30.250000"),
       ""},
      {"a date into text",
       ColumnKind::kDate,
       {false, "", &date},
       ValueType::kText,
       false,
       std::string("2024-03-07"),
       ""},
      {"a text date-time into a time",
       ColumnKind::kDateTime,
       {false, "2024-03-07 10:20:30.25", nullptr},
       ValueType::kTime,
       true,
       stampUtc,
       ""},
      {"parts into a time",
       ColumnKind::kDateTime,
       {false, "", &stamp},
       ValueType::kTime,
       true,
       stampUtc,
       ""},
      {"the zero date is the zero time",
       ColumnKind::kDateTime,
       {false, "", &zero},
       ValueType::kTime,
       true,
       kZeroTime,
       ""},
      {"the zero date as text",
       ColumnKind::kDateTime,
       {false, "0000-00-00 00:00:00", nullptr},
       ValueType::kTime,
       true,
       kZeroTime,
       ""},
      {"not a number",
       ColumnKind::kOther,
       {false, "12x", nullptr},
       ValueType::kInt64,
       false,
       Null{},
       "sql: Scan error on column index 2, name \"qty\": cannot read \"12x\" into an "
       "integer field"},
      {"negative into unsigned",
       ColumnKind::kOther,
       {false, "-1", nullptr},
       ValueType::kUint64,
       false,
       Null{},
       "sql: Scan error on column index 2, name \"qty\": cannot read \"-1\" into "
       "an unsigned field"},
      {"a date-time into an integer",
       ColumnKind::kDateTime,
       {false, "", &stamp},
       ValueType::kInt64,
       true,
       Null{},
       "sql: Scan error on column index 2, name \"qty\": cannot read a date-time column into an "
       "integer field"},
      {"a date-time without parseTime",
       ColumnKind::kDateTime,
       {false, "", &stamp},
       ValueType::kTime,
       false,
       Null{},
       "sql: Scan error on column index 2, name \"qty\": cannot read a date-time column into a "
       "time field without parseTime=true"},
      {"text into a time",
       ColumnKind::kOther,
       {false, "2024-03-07", nullptr},
       ValueType::kTime,
       true,
       Null{},
       "sql: Scan error on column index 2, name \"qty\": cannot read a column that is not a "
       "date-time column into a time field"},
      {"a malformed date-time",
       ColumnKind::kDateTime,
       {false, "2024-3-7", nullptr},
       ValueType::kTime,
       true,
       Null{},
       "sql: Scan error on column index 2, name \"qty\": cannot read \"2024-3-7\" as a time"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The target 3 and the index 2 passed below differ on purpose: the error must name the
    // position in the result, not the field's position.
    ResultColumn col{"qty", c.kind, 3};
    // Filled beforehand so that the NULL case proves something: the old string must be replaced by
    // Null, not left standing.
    Value got = std::string("untouched");
    Error err = ConvertCell(col, 2, c.cell, c.want, config(c.parseTime), &got);
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(got, c.value);
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(ConvertCellTest, TimesAreReadInTheConnectionZone) {
  // 17:00 on the wall in Jakarta, less seven hours, is 10:00 UTC.
  const DateTimeParts wall{2024, 3, 7, 17, 0, 0, 0};
  const absl::Time tenUtc =
      absl::FromCivil(absl::CivilSecond(2024, 3, 7, 10, 0, 0), absl::UTCTimeZone());
  ResultColumn col{"created_at", ColumnKind::kDateTime, 7};
  // The same moment in both cell forms, so the zone has to be applied to split parts and to text
  // alike.
  for (const Cell& cell : {Cell{false, "", &wall}, Cell{false, "2024-03-07 17:00:00", nullptr}}) {
    Value got;
    ASSERT_TRUE(ConvertCell(col, 0, cell, ValueType::kTime, config(true, jakarta()), &got).ok());
    EXPECT_EQ(got, Value(tenUtc));
  }
}

// The one read loop: result columns go to their fields whatever their order, a field without a
// column stays Null, a column without a field is skipped, and a bad cell stops the read with the
// rows before it kept.
TEST(ReadRowsTest, FillsFieldsByColumnAndStopsAtTheFirstBadCell) {
  const TableDesc& motorist = Describe<model::Motorist>();
  // The result order is code, unknown, id, while a row holds the id first and the code second. The
  // upper-case name must still find its field.
  const std::vector<ResultColumn> cols = {
      MatchColumn(motorist, "motorist_code", ColumnKind::kOther),
      MatchColumn(motorist, "extra", ColumnKind::kOther),
      MatchColumn(motorist, "ID_MOTORIST", ColumnKind::kOther),
  };
  struct Fetched {
    // The cells only view these texts, so the fetched data has to stay alive until ReadRows has
    // converted them.
    std::string_view code, extra, id;
    bool idNull;
  };
  const std::vector<Fetched> result = {
      {"M1", "x", "41", false}, {"M2", "y", "", true}, {"M3", "z", "oops", false}};
  size_t next = 0;
  // The callback writes by index, so ReadRows must hand it a vector that already has one cell per
  // column. The end of the rows is told by more being false together with an empty error.
  auto fetch = [&](std::vector<Cell>* cells, bool* more) -> Error {
    *more = next < result.size();
    if (!*more) return {};
    const Fetched& f = result[next++];
    (*cells)[0] = Cell{false, f.code, nullptr};
    (*cells)[1] = Cell{false, f.extra, nullptr};
    (*cells)[2] = Cell{f.idNull, f.id, nullptr};
    return {};
  };
  std::vector<Row> rows;
  Error err = ReadRows(motorist, cols, config(false), fetch, &rows);
  // The id is the third result column, hence index 2, although it fills field 0; the name is
  // spelled as the result gave it.
  EXPECT_EQ(err.message(),
            "sql: Scan error on column index 2, name \"ID_MOTORIST\": cannot read \"oops\" into "
            "an unsigned field");
  // The third row is dropped whole, even though its code "M3" was readable and stood before the
  // bad id.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{uint64_t{41}, std::string("M1")}));
  // The id cell of "M2" is flagged null, so its empty text is not parsed as a number.
  EXPECT_EQ(rows[1], (Row{Null{}, std::string("M2")}));

  // Only some of the columns selected: the others stay Null; the fetch's own error ends the read.
  const std::vector<ResultColumn> codeOnly = {cols[0]};
  int calls = 0;
  rows.clear();
  err = ReadRows(
      motorist, codeOnly, config(false),
      [&](std::vector<Cell>* cells, bool* more) -> Error {
        // The first call delivers a row and the second fails, so the read ends by the error and
        // not by running out of rows.
        if (++calls == 2) return Error("Error 2013 (HY000): Lost connection");
        (*cells)[0] = Cell{false, "M9", nullptr};
        *more = true;
        return {};
      },
      &rows);
  // The fetch error comes through word for word, without the scan error's prefix.
  EXPECT_EQ(err.message(), "Error 2013 (HY000): Lost connection");
  EXPECT_EQ(rows, (std::vector<Row>{Row{Null{}, std::string("M9")}}));
}

}  // namespace
}  // namespace orderloader::database
