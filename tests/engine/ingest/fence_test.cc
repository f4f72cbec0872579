// The engine under the lease of several instances, on a FakeDb, a fake lease row and one fake
// clock for both: every save transaction ends with the lease check, a standby or a leader past
// its deadline starts nothing, a leader that lost the lease rolls back and keeps its files, and
// the moves a lost leader left are finished by the next holder before it reads anything.

#include <memory>
#include <string>
#include <vector>

#include "engine/ingest/archiving.h"
#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/run.h"
#include "engine/lease/lease.h"
#include "fakes/fake_lease_store.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Csv;
using testutil::Names;
using Kind = fakes::FakeDb::Call::Kind;

// The fence as the server answers it: one row changed while holder and epoch match the row.
// `before` runs first, as whatever happens while the statement is on its way.
fakes::FakeDb::ExecHandler answerFence(fakes::FakeLeaseStore& store,
                                       std::function<void()> before = {}) {
  return [&store, before](std::string_view sql, const std::vector<database::Arg>& args,
                          int64_t* affected) -> Error {
    if (before) before();
    EXPECT_EQ(sql, lease::kFenceSql);
    if (args.size() != 4) return Error("fence: wrong number of arguments");
    const auto& holder = std::get<std::string>(std::get<database::Value>(args[2].v));
    const int64_t epoch = std::get<int64_t>(std::get<database::Value>(args[3].v));
    *affected = store.Matches(holder, epoch) ? 1 : 0;
    return {};
  };
}

// Two instances, a and b, on one lease row, one database and one clock.
struct TwoInstances {
  explicit TwoInstances(absl::Time now) : clock(now) {}
  fakes::FakeClock clock;
  fakes::FakeLeaseStore store{clock};
  lease::Lease a{store, clock, "inbox", "host-a:1", lease::LeaseSettings{}};
  lease::Lease b{store, clock, "inbox", "host-b:2", lease::LeaseSettings{}};
  fakes::FakeDb db;

  // Time passes beyond the lease's life with a stopped: b takes the lapsed lease.
  void pauseA() {
    clock.Advance(absl::Seconds(16));
    b.Tick();
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& c : db.calls()) out.push_back(c.kind);
    return out;
  }
};

class FenceTest : public testutil::IngestTest {
 protected:
  FenceTest() {
    cache_.Store = {{1, "ST01"}};
    cache_.Product = {{1, "SKU-A"}, {2, "SKU-B"}};
    put("a.csv", Csv({{.order = "1"}, {.order = "1", .sku = "SKU-B"}}));
  }
  // An engine of w's database under the lease l.
  std::unique_ptr<Vexo> engineOf(TwoInstances& w, lease::Lease& l) {
    auto v = std::make_unique<Vexo>(cfg_, cache_.References(), &w.db, w.clock, fs_);
    v->UseLease(&l);
    return v;
  }
};

TEST_F(FenceTest, SaveEndsWithTheLeaseCheckOfTheCurrentEpoch) {
  TwoInstances w(clock_.Now());
  w.db.OnExec(answerFence(w.store));
  w.a.Tick();
  ASSERT_TRUE(engineOf(w, w.a)->IngestVexoOrder().ok());
  // The processed-order refresh, the note lookup, then the transaction.
  EXPECT_THAT(w.kinds(), ElementsAre(Kind::kFind, Kind::kFirst, Kind::kBegin, Kind::kTxInsert,
                                     Kind::kTxInsert, Kind::kTxExec, Kind::kCommit));
  const fakes::FakeDb::Call fence = w.db.calls(Kind::kTxExec).at(0);
  std::vector<database::Value> args;
  for (const database::Arg& arg : fence.args) args.push_back(std::get<database::Value>(arg.v));
  EXPECT_THAT(args, ElementsAre(database::Value(int64_t{15000000}), database::Value("inbox"),
                                database::Value("host-a:1"), database::Value(int64_t{1})));
  EXPECT_EQ(w.db.Inserted<model::ExtractorVexo>().size(), 1u);
  EXPECT_THAT(Names(inbox_), IsEmpty());
  EXPECT_EQ(Names(archive_).size(), 1u);
}

