#include "database/batch_insert.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "database/records.h"
#include "database/statement.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model/extractor_data_vexo.h"
#include "model/extractor_vexo.h"
#include "model/motorist.h"
#include "model/product.h"

namespace orderloader::database {
namespace {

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

// Counts the rows the diagnostic asks for: writing out a failed insert of a million rows must
// not walk all of them.
class CountingRows final : public RowSource {
 public:
  explicit CountingRows(size_t n) : n_(n) {}
  size_t size() const override { return n_; }
  void Get(size_t i, Row* row) const override {
    ++gets_;
    model::Motorist m;
    m.Motorist_code = "M" + std::to_string(i);
    if (i == n_ - 2) m.Id_motorist = 3;
    ToRow(m, row);
  }
  void SetKey(size_t, uint64_t) override {}
  size_t gets() const { return gets_; }

 private:
  size_t n_;
  mutable size_t gets_ = 0;
};

// A large batch shows its first and last rows and the count of those between, whatever its
// size; the pieces join into the same text, with one comma between rows.
TEST(ExplainInsertTest, ShowsTheEndsOfALargeBatch) {
  const InsertShape shape = MakeInsertShape(Describe<model::Motorist>(), true, true);
  struct Case {
    size_t rows;
    std::string_view want;
  };
  constexpr std::string_view kHead =
      "INSERT INTO `motorist` (`motorist_code`,`id_motorist`) VALUES ";
  const Case kCases[] = {
      {6, "('M0',DEFAULT),('M1',DEFAULT),('M2',DEFAULT),('M3',DEFAULT),('M4',3),('M5',DEFAULT)"},
      {7,
       "('M0',DEFAULT),('M1',DEFAULT),('M2',DEFAULT),... 1 rows left out ...,"
       "('M4',DEFAULT),('M5',3),('M6',DEFAULT)"},
      {1000000,
       "('M0',DEFAULT),('M1',DEFAULT),('M2',DEFAULT),... 999994 rows left out ...,"
       "('M999997',DEFAULT),('M999998',3),('M999999',DEFAULT)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rows);
    CountingRows rows(c.rows);
    std::string joined;
    ExplainInsertTo(shape, rows, absl::UTCTimeZone(),
                    [&](std::string_view piece) { joined.append(piece); });
    EXPECT_EQ(joined, StrCat(kHead, c.want, " RETURNING `id_motorist`"));
    EXPECT_EQ(rows.gets(), std::min<size_t>(c.rows, 2 * kExplainedEndRows));
    EXPECT_EQ(ExplainInsert(shape, rows, absl::UTCTimeZone()), joined);
  }
}

// A long text shows its first bytes, never half a character, and how much was left out; its
// quotes are still escaped, and a text at the limit is shown whole.
TEST(ExplainInsertTest, CutsLongValues) {
  const std::string atLimit(kExplainedTextBytes, 'a');
  // "é" is two bytes; the second would stand at the limit, so the cut comes before the first.
  const std::string straddling = std::string(kExplainedTextBytes - 1, 'b') + "\xC3\xA9" + "tail";
  const std::string huge = "it's" + std::string(8u << 20, 'x');
  struct Case {
    std::string_view name;
    const std::string* code;
    std::string want;
  };
  const Case kCases[] = {
      {"at the limit", &atLimit, StrCat("'", atLimit, "'")},
      {"a character across the limit", &straddling,
       StrCat("'", std::string(kExplainedTextBytes - 1, 'b'), "'...(6 bytes left out)")},
      {"8 MiB", &huge,
       StrCat("'it\\'s", std::string(kExplainedTextBytes - 4, 'x'), "'...(",
              huge.size() - kExplainedTextBytes, " bytes left out)")},
  };
  const InsertShape shape = MakeInsertShape(Describe<model::Motorist>(), false, false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<model::Motorist> list(1);
    list[0].Motorist_code = *c.code;
    RecordRows<model::Motorist> rows(&list);
    EXPECT_EQ(ExplainInsert(shape, rows, absl::UTCTimeZone()),
              StrCat("INSERT INTO `motorist` (`motorist_code`) VALUES (", c.want, ")"));
  }
}

// Motorists whose codes are `bytes` long; the plan counts 2 + bytes + 9 for each in an execute
// packet, and 10 for the key that any of them may hold.
std::vector<model::Motorist> motorists(size_t n, size_t bytes) {
  std::vector<model::Motorist> list(n);
  for (model::Motorist& m : list) m.Motorist_code = std::string(bytes, 'm');
  return list;
}

// One statement until a limit would be passed: the placeholders per prepared statement (the
// key column counts once some row holds a key), or half the packet limit; then chunks of 1000
// rows, fewer where the largest row would not leave room for that many.
TEST(PlanInsertTest, SplitsOnlyBeyondThePlaceholderAndPacketLimits) {
  struct Case {
    std::string_view name;
    size_t rows;
    bool oneKeyed;  // the last row holds a key
    uint64_t maxPacket;
    size_t wantChunk;
  };
  constexpr uint64_t kLarge = 64u << 20;
  const Case kCases[] = {
      {"one row", 1, false, kLarge, 1},
      {"8 placeholders a row: 8191 rows fit", 8191, false, kLarge, 8191},
      {"8192 rows need 65536 placeholders", 8192, false, kLarge, 1000},
      {"9 placeholders with the key: 7281 rows fit", 7281, true, kLarge, 7281},
      {"7282 rows with the key do not", 7282, true, kLarge, 1000},
  };
  const TableDesc& line = Describe<model::ExtractorDataVexo>();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<model::ExtractorDataVexo> list(c.rows);
    if (c.oneKeyed) list.back().Id = 99;
    RecordRows<model::ExtractorDataVexo> rows(&list);
    InsertPlan plan = PlanInsert(line, rows, false, c.maxPacket);
    EXPECT_EQ(plan.rows, c.rows);
    EXPECT_EQ(plan.chunk, c.wantChunk);
    EXPECT_EQ(plan.split(), c.wantChunk < c.rows);
    EXPECT_EQ(plan.shape.withKey, c.oneKeyed);
    EXPECT_EQ(plan.shape.columns.size(), 8u);
  }

  struct PacketCase {
    std::string_view name;
    size_t rows, bytes;
    uint64_t maxPacket;
    size_t wantChunk;
  };
  const PacketCase kPacketCases[] = {
      {"1000 bytes in all, half a packet of 1000", 10, 79, 2000, 10},
      {"1000 bytes in all, half a packet of 500", 10, 79, 1000, 5},
      {"a row larger than half a packet still goes", 3, 989, 1000, 1},
  };
  const TableDesc& motorist = Describe<model::Motorist>();
  for (const PacketCase& c : kPacketCases) {
    SCOPED_TRACE(c.name);
    std::vector<model::Motorist> list = motorists(c.rows, c.bytes);
    RecordRows<model::Motorist> rows(&list);
    EXPECT_EQ(PlanInsert(motorist, rows, true, c.maxPacket).chunk, c.wantChunk);
  }
}

TEST(PlanInsertTest, ReturningOnlyWhereThereIsAKey) {
  std::vector<model::Motorist> list = motorists(2, 3);
  RecordRows<model::Motorist> rows(&list);
  EXPECT_TRUE(PlanInsert(Describe<model::Motorist>(), rows, true, 1u << 20).shape.returning);
  EXPECT_FALSE(PlanInsert(Describe<model::Motorist>(), rows, false, 1u << 20).shape.returning);
  std::vector<model::Product> products(2);
  RecordRows<model::Product> productRows(&products);
  InsertPlan plan = PlanInsert(Describe<model::Product>(), productRows, true, 1u << 20);
  EXPECT_FALSE(plan.shape.returning);
  EXPECT_FALSE(plan.shape.withKey);
}

// Keeps a copy of what it was given to bind, and on which thread.
struct RecordingBinder {
  std::vector<Value> bound;
  std::thread::id thread;
  void Bind(const std::vector<const Value*>& values, absl::TimeZone) {
    bound.clear();
    for (const Value* v : values) bound.push_back(*v);
    thread = std::this_thread::get_id();
  }
};

// The chunks cover the batch in order, each with its rows and their values bound in placeholder
// order; every chunk after the first is made ahead, off the caller's thread.
TEST(ChunkMakerTest, HandsOutEveryRowOnceInOrder) {
  std::vector<model::Motorist> list(2500);
  for (size_t i = 0; i < list.size(); ++i) list[i].Motorist_code = "M" + std::to_string(i);
  list[1500].Id_motorist = 7;  // a key: its value goes last in its row
  RecordRows<model::Motorist> rows(&list);
  const InsertShape shape = MakeInsertShape(Describe<model::Motorist>(), true, false);
  ChunkMaker<RecordingBinder> maker(rows, shape, absl::UTCTimeZone(), 1000, list.size());
  struct Want {
    size_t begin, count, values;
  };
  const Want kWant[] = {{0, 1000, 1000}, {1000, 1000, 1001}, {2000, 500, 500}};
  std::vector<std::thread::id> threads;
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.begin);
    InsertChunk<RecordingBinder>& c = maker.Take();
    ASSERT_EQ(c.begin, w.begin);
    ASSERT_EQ(c.count, w.count);
    ASSERT_EQ(c.params.size(), w.values);
    ASSERT_EQ(c.binder.bound.size(), w.values);
    std::vector<Value> want;
    for (size_t i = w.begin; i < w.begin + w.count; ++i) {
      want.push_back(list[i].Motorist_code);
      if (list[i].Id_motorist != 0) want.push_back(list[i].Id_motorist);
      EXPECT_EQ(KeyOf(Describe<model::Motorist>(), c.rows[i - w.begin]), list[i].Id_motorist);
    }
    EXPECT_EQ(c.binder.bound, want);
    // The bound values are the chunk's own, which stay put until the next Take.
    EXPECT_EQ(c.params.front(), &c.rows.front()[1]);
    threads.push_back(c.binder.thread);
  }
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[1], std::this_thread::get_id());
  EXPECT_NE(threads[2], std::this_thread::get_id());
}

