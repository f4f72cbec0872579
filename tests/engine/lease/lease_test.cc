#include "engine/lease/lease.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_lease_store.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::lease {
namespace {

using ::testing::ElementsAre;

TEST(LeaseSettingsTest, RefusesTimesThatCannotFence) {
  struct Case {
    LeaseSettings s;
    std::string_view want;  // "" for accepted
  };
  const Case kCases[] = {
      {{}, ""},  // 15 s life, 5 s renewal, 10 s deadline
      {{absl::Seconds(3), absl::Seconds(1), absl::Seconds(2)}, ""},
      {{absl::Seconds(15), absl::Seconds(5), absl::Seconds(15)},
       "ha: the deadline (15s) must be shorter than the lease life (15s)"},
      {{absl::Seconds(15), absl::Seconds(10), absl::Seconds(10)},
       "ha: the renewal interval (10s) must be shorter than the deadline (10s)"},
      {{absl::Seconds(15), absl::ZeroDuration(), absl::Seconds(10)},
       "ha: lease life (15s), renewal (0) and deadline (10s) must all be positive"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CheckSettings(c.s).message(), c.want);
  }
}

TEST(LeaseSettingsTest, HolderIsHostAndPid) { EXPECT_EQ(HolderName("web-2", 4711), "web-2:4711"); }

// Two instances on one row and one clock, as two hosts on one database.
class LeaseTest : public ::testing::Test {
 protected:
  fakes::FakeClock clock;
  fakes::FakeLeaseStore store{clock};
  Lease a{store, clock, "inbox", "host-a:1", LeaseSettings{}};
  Lease b{store, clock, "inbox", "host-b:2", LeaseSettings{}};
};

TEST_F(LeaseTest, FirstTakesOthersStandByAndLogOnce) {
  fakes::LogCapture log;
  EXPECT_EQ(a.Tick(), absl::Seconds(5));
  EXPECT_TRUE(a.active());
  EXPECT_EQ(a.epoch(), 1);
  EXPECT_TRUE(a.MayWork());
  for (int i = 0; i < 3; ++i) {  // polls at the renewal pace, one line for all of them
    EXPECT_EQ(b.Tick(), absl::Seconds(5));
    clock.Advance(absl::Seconds(5));
    a.Tick();
  }
  EXPECT_FALSE(b.active());
  EXPECT_FALSE(b.MayWork());
  EXPECT_THAT(log.lines(), ElementsAre("Taking over: lease inbox taken by host-a:1 with epoch 1",
                                       "Standing by: lease inbox is held by host-a:1 until "
                                       "2024-03-07 10:00:15.000000 UTC"));
}

TEST_F(LeaseTest, RenewsAndPollsOnlyAtTheirPace) {
  a.Tick();
  const int afterTake = store.statements();
  clock.Advance(absl::Seconds(2));
  EXPECT_EQ(a.Tick(), absl::Seconds(3));  // too early: no statement, sleep the rest
  EXPECT_EQ(store.statements(), afterTake);
  clock.Advance(absl::Seconds(3));
  EXPECT_EQ(a.Tick(), absl::Seconds(5));
  EXPECT_EQ(store.statements(), afterTake + 1);
  EXPECT_TRUE(a.active());
  EXPECT_EQ(store.epoch(), 1);  // a renewal keeps the epoch
}

// The leader paused (SIGSTOP) past the lease's life: the standby takes over under a new epoch;
// the old leader, once it runs again, stops starting steps, its fence matches nothing, and its
// next renewal makes it step down.
TEST_F(LeaseTest, PausedLeaderIsFencedAndStepsDown) {
  a.Tick();
  b.Tick();
  const Fence old = a.CurrentFence();
  EXPECT_TRUE(store.FenceMatches(old));

  clock.Advance(absl::Seconds(15));  // a is stopped: no renewal
  b.Tick();
  EXPECT_TRUE(b.active());
  EXPECT_EQ(b.epoch(), 2);
  EXPECT_TRUE(b.MayWork());

  fakes::LogCapture log;
  EXPECT_FALSE(a.MayWork());              // deadline passed, on its own monotonic clock
  EXPECT_FALSE(store.FenceMatches(old));  // a commit it had under way rolls back
  EXPECT_TRUE(store.FenceMatches(b.CurrentFence()));
  a.Tick();
  EXPECT_FALSE(a.active());
  EXPECT_THAT(log.lines(),
              ElementsAre("Lease inbox not renewed for 15s - starting no new step until it is",
                          "Stepping down: lease inbox of epoch 1 is held by another instance"));
  EXPECT_EQ(store.holder(), "host-b:2");
}

TEST_F(LeaseTest, DeadlineCountsFromTheLastSuccessfulRenewal) {
  a.Tick();
  fakes::LogCapture log;
  store.FailNext(100, "Error 2013 (HY000): Lost connection to server during query");
  clock.Advance(absl::Seconds(5));
  a.Tick();  // fails; the take at 0 s is still the last success
  clock.Advance(absl::Seconds(5) - absl::Milliseconds(1));
  EXPECT_TRUE(a.MayWork());
  clock.Advance(absl::Milliseconds(1));
  EXPECT_FALSE(a.MayWork());  // 10 s after the take
  a.Tick();                   // the same failure again: not logged twice
  EXPECT_TRUE(a.active());    // nobody took the lease: it may yet be renewed

  store.FailNext(0, "");
  clock.Advance(absl::Seconds(5));
  a.Tick();
  EXPECT_TRUE(a.MayWork());
  EXPECT_EQ(a.epoch(), 1);  // the same epoch: nothing was committed by anyone else
  EXPECT_THAT(log.lines(),
              ElementsAre("Error renewing lease inbox: Error 2013 (HY000): Lost connection to "
                          "server during query",
                          "Lease inbox not renewed for 10s - starting no new step until it is"));
}

TEST_F(LeaseTest, CleanStopHandsOverAtTheNextPoll) {
  a.Tick();
  b.Tick();
  clock.Advance(absl::Seconds(1));
  fakes::LogCapture log;
  ASSERT_TRUE(a.Release().ok());
  EXPECT_FALSE(a.active());
  EXPECT_FALSE(a.MayWork());
  EXPECT_TRUE(store.holder().empty());
  EXPECT_EQ(b.Tick(), absl::Seconds(4));  // not yet: its poll is due 5 s after the last one
  EXPECT_FALSE(b.active());
  clock.Advance(absl::Seconds(4));
  b.Tick();
  EXPECT_TRUE(b.active());
  EXPECT_EQ(b.epoch(), 2);
  EXPECT_TRUE(a.Release().ok());  // a second stop has nothing to give up
  EXPECT_THAT(log.lines(), ElementsAre("Released lease inbox of epoch 1",
                                       "Taking over: lease inbox taken by host-b:2 with epoch 2"));
}

TEST_F(LeaseTest, LostFenceStepsDownAndIgnoresARenewalUnderWay) {
  a.Tick();
  clock.Advance(absl::Seconds(5));
  // The commit's fence finds another epoch while the lease's task renews: the renewal's answer
  // (here still a success) must not make the instance active again.
  store.DuringRenew([&] { a.Lost(); });
  fakes::LogCapture log;
  a.Tick();
  EXPECT_FALSE(a.active());
  EXPECT_FALSE(a.MayWork());
  EXPECT_THAT(log.lines(), ElementsAre("Stepping down: the commit's lease check found lease "
                                       "inbox of epoch 1 held by another instance"));
}

TEST_F(LeaseTest, FailedTakeIsRetriedAtThePollPace) {
  store.FailNext(1, "Error 1146 (42S02): Table 'shop.orderloader_lease' doesn't exist");
  fakes::LogCapture log;
  EXPECT_EQ(a.Tick(), absl::Seconds(5));
  EXPECT_FALSE(a.active());
  clock.Advance(absl::Seconds(5));
  a.Tick();
  EXPECT_TRUE(a.active());
  EXPECT_THAT(log.lines(), ElementsAre("Error taking lease inbox: Error 1146 (42S02): Table "
                                       "'shop.orderloader_lease' doesn't exist",
                                       "Taking over: lease inbox taken by host-a:1 with epoch 1"));
}

TEST_F(LeaseTest, FenceCarriesTheEpochAndLife) {
  a.Tick();
  const Fence f = a.CurrentFence();
  EXPECT_EQ(f.sql, kFenceSql);
  EXPECT_EQ(f.lifeMicros, 15'000'000);
  EXPECT_EQ(f.name, "inbox");
  EXPECT_EQ(f.holder, "host-a:1");
  EXPECT_EQ(f.epoch, 1);
}

}  // namespace
}  // namespace orderloader::lease
