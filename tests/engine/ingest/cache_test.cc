// The refresh policy of the reference-data cache on a fake clock, in the host's zone.

#include "engine/ingest/cache.h"

#include "engine/ingest/ingest_testing.h"
#include "fakes/fake_clock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using testutil::Local;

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

}  // namespace
}  // namespace orderloader::ingest
