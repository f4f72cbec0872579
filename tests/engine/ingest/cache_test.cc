// The reference-data cache on a fake clock, in the host's zone: the refresh policy, and the
// reads of a refresh over a FakeDb.

#include "engine/ingest/cache.h"

#include <set>
#include <string>
#include <vector>

#include "engine/ingest/ingest_testing.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_db.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::ElementsAre;
using testutil::Local;
using Kind = fakes::FakeDb::Call::Kind;

TEST(RefreshDueTest, Policy) {
  struct Case {
    std::string_view what;
    absl::Duration minAge;
    absl::Time last;  // the last complete refresh; kZeroTime for none
    absl::Time now;
    bool filled;  // whether any list holds something
    bool want;
  };
  const absl::Duration hour = absl::Hours(1), twelve = absl::Hours(12);
  const Case kCases[] = {
      {"00:20 after 00:10 the day before", hour, Local(2024, 3, 6, 0, 10, 0),
       Local(2024, 3, 7, 0, 20, 0), true, true},
      {"00:20 after 23:50", hour, Local(2024, 3, 6, 23, 50, 0), Local(2024, 3, 7, 0, 20, 0), true,
       false},
      {"01:00 is past hour 0", hour, Local(2024, 3, 5, 0, 10, 0), Local(2024, 3, 7, 1, 0, 0), true,
       false},
      {"00:59:59 is still hour 0", hour, Local(2024, 3, 6, 12, 0, 0), Local(2024, 3, 7, 0, 59, 59),
       true, true},
      {"exactly one hour", hour, Local(2024, 3, 6, 23, 20, 0), Local(2024, 3, 7, 0, 20, 0), true,
       true},
      {"empty lists, whatever the hour", hour, Local(2024, 3, 7, 12, 59, 0),
       Local(2024, 3, 7, 13, 0, 0), false, true},
      {"never completed, whatever the hour", hour, kZeroTime, Local(2024, 3, 7, 13, 0, 0), true,
       true},
      {"12 h: 00:30 after 00:05 the day before", twelve, Local(2024, 3, 6, 0, 5, 0),
       Local(2024, 3, 7, 0, 30, 0), true, true},
      {"12 h: 00:30 after 13:00 the day before", twelve, Local(2024, 3, 6, 13, 0, 0),
       Local(2024, 3, 7, 0, 30, 0), true, false},
      {"12 h: exactly twelve hours", twelve, Local(2024, 3, 6, 12, 30, 0),
       Local(2024, 3, 7, 0, 30, 0), true, true},
      {"12 h: 13:00 is past hour 0", twelve, Local(2024, 3, 5, 0, 5, 0),
       Local(2024, 3, 7, 13, 0, 0), true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DataCache cache;
    if (c.filled) cache.Product = {{1, "SKU-A"}};
    const bool completed = !IsZeroTime(c.last);
    fakes::FakeClock clock(completed ? c.last : c.now - absl::Hours(30));
    if (completed) {
      cache.latestRefesh = c.last;
      cache.latestRefeshMonotonic = clock.Monotonic();
    }
    clock.Advance(c.now - clock.Now());
    EXPECT_EQ(RefreshDue(cache, clock, c.minAge), c.want);
  }
}

// The wall clock may jump (a manual correction); the age counts on the monotonic clock only.
TEST(RefreshDueTest, AgeIsMeasuredOnTheMonotonicClock) {
  DataCache cache;
  cache.Store = {{1, "ST01"}};
  fakes::FakeClock clock(Local(2024, 3, 7, 0, 10, 0));
  cache.latestRefesh = clock.Now();
  cache.latestRefeshMonotonic = clock.Monotonic();
  clock.Advance(absl::Minutes(10));
  clock.SetNow(Local(2024, 3, 8, 0, 20, 0));  // a day later by the wall clock only
  EXPECT_FALSE(RefreshDue(cache, clock, absl::Hours(1)));
}

// Motorists, products, stores, then the headers of the last seven days; each read comes from a
// line of its own, which is what the database diagnostics name.
TEST(RefreshCacheTest, FourReadsInOrderEachFromItsOwnLine) {
  fakes::FakeClock clock(Local(2024, 3, 7, 10, 30, 5));
  fakes::FakeDb db;
  db.QueueFind(std::vector<model::Motorist>{{1, "TA01"}});
  db.QueueFind(std::vector<model::Product>{{2, "SKU-A"}});
  db.QueueFind(std::vector<model::Store>{{3, "ST01"}});
  db.QueueFind(std::vector<model::ExtractorVexoCache>{{7, 70}, {8, 80}});
  DataCache cache;
  std::string_view what;
  ASSERT_TRUE(RefreshCache(db, clock, &cache, /*allColumns=*/false, &what).ok());

  const std::vector<fakes::FakeDb::Call> finds = db.calls(Kind::kFind);
  ASSERT_EQ(finds.size(), 4u);
  std::vector<std::string> reads;
  std::set<unsigned> lines;
  for (const fakes::FakeDb::Call& f : finds) {
    std::string read = StrCat(f.table, ":");
    for (const std::string& s : f.query.select) StrAppend(&read, " ", s);
    StrAppend(&read, " | ", f.query.where, " | ", f.query.order);
    reads.push_back(read);
    EXPECT_TRUE(std::string_view(f.file).ends_with("engine/ingest/cache.cc")) << f.file;
    lines.insert(f.line);
  }
  EXPECT_THAT(reads, ElementsAre("motorist: Id_motorist Motorist_code |  | ",
                                 "product: Id_Product Product_Code |  | ",
                                 "store: Id_store Customer_code |  | ",
                                 "extractor_vexo: Id Order_vexo_id | created_at >= ? | id"));
  EXPECT_EQ(lines.size(), 4u);
  // Seven calendar days back at the same clock time; 2024 is a leap year.
  ASSERT_EQ(finds[3].query.args.size(), 1u);
  EXPECT_EQ(std::get<database::Value>(finds[3].query.args[0].v),
            database::Value(Local(2024, 2, 29, 10, 30, 5)));

  ASSERT_EQ(cache.Orders.size(), 2u);
  EXPECT_EQ(cache.Orders[1].Id, 8u);
  EXPECT_EQ(cache.Store[0].Customer_code, "ST01");
  EXPECT_EQ(cache.latestRefesh, clock.Now());
}

// The first read that fails ends the refresh with its own text: the lists read before it are
// replaced, the failed one and those after it keep what they held, and no refresh completed.
TEST(RefreshCacheTest, FirstFailedReadEndsTheRefreshWithItsText) {
  struct Case {
    std::string_view table;
    std::string_view what;
    std::vector<std::string> lists;  // motorist, product, store, order after the refresh
  };
  const Case kCases[] = {
      {"motorist", "Error caching Motorist:", {"OLD-M", "OLD-P", "OLD-S", "9"}},
      {"product", "Error caching Product:", {"NEW-M", "OLD-P", "OLD-S", "9"}},
      {"store", "Error caching Store:", {"NEW-M", "NEW-P", "OLD-S", "9"}},
      {"extractor_vexo", "Error caching Vexo Orders:", {"NEW-M", "NEW-P", "NEW-S", "9"}},
  };
  const std::string_view kTables[] = {"motorist", "product", "store", "extractor_vexo"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::FakeClock clock(Local(2024, 3, 7, 10, 30, 5));
    fakes::FakeDb db;
    if (c.table != "motorist") db.QueueFind(std::vector<model::Motorist>{{1, "NEW-M"}});
    if (c.table != "product") db.QueueFind(std::vector<model::Product>{{1, "NEW-P"}});
    if (c.table != "store") db.QueueFind(std::vector<model::Store>{{1, "NEW-S"}});
    if (c.table != "extractor_vexo") {
      db.QueueFind(std::vector<model::ExtractorVexoCache>{{10, 10}});
    }
    db.OnFind([](const database::TableDesc&, const database::Query&, std::vector<database::Row>*) {
      return Error("Error 2013 (HY000): Lost connection to server during query");
    });
    DataCache cache;
    cache.Motorist = {{9, "OLD-M"}};
    cache.Product = {{9, "OLD-P"}};
    cache.Store = {{9, "OLD-S"}};
    cache.Orders = {{9, 9}};
    std::string_view what;
    Error err = RefreshCache(db, clock, &cache, /*allColumns=*/false, &what);
    EXPECT_EQ(what, c.what);
    EXPECT_EQ(err.message(), "Error 2013 (HY000): Lost connection to server during query");
    EXPECT_EQ((std::vector<std::string>{
                  cache.Motorist.at(0).Motorist_code, cache.Product.at(0).Product_Code,
                  cache.Store.at(0).Customer_code, StrCat(cache.Orders.at(0).Order_vexo_id)}),
              c.lists);
    EXPECT_TRUE(IsZeroTime(cache.latestRefesh));
    std::vector<std::string> read, want;
    for (const fakes::FakeDb::Call& f : db.calls(Kind::kFind)) read.push_back(f.table);
    for (std::string_view t : kTables) {
      want.emplace_back(t);
      if (t == c.table) break;  // nothing is read after the failed one
    }
    EXPECT_EQ(read, want);
  }
}

}  // namespace
}  // namespace orderloader::ingest
