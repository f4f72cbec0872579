// The job bodies of orderloader over fakes: the refresh policy at the first firings, the log
// lines of a failed run, the keep-alive ping and the mailer's fatal stop.

#include "main/service.h"

#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_db.h"
#include "fakes/fake_lease_store.h"
#include "fakes/log_capture.h"
#include "fakes/mem_filesystem.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::app {
namespace {

using testing::ElementsAre;

class ServiceTest : public testing::Test {
 protected:
  ServiceTest() {
    cfg_.FileParams.Path = "inbox";
    cfg_.FileParams.Archive = "archive";
    cfg_.FileParams.FileExp = "\\.csv$";
    fs_.AddDir("inbox");
    fs_.AddDir("archive");
    clock_.SetNow(absl::FromCivil(absl::CivilSecond(2024, 3, 7, 13, 0, 0), LocalZone()));
  }

  Service& service() {
    if (!service_) {
      service_ = std::make_unique<Service>(cfg_, &db_, clock_, fs_, [this](config::Config copy) {
        mailed_.push_back(copy.FileParams.Path);
        return mailerResult_;
      });
    }
    return *service_;
  }

  config::Config cfg_;
  fakes::FakeDb db_;
  fakes::FakeClock clock_;
  fakes::MemFileSystem fs_;
  std::vector<std::string> mailed_;
  Error mailerResult_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, FirstFiringRefreshesWhateverTheHour) {
  db_.QueueFind(std::vector<model::Store>{{1, "ST-1"}});
  fakes::LogCapture log;
  service().invokeDataIngest();  // 13:00, but the cache is empty
  EXPECT_THAT(log.lines(),
              ElementsAre("Begin refreshing data cache", "Done refreshing data cache"));
  EXPECT_EQ(service().DataCache.Store.size(), 1u);
  // The second firing, an hour before midnight is far: no refresh, an empty inbox logs nothing.
  clock_.Advance(absl::Minutes(5));
  service().invokeDataIngest();
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(ServiceTest, FailedRefreshIsLoggedAndTriedAgainAtTheNextFiring) {
  db_.QueueFind(std::vector<model::Motorist>{{1, "TA01"}});
  db_.OnFind([](const database::TableDesc& t, const database::Query&, std::vector<database::Row>*) {
    if (t.table == "product") return Error("Error 1146 (42S02): Table 'x.product' doesn't exist");
    return Error();
  });
  fakes::LogCapture log;
  service().invokeDataIngest();
  EXPECT_THAT(
      log.lines(),
      ElementsAre("Begin refreshing data cache",
                  "Error caching Product: Error 1146 (42S02): Table 'x.product' doesn't exist"));
  EXPECT_EQ(service().DataCache.Motorist.size(), 1u);
  EXPECT_TRUE(IsZeroTime(service().DataCache.latestRefesh));
  // Motorists are in, but no refresh ever completed: the next firing refreshes again.
  db_.OnFind(nullptr);
  service().invokeDataIngest();
  EXPECT_EQ(log.lines().back(), "Done refreshing data cache");
}

TEST_F(ServiceTest, RunErrorIsLoggedAndTheNextFiringRunsNormally) {
  cfg_.FileParams.FileExp = "(unclosed";
  fs_.AddFile("inbox/a.csv", "Order_Id\n");
  fakes::LogCapture log;
  service().invokeDataIngest();
  const std::vector<std::string> first = log.lines();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(),
            "Error when Invoking IngestVexoOrder error parsing regexp \"(unclosed\": missing ): "
            "(unclosed");
  service().invokeDataIngest();  // the guard was released: the same run again, no skip
  ASSERT_GT(log.lines().size(), first.size());
  EXPECT_EQ(log.lines().back(), first.back());
}

TEST_F(ServiceTest, FailedPingIsLoggedWithTheErrorDirectlyAfterTheText) {
  db_.FailNextPings(1, "Error 2013 (HY000): Lost connection to server during query");
  fakes::LogCapture log;
  EXPECT_EQ(service().ping().message(),
            "Error 2013 (HY000): Lost connection to server during query");
  EXPECT_TRUE(service().ping().ok());
  EXPECT_THAT(log.lines(),
              ElementsAre("Error pinging database Error 2013 (HY000): Lost connection to server "
                          "during query"));
}

TEST_F(ServiceTest, MailerGetsACopyOfTheConfiguration) {
  service().invokeMailer();
  EXPECT_THAT(mailed_, ElementsAre("inbox"));
}

// Several instances on one inbox: a standby's firings neither read the database nor touch
// the inbox nor mail; once it holds the lease they work as a single instance's do.
TEST_F(ServiceTest, OnlyTheHolderOfTheLeaseWorks) {
  fakes::FakeLeaseStore store(clock_);
  lease::Lease other(store, clock_, "inbox", "host-b:2", {});
  lease::Lease mine(store, clock_, "inbox", "host-a:1", {});
  other.Tick();  // holds the lease
  mine.Tick();   // stands by
  service().UseLease(&mine);
  fs_.AddFile("inbox/RejectedData_2024-03-07_120000.log", "x");
  fakes::LogCapture log;
  service().invokeDataIngest();
  service().invokeMailer();
  EXPECT_THAT(db_.calls(), testing::IsEmpty());
  EXPECT_THAT(mailed_, testing::IsEmpty());
  EXPECT_THAT(log.lines(), testing::IsEmpty());  // the lease said once that it stands by

  ASSERT_TRUE(other.Release().ok());
  clock_.Advance(absl::Seconds(5));
  mine.Tick();  // takes over
  service().invokeDataIngest();
  service().invokeMailer();
  EXPECT_THAT(log.lines(),
              ElementsAre("Released lease inbox of epoch 1",
                          "Taking over: lease inbox taken by host-a:1 with epoch 2",
                          "Begin refreshing data cache", "Done refreshing data cache"));
  EXPECT_THAT(mailed_, ElementsAre("inbox"));
}

TEST_F(ServiceTest, FailedMailerRunEndsTheService) {
  mailerResult_ = Error("dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EXIT(service().invokeMailer(), testing::ExitedWithCode(1),
              "Error: dial tcp 127.0.0.1:1: connection refused\n");
}

}  // namespace
}  // namespace orderloader::app
