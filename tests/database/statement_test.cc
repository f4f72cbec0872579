#include "database/statement.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "base/output_style.h"
#include "database/diagnostics.h"
#include "database/records.h"
#include "fakes/diagnostic_capture.h"
#include "gtest/gtest.h"
#include "model/extractor_data_vexo.h"
#include "model/extractor_vexo.h"
#include "model/extractor_vexoCache.h"
#include "model/motorist.h"
#include "model/product.h"

namespace orderloader::database {
namespace {

absl::Time utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

absl::TimeZone jakarta() {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone("Asia/Jakarta", &z));
  return z;
}

TEST(QuoteNameTest, DoublesBackquotes) {
  EXPECT_EQ(QuoteName("extractor_vexo"), "`extractor_vexo`");
  EXPECT_EQ(QuoteName("odd`name"), "`odd``name`");
}

TEST(SelectStatementTest, WritesClausesInOrder) {
  struct Case {
    const TableDesc* table;
    Query q;
    std::string_view want;
    size_t params;
  };
  const TableDesc& cache = Describe<model::ExtractorVexoCache>();
  const TableDesc& motorist = Describe<model::Motorist>();
  const TableDesc& header = Describe<model::ExtractorVexo>();
  std::vector<Value> names = {std::string("a.csv"), std::string("b.csv"), std::string("c.csv")};
  const Case kCases[] = {
      {&motorist, {}, "SELECT * FROM `motorist`", 0},
      {&motorist,
       {{"Id_motorist", "Motorist_code"}},
       "SELECT `id_motorist`,`motorist_code` FROM `motorist`",
       0},
      // Column names are looked up first, then field names; anything else stays as written.
      {&cache,
       {{"id", "Order_vexo_id", "COUNT(*)"}, "created_at >= ?", {utc(2024, 3, 1)}, "id"},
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
  EXPECT_EQ(SelectStatement(header, {{}, "id > ? AND id < ?", {uint64_t{1}}, ""}, &st).message(),
            "sql: expected 2 arguments, got 1");
  EXPECT_EQ(SelectStatement(header, {{}, "", {uint64_t{1}}, ""}, &st).message(),
            "sql: expected 0 arguments, got 1");
}

TEST(InsertSqlTest, GroupsPerRowAndKeyLast) {
  const TableDesc& line = Describe<model::ExtractorDataVexo>();
  std::vector<Row> rows(2);
  ToRow(model::ExtractorDataVexo{}, &rows[0]);
  model::ExtractorDataVexo withKey;
  withKey.Id = 7;
  ToRow(withKey, &rows[1]);
  constexpr std::string_view kHead =
      "INSERT INTO `extractor_data_vexo` (`extractor_id`,`product_code`,`qty`,`price`,"
      "`price_total`,`is_processed`,`created_at`,`processed_at`";
  EXPECT_EQ(InsertSql(MakeInsertShape(line, false, false), rows.data(), 1),
            std::string(kHead) + ") VALUES (?,?,?,?,?,?,?,?)");
  EXPECT_EQ(InsertSql(MakeInsertShape(line, false, true), rows.data(), 1),
            std::string(kHead) + ") VALUES (?,?,?,?,?,?,?,?) RETURNING `id`");
  InsertShape keyed = MakeInsertShape(line, true, true);
  EXPECT_EQ(InsertSql(keyed, rows.data(), 2),
            std::string(kHead) +
                ",`id`) VALUES (?,?,?,?,?,?,?,?,DEFAULT),(?,?,?,?,?,?,?,?,?) RETURNING `id`");
  std::vector<const Value*> params;
  AppendInsertParams(keyed, rows[0], &params);
  AppendInsertParams(keyed, rows[1], &params);
  ASSERT_EQ(params.size(), 17u);
  EXPECT_EQ(*params.back(), Value(uint64_t{7}));
  // A table without a key has neither the key column nor RETURNING.
  EXPECT_EQ(InsertSql(MakeInsertShape(Describe<model::Product>(), true, true), rows.data(), 0),
            "INSERT INTO `product` (`id_product`,`product_code`) VALUES ");
}

TEST(BoundTimeTextTest, DateThenClockThenFraction) {
  struct Case {
    absl::Time t;
    absl::TimeZone zone;
    std::string_view want;
  };
  const absl::TimeZone u = absl::UTCTimeZone();
  const Case kCases[] = {
      {kZeroTime, u, "0000-00-00"},
      {utc(2024, 3, 7), u, "2024-03-07"},  // midnight: the date alone, ten characters
      {utc(2024, 3, 7, 10, 20, 30), u, "2024-03-07 10:20:30"},
      {utc(2024, 3, 7, 10, 20, 30) + absl::Milliseconds(500), u, "2024-03-07 10:20:30.5"},
      {utc(2024, 3, 7, 10, 20, 30) + absl::Nanoseconds(123456789), u,
       "2024-03-07 10:20:30.123456789"},
      {utc(2024, 3, 7) + absl::Milliseconds(250), u, "2024-03-07 00:00:00.25"},
      {utc(2024, 3, 7, 10), jakarta(), "2024-03-07 17:00:00"},
      {utc(2024, 3, 6, 17), jakarta(), "2024-03-07"},  // midnight in the connection's zone
      {utc(999, 1, 2, 3, 4, 5), u, "0999-01-02 03:04:05"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(BoundTimeText(c.t, c.zone), c.want);
  }
}

TEST(ExplainStatementTest, WritesArgumentsOut) {
  std::vector<Value> params = {
      std::string("it's"),
      uint64_t{18446744073709551615u},
      int64_t{-3},
      utc(2024, 3, 7, 10, 20, 30) + absl::Microseconds(123456),
      utc(2024, 3, 7, 10, 20, 30) + absl::Milliseconds(500),
      utc(2024, 3, 7),
      kZeroTime,
      Null{},
  };
  EXPECT_EQ(ExplainStatement("a = ? AND b = ? AND c = ? AND d IN (?,?,?) AND e = ? AND f = ?",
                             params, absl::UTCTimeZone()),
            "a = 'it\\'s' AND b = 18446744073709551615 AND c = -3 AND d IN ('2024-03-07 "
            "10:20:30.123','2024-03-07 10:20:30.5','2024-03-07 00:00:00') AND e = '0000-00-00 "
            "00:00:00' AND f = NULL");
  EXPECT_EQ(ExplainStatement("d = ?", {utc(2024, 3, 7, 10)}, jakarta()),
            "d = '2024-03-07 17:00:00'");
  EXPECT_EQ(ExplainStatement("x = ? AND y = ?", {int64_t{1}}, absl::UTCTimeZone()),
            "x = 1 AND y = ?");  // more marks than values: the rest stays
}

TEST(ExplainInsertTest, WritesTheWholeBatchAsOneStatement) {
  std::vector<model::Motorist> list(2);
  list[0].Motorist_code = "M'1";
  list[1].Id_motorist = 9;
  list[1].Motorist_code = "M2";
  RecordRows<model::Motorist> rows(&list);
  const TableDesc& t = Describe<model::Motorist>();
  EXPECT_EQ(ExplainInsert(MakeInsertShape(t, true, true), rows, absl::UTCTimeZone()),
            "INSERT INTO `motorist` (`motorist_code`,`id_motorist`) VALUES "
            "('M\\'1',DEFAULT),('M2',9) RETURNING `id_motorist`");
  EXPECT_EQ(ExplainInsert(MakeInsertShape(t, false, false), rows, absl::UTCTimeZone()),
            "INSERT INTO `motorist` (`motorist_code`) VALUES ('M\\'1'),('M2')");
}

// A batch written out in several pieces comes out whole and in order, with one comma between
// rows also where pieces meet.
TEST(ExplainInsertTest, WritesLargeBatchesInOrder) {
  std::vector<model::Motorist> list(5000);
  std::string want = "INSERT INTO `motorist` (`motorist_code`,`id_motorist`) VALUES ";
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].Motorist_code = "M'" + std::to_string(i);
    if (i == 2048) list[i].Id_motorist = 3;
    if (i > 0) want += ",";
    want += "('M\\'" + std::to_string(i) + "'," + (i == 2048 ? "3" : "DEFAULT") + ")";
  }
  want += " RETURNING `id_motorist`";
  RecordRows<model::Motorist> rows(&list);
  const InsertShape shape = MakeInsertShape(Describe<model::Motorist>(), true, true);
  std::string joined;
  ExplainInsertTo(shape, rows, absl::UTCTimeZone(),
                  [&](std::string_view piece) { joined.append(piece); });
  EXPECT_EQ(joined, want);
  EXPECT_EQ(ExplainInsert(shape, rows, absl::UTCTimeZone()), want);
}

TEST(SupportsReturningTest, NeedsMariaDb105OrLater) {
  struct Case {
    std::string_view version;
    bool want;
  };
  constexpr Case kCases[] = {
      {"10.11.19-MariaDB-0+deb12u1", true},
      {"10.5.0-MariaDB", true},
      {"11.4.2-MariaDB-log", true},
      {"10.4.32-MariaDB", false},
      {"5.5.5-10.4.1-MariaDB", false},
      {"8.0.36", false},  // no RETURNING in other servers, whatever the number
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(SupportsReturning(c.version), c.want);
  }
}

TEST(DiagnosticsTest, EntryForms) {
  absl::Time when = absl::FromCivil(absl::CivilSecond(2024, 3, 7, 9, 5, 1), LocalZone());
  EXPECT_EQ(FormatDiagnostic(when, "text"), "\r\n2024/03/07 09:05:01 text\n");
  EXPECT_EQ(FormatDiagnostic(when, "text\n"), "\r\n2024/03/07 09:05:01 text\n");
  EXPECT_EQ(FailedStatementText("src/x.cc:12", "record not found", 1.23456, 0,
                                "SELECT * FROM `t` LIMIT 1"),
            "\33[31;1msrc/x.cc:12 \33[35;1mrecord not found\n\33[0m\33[33m[1.235ms] "
            "\33[34;1m[rows:0]\33[0m SELECT * FROM `t` LIMIT 1");
  EXPECT_EQ(SlowStatementText("src/x.cc:12", 250.5, 3, "SELECT 1"),
            "\33[32msrc/x.cc:12 \33[33mSLOW SQL >= 200ms\n\33[0m\33[31;1m[250.500ms] "
            "\33[33m[rows:3]\33[35m SELECT 1\33[0m");
  EXPECT_EQ(OpenFailureText("src/main.cc:40", "Error 1045 (28000): Access denied"),
            "\33[35msrc/main.cc:40\n\33[0m\33[31m[error] \33[0mfailed to initialize database, "
            "got error Error 1045 (28000): Access denied");
}

// What fd 1 receives while fn runs.
std::string capturedStdout(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  EXPECT_NE(tmp, nullptr);
  const int saved = dup(1);
  dup2(fileno(tmp), 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// The entry without its stamp ("\n<yyyy>/<mm>/<dd> <HH>:<MM>:<SS> ", the CR dropped as for any
// stream that is not a terminal), which is the clock's.
std::string withoutStamp(const std::string& entry) {
  constexpr size_t kStamp = 1 + 20;
  EXPECT_GE(entry.size(), kStamp);
  EXPECT_EQ(entry.substr(0, 1), "\n");
  return entry.substr(std::min(entry.size(), kStamp));
}

// A text as a file receives it: no colour codes, no carriage returns.
std::string plain(const std::string& text) {
  return Styled(OutputStyle{.colour = false}, Priority::kInfo, text);
}

// A statement written piecewise reaches standard output, and a test sink, exactly as the whole
// text does.
TEST(DiagnosticsTest, PiecewiseStatementsPrintTheSameEntries) {
  const StatementWriter sql = [](const std::function<void(std::string_view)>& emit) {
    emit("INSERT INTO `t` (`a`) VALUES ");
    emit("");
    emit("('x'),('y')");
  };
  const std::string whole = "INSERT INTO `t` (`a`) VALUES ('x'),('y')";
  EXPECT_EQ(withoutStamp(capturedStdout([&] { PrintSlowStatement("src/x.cc:12", 250.5, 2, sql); })),
            plain(SlowStatementText("src/x.cc:12", 250.5, 2, whole) + "\n"));
  EXPECT_EQ(
      withoutStamp(capturedStdout(
          [&] { PrintFailedStatement("src/x.cc:12", "Error 1062 (23000): dup", 1.5, 0, sql); })),
      plain(FailedStatementText("src/x.cc:12", "Error 1062 (23000): dup", 1.5, 0, whole) + "\n"));
  const StatementWriter endsInLineFeed = [](const std::function<void(std::string_view)>& emit) {
    emit("SELECT 1\n");
  };
  EXPECT_EQ(withoutStamp(capturedStdout(
                [&] { PrintFailedStatement("src/x.cc:12", "e", 1.5, 0, endsInLineFeed); })),
            plain(FailedStatementText("src/x.cc:12", "e", 1.5, 0, "SELECT 1\n")));  // no second LF

  fakes::DiagnosticCapture capture;
  PrintSlowStatement("src/x.cc:12", 250.5, 2, sql);
  EXPECT_EQ(capture.entries(),
            std::vector<std::string>{SlowStatementText("src/x.cc:12", 250.5, 2, whole)});
}

}  // namespace
}  // namespace orderloader::database