// A standby, and a leader whose last renewal is older than the deadline, touch neither the
// inbox nor the database.
TEST_F(FenceTest, NothingStartsWithoutAFreshLease) {
  TwoInstances w(clock_.Now());
  w.a.Tick();
  w.b.Tick();  // stands by
  struct Case {
    const char* name;
    lease::Lease* lease;
    absl::Duration after;
  };
  const Case kCases[] = {
      {"standby", &w.b, absl::ZeroDuration()},
      {"leader past its deadline", &w.a, absl::Seconds(10)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    w.clock.Advance(c.after);
    EXPECT_TRUE(engineOf(w, *c.lease)->IngestVexoOrder().Is(lease::kNotActive));
    EXPECT_THAT(w.db.calls(), IsEmpty());
    EXPECT_THAT(Names(inbox_), ElementsAre("a.csv"));
    EXPECT_THAT(Names(archive_), IsEmpty());
  }
}

// The leader paused past the lease's life at two points of its run: before the save (it starts
// no transaction) and just before the fence (the fence matches nothing, the transaction is
// rolled back and the leader steps down at once). Either way nothing is stored, no second
// attempt is made, no rejection is logged and the files wait in the inbox for the new holder.
TEST_F(FenceTest, LeaderPausedPastTheLeaseLifeStoresNothing) {
  struct Case {
    const char* name;
    bool atFence;
    std::vector<Kind> want;
  };
  const Case kCases[] = {
      {"before the save", false, {Kind::kFind, Kind::kFirst}},
      {"before the fence",
       true,
       {Kind::kFind, Kind::kFirst, Kind::kBegin, Kind::kTxInsert, Kind::kTxInsert, Kind::kTxExec,
        Kind::kRollback}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoInstances w(clock_.Now());
    w.db.OnExec(answerFence(w.store, [&] { w.pauseA(); }));
    w.db.OnFirst([&](const database::TableDesc&, const database::Query&, database::Row*) {
      if (!c.atFence) w.pauseA();
      return Error(database::kRecordNotFound);
    });
    w.a.Tick();
    fakes::LogCapture log;
    EXPECT_TRUE(engineOf(w, w.a)->IngestVexoOrder().Is(lease::kNotActive));
    EXPECT_EQ(w.kinds(), c.want);
    EXPECT_THAT(w.db.Inserted<model::ExtractorVexo>(), IsEmpty());
    EXPECT_THAT(w.clock.sleeps(), IsEmpty());
    EXPECT_EQ(w.a.active(), !c.atFence);  // else its next renewal tells it
    EXPECT_EQ(w.store.holder(), "host-b:2");
    EXPECT_THAT(Names(inbox_), ElementsAre("a.csv"));  // no rejection log either
    EXPECT_THAT(Names(archive_), IsEmpty());
    if (c.atFence) {
      EXPECT_THAT(log.lines(), Contains("Stepping down: the commit's lease check found lease "
                                        "inbox of epoch 1 held by another instance"));
    }
  }
}

// A failed fence statement, or a COMMIT refused by a certification conflict (error 1213 on a
// Galera cluster), is a failed attempt: rolled back for sure, so the next attempt inserts again
// without first asking whether the refused one was stored.
TEST_F(FenceTest, RefusedFenceOrCommitIsRetried) {
  struct Case {
    const char* name;
    bool atCommit;
    std::string error;
    std::string logged;
  };
  const Case kCases[] = {
      {"fence lost its connection", false,
       "Error 2013 (HY000): Lost connection to server during query",
       "Error checking the lease before commit: Error 2013 (HY000): Lost connection to server "
       "during query"},
      {"certification conflict at commit", true,
       "Error 1213 (40001): Deadlock found when trying to get lock; try restarting transaction",
       "Error committing the saved orders: Error 1213 (40001): Deadlock found when trying to get "
       "lock; try restarting transaction"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cache_.Orders.clear();
    put("a.csv", Csv({{.order = "1"}, {.order = "1", .sku = "SKU-B"}}));
    TwoInstances w(clock_.Now());
    bool failed = false;
    fakes::FakeDb::ExecHandler fence = answerFence(w.store);
    w.db.OnExec([&](std::string_view sql, const std::vector<database::Arg>& args, int64_t* n) {
      if (!c.atCommit && !std::exchange(failed, true)) return Error(c.error);
      return fence(sql, args, n);
    });
    if (c.atCommit) w.db.FailNextCommits(1, c.error);
    w.a.Tick();
    fakes::LogCapture log;
    ASSERT_TRUE(engineOf(w, w.a)->IngestVexoOrder().ok());
    EXPECT_THAT(log.lines(), Contains(c.logged));
    EXPECT_THAT(log.lines(), Contains("Attempt to save data no:  2"));
    // The processed-order refresh, and no probe for an unanswered commit.
    EXPECT_EQ(w.db.calls(Kind::kFind).size(), 1u);
    EXPECT_EQ(w.db.calls(Kind::kCommit).size(), c.atCommit ? 2u : 1u);
    EXPECT_EQ(w.db.Inserted<model::ExtractorVexo>().size(), 1u);
    EXPECT_THAT(w.clock.sleeps(), ElementsAre(kRetryWait));
    EXPECT_THAT(Names(inbox_), IsEmpty());
  }
}

// Committed under the lease, then paused past its life before the moves: the old leader moves
// nothing and keeps the moving list; the new holder finishes that list before it reads, and the
// orders are stored once.
TEST_F(FenceTest, MovesOfALostLeaseAreFinishedByTheNextHolder) {
  put("b.csv", Csv({{.order = "2"}}));
  TwoInstances w(clock_.Now());
  w.db.OnExec([&](std::string_view, const std::vector<database::Arg>&, int64_t* affected) {
    *affected = 1;  // the fence still matches; right after it a is paused and b takes over
    w.pauseA();
    return Error();
  });
  w.a.Tick();
  EXPECT_TRUE(engineOf(w, w.a)->IngestVexoOrder().Is(lease::kNotActive));
  EXPECT_EQ(w.db.Inserted<model::ExtractorVexo>().size(), 2u);
  EXPECT_THAT(Names(inbox_), Contains("a.csv"));
  EXPECT_THAT(Names(inbox_), Contains(std::string(kMovingListName)));
  EXPECT_THAT(Names(archive_), IsEmpty());

  fakes::LogCapture log;
  ASSERT_TRUE(engineOf(w, w.b)->IngestVexoOrder().ok());
  EXPECT_THAT(log.lines(),
              ElementsAre("Archiving the files of a stored run that stopped while archiving "
                          "them: 2"));
  EXPECT_THAT(Names(inbox_), IsEmpty());
  EXPECT_EQ(Names(archive_).size(), 2u);
  EXPECT_EQ(w.db.Inserted<model::ExtractorVexo>().size(), 2u);  // nothing read or stored again
}

}  // namespace
}  // namespace orderloader::ingest
