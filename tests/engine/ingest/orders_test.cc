// The run's orders find each header by its order id through growth, a file taken back, dropped
// orders and headers appended directly, the first header of an id winning.

#include "engine/ingest/orders.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using Found = std::pair<size_t, bool>;

model::ExtractorVexo header(int64_t order) {
  model::ExtractorVexo h;
  h.Order_vexo_id = order;
  h.File_name = "a.csv";
  return h;
}

model::ExtractorDataVexo line(int64_t order) {
  model::ExtractorDataVexo l;
  l.Extractor_id = order;
  l.Product_code = "SKU";
  return l;
}

TEST(OrdersTest, FindsEveryHeaderByItsOrderId) {
  Orders orders;
  EXPECT_EQ(orders.find(1), (Found{0, false}));
  // Ids that are consecutive, far apart and negative, past several growths of the index.
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < 5000; ++i) ids.push_back(i % 3 == 0 ? -i : i * 1000003);
  for (int64_t id : ids) {
    orders.addHeader(header(id));
    orders.ExtractorDataVexo.push_back(line(id));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(orders.find(ids[i]), (Found{i, true})) << ids[i];
  }
  EXPECT_EQ(orders.find(7), (Found{0, false}));

  // A file taken back: its headers are no longer found, the others still are.
  orders.readFaults[ids[4000]].wraps = 1;
  orders.readFaults[ids[10]].wraps = 1;
  orders.truncate(4000, 4000);
  EXPECT_EQ(orders.find(ids[4000]), (Found{0, false}));
  EXPECT_EQ(orders.find(ids[3999]), (Found{3999, true}));
  EXPECT_FALSE(orders.readFaults.contains(ids[4000]));
  EXPECT_TRUE(orders.readFaults.contains(ids[10]));

  // Dropped orders: the rest keep their order and are found where they are now.
  orders.dropOrders([&](int64_t id) { return id == ids[0] || id == ids[1]; });
  EXPECT_EQ(orders.find(ids[0]), (Found{0, false}));
  EXPECT_EQ(orders.find(ids[2]), (Found{0, true}));
  EXPECT_EQ(orders.find(ids[3999]), (Found{3997, true}));
  EXPECT_EQ(orders.ExtractorDataVexo.size(), 3998u);

  orders.clear();
  EXPECT_EQ(orders.find(ids[2]), (Found{0, false}));
  EXPECT_TRUE(orders.ExtractorVexo.empty());
  EXPECT_TRUE(orders.ExtractorDataVexo.empty());
}

TEST(OrdersTest, HeadersAppendedDirectlyAreFoundOnceIndexedAgain) {
  Orders orders;
  orders.addHeader(header(1));
  orders.ExtractorVexo.push_back(header(2));
  orders.ExtractorVexo.push_back(header(1));  // a second header of an id: the first is found
  EXPECT_EQ(orders.find(2), (Found{0, false}));
  orders.reindex();
  EXPECT_EQ(orders.find(1), (Found{0, true}));
  EXPECT_EQ(orders.find(2), (Found{1, true}));
}

}  // namespace
}  // namespace orderloader::ingest
