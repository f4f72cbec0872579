// The run's compact list of lines must hand back exactly the records put in, whatever their
// values, and give back the texts of the lines it drops.

#include "engine/ingest/line_list.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "engine/ingest/ingest_testing.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using testutil::Text;
using testutil::Texts;

model::ExtractorDataVexo line(int64_t order, std::string product, absl::Time created) {
  model::ExtractorDataVexo l;
  l.Extractor_id = order;
  l.Product_code = std::move(product);
  l.Qty = order / 3;
  l.Price = -order;
  l.Price_total = INT64_MIN + order;
  l.Is_processed = "no";
  l.Created_at = created;
  return l;
}

TEST(LineListTest, GivesBackEveryRecordAsPutIn) {
  const absl::Time epoch = absl::UnixEpoch();
  struct Case {
    const char* what;
    model::ExtractorDataVexo line;
  };
  model::ExtractorDataVexo full = line(7, "P-7", absl::FromUnixNanos(1734700000123456789));
  full.Id = 99;
  full.Is_processed = "yes";
  full.Processed_at = absl::FromUnixMicros(-1);  // just before the epoch
  model::ExtractorDataVexo empty;                // zero times, empty texts
  model::ExtractorDataVexo wide = line(8, std::string(3 << 20, 'w'), epoch);  // over a block
  const std::vector<Case> cases = {
      {"every field set, nanoseconds and a time before the epoch", full},
      {"an empty record with the zero time", empty},
      {"a product code longer than a block of text", wide},
      {"the largest numbers",
       line(INT64_MAX, std::string("\xff\x00z", 3), epoch + absl::Nanoseconds(999999999))},
  };
  LineList list;
  for (const Case& c : cases) list.push_back(c.line);
  ASSERT_EQ(list.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    model::ExtractorDataVexo want = cases[i].line;
    want.Id = 0;  // the list holds lines not stored yet: their key is never kept
    EXPECT_EQ(Text(list[i]), Text(want));
    EXPECT_EQ(list.orderOf(i), want.Extractor_id);
    EXPECT_EQ(list.productOf(i), want.Product_code);
  }
  // A copy is a list of its own.
  LineList copy = list;
  list.clear();
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(copy.size(), cases.size());
  EXPECT_EQ(copy.productOf(2), wide.Product_code);
  copy.push_back(line(9, "after", epoch));
  EXPECT_EQ(copy.productOf(4), "after");
}

TEST(LineListTest, TruncateAndEraseKeepTheRestInOrder) {
  const absl::Time t = absl::FromUnixSeconds(1700000000);
  LineList list;
  std::vector<model::ExtractorDataVexo> want;
  for (int64_t i = 0; i < 2000; ++i) {
    // Long enough that the texts fill several blocks.
    want.push_back(line(i % 7, absl::StrCat("product-", i, std::string(900, 'x')), t));
    list.push_back(want.back());
  }
  // A file taken back: its lines and their texts go, and what comes next is stored after the rest.
  list.truncate(1500);
  want.resize(1500);
  want.push_back(line(5, "next file", t));
  list.push_back(want.back());
  EXPECT_EQ(Texts(list), Texts(want));

  list.eraseOrders([](int64_t order) { return order == 3 || order == 5; });
  std::erase_if(want, [](const model::ExtractorDataVexo& l) {
    return l.Extractor_id == 3 || l.Extractor_id == 5;
  });
  EXPECT_EQ(Texts(list), Texts(want));

  list.truncate(0);
  EXPECT_TRUE(list.empty());
  list.push_back(line(1, "again", t));
  EXPECT_EQ(list.productOf(0), "again");
}

}  // namespace
}  // namespace orderloader::ingest
