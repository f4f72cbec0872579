// The fake that engine tests run on: its keys, transactions and scripted failures must behave
// as the real layer's do, or engine tests would pass against a database that does not exist.
#include "fakes/fake_db.h"

#include <vector>

#include "database/records.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model/extractor_vexo.h"
#include "model/extractor_vexoCache.h"
#include "model/store.h"

namespace orderloader::fakes {
namespace {

using Kind = FakeDb::Call::Kind;

TEST(FakeDbTest, InsertAssignsKeysAndStoresRows) {
  FakeDb db;
  db.SetNextKey("extractor_vexo", 41);
  std::vector<model::ExtractorVexo> headers(3);
  headers[1].Id = 7;  // kept
  headers[0].Order_vexo_id = 100;
  int64_t affected = 0;
  ASSERT_TRUE(database::Insert(db, &headers, &affected).ok());
  EXPECT_EQ(affected, 3);
  EXPECT_EQ(headers[0].Id, 41u);
  EXPECT_EQ(headers[1].Id, 7u);
  EXPECT_EQ(headers[2].Id, 42u);
  // Read back through the two-column record, as the cache does.
  std::vector<model::ExtractorVexoCache> cache;
  ASSERT_TRUE(database::Find(db, &cache, {}).ok());
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache[0].Id, 41u);
  EXPECT_EQ(cache[0].Order_vexo_id, 100);
  EXPECT_EQ(db.calls(Kind::kInsert).at(0).rows.size(), 3u);

  std::vector<model::ExtractorVexo> none;
  EXPECT_TRUE(database::Insert(db, &none, &affected).Is(database::kEmptySlice));
}

TEST(FakeDbTest, TransactionStoresOnlyOnCommit) {
  FakeDb db;
  std::vector<model::Store> stores(2);
  int64_t affected = 0;
  {
    std::unique_ptr<database::Tx> tx;
    ASSERT_TRUE(db.Begin(&tx).ok());
    ASSERT_TRUE(database::Insert(*tx, &stores, &affected).ok());
    EXPECT_EQ(stores[1].Id_store, 2u);  // keys come at once, as with the real layer
  }                                     // dropped without commit: rolled back
  EXPECT_TRUE(db.Inserted<model::Store>().empty());

  std::unique_ptr<database::Tx> tx;
  ASSERT_TRUE(db.Begin(&tx).ok());
  std::vector<model::Store> more(1);
  ASSERT_TRUE(database::Insert(*tx, &more, &affected).ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(tx->Commit().message(), "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(db.Inserted<model::Store>().size(), 1u);
  std::vector<Kind> kinds;
  for (const auto& c : db.calls()) kinds.push_back(c.kind);
  EXPECT_THAT(kinds, testing::ElementsAre(Kind::kBegin, Kind::kTxInsert, Kind::kRollback,
                                          Kind::kBegin, Kind::kTxInsert, Kind::kCommit));
}

TEST(FakeDbTest, ScriptedResultsAndFailures) {
  FakeDb db;
  db.FailNextInserts(1, "Error 1205 (HY000): Lock wait timeout exceeded");
  std::vector<model::Store> stores(1);
  int64_t affected = 0;
  EXPECT_EQ(database::Insert(db, &stores, &affected).message(),
            "Error 1205 (HY000): Lock wait timeout exceeded");
  EXPECT_EQ(stores[0].Id_store, 0u);  // a failed insert writes no key
  EXPECT_TRUE(database::Insert(db, &stores, &affected).ok());

  db.QueueFind(std::vector<model::Store>{{5, "S5"}});
  std::vector<model::Store> read;
  ASSERT_TRUE(database::Find(db, &read, {}).ok());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].Customer_code, "S5");

  model::ExtractorVexo header;
  EXPECT_TRUE(database::First(db, &header, {{}, "nomor_nota LIKE ?", {"VEXO/%"}, ""})
                  .Is(database::kRecordNotFound));
  header.Nomor_nota = "VEXO/20240307/4";
  db.QueueFirst(header);
  model::ExtractorVexo got;
  ASSERT_TRUE(database::First(db, &got, {}).ok());
  EXPECT_EQ(got.Nomor_nota, "VEXO/20240307/4");
  EXPECT_EQ(db.calls(Kind::kFirst).at(0).query.where, "nomor_nota LIKE ?");
}

}  // namespace
}  // namespace orderloader::fakes