TEST(RefusesDataTest, DataAgainstOutagesRightsAndConflicts) {
  struct Case {
    unsigned code;
    bool want;
    std::string_view what;
  };
  constexpr Case kCases[] = {
      {1406, true, "data too long"},
      {1366, true, "incorrect string value"},
      {1292, true, "incorrect datetime value"},
      {1367, true, "illegal value for type"},
      {1264, true, "out of range"},
      {1048, true, "column cannot be null"},
      {1265, true, "data truncated"},
      {1153, true, "packet too large (server)"},
      {2020, true, "packet too large (client)"},
      {4025, true, "CHECK constraint failed"},
      {2006, false, "server has gone away"},
      {2013, false, "lost connection"},
      {1205, false, "lock wait timeout"},
      {1213, false, "deadlock"},
      {1142, false, "INSERT command denied"},
      {1044, false, "access denied to the database"},
      {1146, false, "table does not exist"},
      {1054, false, "unknown column"},
      {1062, false, "duplicate key"},
      {1927, false, "connection killed"},
      {0, false, "no error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RefusesData(c.code), c.want);
  }
}

// A batch over a table whose bad rows the server refuses with "bad <row>"; every statement tried
// is kept, and what went through is stored.
struct RefusingServer {
  std::set<size_t> bad;
  std::vector<std::vector<size_t>> tried;
  std::vector<size_t> stored;
  int outageAt = -1;  // this statement (0-based) fails as a lost connection would

  Error Try(const std::vector<size_t>& rows, bool* refusesData) {
    tried.push_back(rows);
    if (static_cast<int>(tried.size()) - 1 == outageAt) {
      *refusesData = false;
      return Error("Error 2013 (HY000): Lost connection to server during query");
    }
    for (size_t r : rows) {
      if (bad.contains(r)) {
        *refusesData = true;
        return Error(StrCat("bad ", r));
      }
    }
    stored.insert(stored.end(), rows.begin(), rows.end());
    return {};
  }
};

std::vector<size_t> positions(size_t n) {
  std::vector<size_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = i;
  return p;
}

// Every bad row is found with the server's message, every good one is stored once and in
// order, and the cost grows with the number of bad rows times the logarithm of the batch.
TEST(SeparateRefusedTest, FindsEachRefusedRowAtLogarithmicCost) {
  struct Case {
    std::string_view name;
    size_t rows;
    std::set<size_t> bad;
    size_t maxStatements;
  };
  const Case kCases[] = {
      {"all good: one statement", 1000, {}, 1},
      {"one bad row", 1, {0}, 1},
      {"one bad among 1000", 1000, {617}, 1 + 2 * 10},
      {"first and last of 100000", 100000, {0, 99999}, 1 + 2 * 2 * 17},
      {"five spread over 4096", 4096, {1, 2, 800, 2048, 4095}, 1 + 2 * 5 * 12},
      {"every row bad", 8, {0, 1, 2, 3, 4, 5, 6, 7}, 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RefusingServer server;
    server.bad = c.bad;
    std::vector<RefusedRow> refused;
    ASSERT_TRUE(SeparateRefused(
                    positions(c.rows),
                    [&](const std::vector<size_t>& r, bool* d) { return server.Try(r, d); },
                    &refused)
                    .ok());
    std::vector<RefusedRow> want;
    for (size_t b : c.bad) want.push_back(RefusedRow{b, StrCat("bad ", b)});
    EXPECT_EQ(refused, want);
    std::vector<size_t> good;
    for (size_t i = 0; i < c.rows; ++i) {
      if (!c.bad.contains(i)) good.push_back(i);
    }
    EXPECT_EQ(server.stored, good);
    EXPECT_LE(server.tried.size(), c.maxStatements);
    EXPECT_EQ(server.tried.front(), positions(c.rows));  // the whole batch goes first
  }
}

// A failure that is not the data's ends the search at once with that failure: nothing is
// declared refused for it, and what was found before stays listed.
TEST(SeparateRefusedTest, StopsAtAnOutage) {
  RefusingServer server;
  server.bad = {3};
  server.outageAt = 0;
  std::vector<RefusedRow> refused;
  auto tryRows = [&](const std::vector<size_t>& r, bool* d) { return server.Try(r, d); };
  EXPECT_EQ(SeparateRefused(positions(8), tryRows, &refused).message(),
            "Error 2013 (HY000): Lost connection to server during query");
  EXPECT_THAT(refused, ::testing::IsEmpty());
  EXPECT_EQ(server.tried.size(), 1u);

  // Rows 0..3, then 0..1 (stored), 2..3, then 2 (stored), 3 (refused), then 4..7 is cut off.
  RefusingServer later;
  later.bad = {3};
  later.outageAt = 6;
  auto tryLater = [&](const std::vector<size_t>& r, bool* d) { return later.Try(r, d); };
  EXPECT_FALSE(SeparateRefused(positions(8), tryLater, &refused).ok());
  EXPECT_EQ(refused, (std::vector<RefusedRow>{{3, "bad 3"}}));
  EXPECT_EQ(later.tried.size(), 7u);
}

TEST(PacketLimitRefusalTest, RefusesOnlyRowsThatCannotFit) {
  EXPECT_EQ(PacketLimitRefusal(1000, 4096), "");
  EXPECT_EQ(PacketLimitRefusal(3072, 4096), "");
  EXPECT_EQ(PacketLimitRefusal(3073, 4096),
            "row of about 4097 bytes is over the server's packet limit of 4096 bytes "
            "(max_allowed_packet)");
  // What the plan counts for a row of a 20 MiB code against the server's default of 16 MiB.
  std::vector<model::Motorist> list = motorists(1, 20u << 20);
  RecordRows<model::Motorist> rows(&list);
  const InsertPlan plan = PlanInsert(Describe<model::Motorist>(), rows, false, 16u << 20);
  EXPECT_NE(PacketLimitRefusal(plan.maxRowBytes, 16u << 20), "");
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

}  // namespace
}  // namespace orderloader::database
