#include "database/batch_insert.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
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
