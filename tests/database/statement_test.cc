/*
 * Checks the SQL text and bound values built from a table description and a Query, without a
 * server. SelectStatement writes the clauses and spreads list arguments over placeholders, and
 * FirstStatement narrows the same input to one row. Time arguments take one of two forms, text
 * from BoundTimeText or split parts from BoundTimeParts, both in the zone passed in.
 * ExplainStatement puts the values back into the SQL as readable text, with rules for times that
 * differ from those for binding.
 */
#include "database/statement.h"

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "database/records.h"
#include "gtest/gtest.h"
#include "model/extractor_vexo.h"
#include "model/extractor_vexoCache.h"
#include "model/motorist.h"
#include "model/product.h"
#include "support/civil_time.h"

namespace orderloader::database {
namespace {

using testsupport::Utc;

// Seven hours ahead of UTC, so that 17:00 UTC falls on midnight of the next day there.
absl::TimeZone jakarta() {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone("Asia/Jakarta", &z));
  return z;
}

TEST(QuoteNameTest, DoublesBackquotes) {
  EXPECT_EQ(QuoteName("extractor_vexo"), "`extractor_vexo`");
  // A backquote inside the name is doubled, since a single one would end the quoted name early.
  EXPECT_EQ(QuoteName("odd`name"), "`odd``name`");
}

TEST(SelectStatementTest, WritesClausesInOrder) {
  struct Case {
    const TableDesc* table;
    Query q;
    std::string_view want;
    // Counted after lists are spread, so it can differ from the number of arguments in the query.
    size_t params;
  };
  const TableDesc& cache = Describe<model::ExtractorVexoCache>();
  const TableDesc& motorist = Describe<model::Motorist>();
  const TableDesc& header = Describe<model::ExtractorVexo>();
  std::vector<Value> names = {std::string("a.csv"), std::string("b.csv"), std::string("c.csv")};
  // The list of three names is one argument for one mark and becomes three marks with three
  // values. An empty list becomes IN (NULL) with nothing to bind: it stays valid SQL and matches
  // no row, where IN () would be a syntax error.
  const Case kCases[] = {
      {&motorist, {}, "SELECT * FROM `motorist`", 0},
      {&motorist,
       {{"Id_motorist", "Motorist_code"}},
       "SELECT `id_motorist`,`motorist_code` FROM `motorist`",
       0},
      // Column names are looked up first, then field names; anything else stays as written.
      {&cache,
       {{"id", "Order_vexo_id", "COUNT(*)"}, "created_at >= ?", {Utc(2024, 3, 1)}, "id"},
       "SELECT `id`,`order_vexo_id`,COUNT(*) FROM `extractor_vexo` WHERE created_at >= ? "
       "ORDER BY id",
       1},
      {&header,
       {{}, "file_name IN ?", {names}, ""},
       "SELECT * FROM `extractor_vexo` WHERE file_name IN (?,?,?)",
       3},
      {&header,
       {{}, "file_name IN ?", {std::vector<Value>{}}, ""},
       "SELECT * FROM `extractor_vexo` WHERE file_name IN (NULL)",
       0},
      // Condition and order texts go unchanged, doubled blanks included.
      {&header,
       {{}, "nomor_nota  LIKE ? AND id > ?", {"VEXO/%", uint64_t{7}}, "id  desc"},
       "SELECT * FROM `extractor_vexo` WHERE nomor_nota  LIKE ? AND id > ? ORDER BY id  desc",
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Statement st;
    Error err = SelectStatement(*c.table, c.q, &st);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(st.sql, c.want);
    EXPECT_EQ(st.params.size(), c.params);
  }
}

TEST(FirstStatementTest, OrdersByTheKeyAndLimitsToOneRow) {
  struct Case {
    const TableDesc* table;
    Query q;
    std::string_view want;
  };
  const TableDesc& header = Describe<model::ExtractorVexo>();
  // The key follows the caller's own order as a tie-break, so rows with an equal nomor_nota still
  // give a definite first one. It is written with its table name, unlike the caller's text, which
  // is kept as it stands.
  const Case kCases[] = {
      {&header,
       {{}, "nomor_nota  LIKE ?", {"VEXO/20240307/%"}, "nomor_nota desc"},
       "SELECT * FROM `extractor_vexo` WHERE nomor_nota  LIKE ? ORDER BY nomor_nota "
       "desc,`extractor_vexo`.`id` LIMIT 1"},
      {&header,
       {{}, "order_vexo_id = ?", {int64_t{5}}, ""},
       "SELECT * FROM `extractor_vexo` WHERE order_vexo_id = ? ORDER BY `extractor_vexo`.`id` "
       "LIMIT 1"},
      {&header,
       {{"id"}, "", {}, ""},  // the selection does not apply: all columns
       "SELECT * FROM `extractor_vexo` ORDER BY `extractor_vexo`.`id` LIMIT 1"},
      {&Describe<model::Product>(),
       {{}, "product_code = ?", {"P1"}, ""},
       "SELECT * FROM `product` WHERE product_code = ? LIMIT 1"},  // no key to order by
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Statement st;
    ASSERT_TRUE(FirstStatement(*c.table, c.q, &st).ok());
    EXPECT_EQ(st.sql, c.want);
  }
}

TEST(SelectStatementTest, CountsArgumentsAgainstPlaceholders) {
  const TableDesc& header = Describe<model::ExtractorVexo>();
  Statement st;
  // Two marks against one value: the mismatch is reported while the statement is built, before
  // anything could be sent.
  EXPECT_EQ(SelectStatement(header, {{}, "id > ? AND id < ?", {uint64_t{1}}, ""}, &st).message(),
            "sql: expected 2 arguments, got 1");
  // A value without a condition is refused too, rather than dropped, because there is no mark it
  // could belong to.
  EXPECT_EQ(SelectStatement(header, {{}, "", {uint64_t{1}}, ""}, &st).message(),
            "sql: expected 0 arguments, got 1");
}

TEST(BoundTimeTextTest, DateThenClockThenFraction) {
  struct Case {
    absl::Time t;
    absl::TimeZone zone;
    std::string_view want;
  };
  const absl::TimeZone u = absl::UTCTimeZone();
  // The clock is left out only when the time of day is exactly zero in the given zone: 00:00:00.25
  // keeps it. The fraction loses its trailing zeros but may run to nine digits. 10:00 UTC becomes
  // 17:00 in Jakarta, and years below 1000 are padded to four digits.
  const Case kCases[] = {
      {kZeroTime, u, "0000-00-00"},
      {Utc(2024, 3, 7), u, "2024-03-07"},  // midnight: the date alone, ten characters
      {Utc(2024, 3, 7, 10, 20, 30), u, "2024-03-07 10:20:30"},
      {Utc(2024, 3, 7, 10, 20, 30) + absl::Milliseconds(500), u, "2024-03-07 10:20:30.5"},
      {Utc(2024, 3, 7, 10, 20, 30) + absl::Nanoseconds(123456789), u,
       "2024-03-07 10:20:30.123456789"},
      {Utc(2024, 3, 7) + absl::Milliseconds(250), u, "2024-03-07 00:00:00.25"},
      {Utc(2024, 3, 7, 10), jakarta(), "2024-03-07 17:00:00"},
      {Utc(2024, 3, 6, 17), jakarta(), "2024-03-07"},  // midnight in the connection's zone
      {Utc(999, 1, 2, 3, 4, 5), u, "0999-01-02 03:04:05"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(BoundTimeText(c.t, c.zone), c.want);
  }
}

TEST(BoundTimePartsTest, CivilPartsInTheZoneCutToMicroseconds) {
  struct Case {
    std::string_view name;
    absl::Time t;
    absl::TimeZone zone;
    bool ok;
    DateTimeParts want;
  };
  const absl::TimeZone u = absl::UTCTimeZone();
  // The fraction counts forward from its second even before 1970, so 250 microseconds after
  // 23:59:59 stay 250 and do not turn negative. Cutting keeps 999999999 nanoseconds within the old
  // year, where rounding would carry into the next. Year 10000 is refused, as it has more than
  // four digits.
  const Case kCases[] = {
      {"zero time", kZeroTime, u, true, {}},
      {"midnight", Utc(2024, 3, 7), u, true, {2024, 3, 7, 0, 0, 0, 0}},
      {"nanoseconds cut, not rounded",
       Utc(2024, 3, 7, 10, 20, 30) + absl::Nanoseconds(123456789),
       u,
       true,
       {2024, 3, 7, 10, 20, 30, 123456}},
      {"just below a second",
       Utc(2024, 12, 31, 23, 59, 59) + absl::Nanoseconds(999999999),
       u,
       true,
       {2024, 12, 31, 23, 59, 59, 999999}},
      {"connection zone", Utc(2024, 3, 6, 17), jakarta(), true, {2024, 3, 7, 0, 0, 0, 0}},
      {"before 1970",
       Utc(1969, 12, 31, 23, 59, 59) + absl::Microseconds(250),
       u,
       true,
       {1969, 12, 31, 23, 59, 59, 250}},
      {"year 10000", Utc(10000, 1, 1), u, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Filled with nines so that a part left unwritten shows, above all in the zero time, where
    // each part must become 0.
    DateTimeParts got{9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(BoundTimeParts(c.t, c.zone, &got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second, got.micros),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute,
                       c.want.second, c.want.micros));
  }
}

TEST(ExplainStatementTest, WritesArgumentsOut) {
  // One value for each of the eight marks below, in order; the three in the middle fill the IN
  // list.
  std::vector<Value> params = {
      std::string("it's"),
      uint64_t{18446744073709551615u},
      int64_t{-3},
      Utc(2024, 3, 7, 10, 20, 30) + absl::Microseconds(123456),
      Utc(2024, 3, 7, 10, 20, 30) + absl::Milliseconds(500),
      Utc(2024, 3, 7),
      kZeroTime,
      Null{},
  };
  // Times here are cut to milliseconds, so .123456 shows as .123 while .5 stays short. Midnight
  // and the zero time keep their clock, unlike in BoundTimeText. Numbers and NULL stand without
  // quotes, and the quote in the text is escaped with a backslash.
  EXPECT_EQ(ExplainStatement("a = ? AND b = ? AND c = ? AND d IN (?,?,?) AND e = ? AND f = ?",
                             params, absl::UTCTimeZone()),
            "a = 'it\\'s' AND b = 18446744073709551615 AND c = -3 AND d IN ('2024-03-07 "
            "10:20:30.123','2024-03-07 10:20:30.5','2024-03-07 00:00:00') AND e = '0000-00-00 "
            "00:00:00' AND f = NULL");
  // The zone applies here as well: 10:00 UTC is written as 17:00.
  EXPECT_EQ(ExplainStatement("d = ?", {Utc(2024, 3, 7, 10)}, jakarta()),
            "d = '2024-03-07 17:00:00'");
  EXPECT_EQ(ExplainStatement("x = ? AND y = ?", {int64_t{1}}, absl::UTCTimeZone()),
            "x = 1 AND y = ?");  // more marks than values: the rest stays
}

}  // namespace
}  // namespace orderloader::database
