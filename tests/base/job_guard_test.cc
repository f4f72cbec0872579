/*
 * Checks that one JobGuard shared by two jobs lets a single body run at a time. A firing that
 * finds the guard taken logs its own skip message and returns without running or queueing its
 * body, and the guard comes free again after a normal end as after an exception.
 */
#include "base/job_guard.h"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.h"
#include "gtest/gtest.h"

namespace orderloader {
namespace {

using Capture = fakes::LogCapture;

constexpr std::string_view kIngestSkip =
    "The task IngestVexoOrder() is still running, so skip the current invocation";
constexpr std::string_view kMailerSkip =
    "The task ReadLogs(*cfg) is still running, so skip the current invocation";

TEST(JobGuardTest, OverlappingFiringsOfBothJobsAreSkippedNotMadeUp) {
  Capture cap;
  JobGuard guard;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  int ingestRuns = 0, mailerRuns = 0;
  std::thread ingest([&] {
    Guarded(guard, kIngestSkip, [&] {
      ++ingestRuns;
      entered.set_value();
      released.wait();
    });
  });
  // Waits until the thread is inside its body and so holds the guard; without this, the firings
  // below could come first and run.
  entered.get_future().wait();
  // While the ingestion body works, a mailer firing and a second ingestion firing both skip,
  // each with its own message.
  Guarded(guard, kMailerSkip, [&] { ++mailerRuns; });
  Guarded(guard, kIngestSkip, [&] { ++ingestRuns; });
  // Has to come before the join, since the body waits for it and the thread would never end.
  release.set_value();
  // Joining makes ingestRuns readable here without a race and ensures the guard is free for the
  // last firing.
  ingest.join();
  EXPECT_EQ(ingestRuns, 1);
  EXPECT_EQ(mailerRuns, 0);
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{std::string(kMailerSkip), std::string(kIngestSkip)}));
  // Idle again: the next firing runs.
  Guarded(guard, kMailerSkip, [&] { ++mailerRuns; });
  EXPECT_EQ(mailerRuns, 1);
}

TEST(JobGuardTest, AFaultInTheBodyIsLoggedAndReleasesTheGuard) {
  Capture cap;
  JobGuard guard;
  // The exception must stay inside Guarded, which logs a fixed prefix followed by its what() text.
  Guarded(guard, kIngestSkip, [] { throw std::runtime_error("vector::_M_range_check"); });
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{"Unexpected fault in a job, the job is abandoned: "
                                      "vector::_M_range_check"}));
  bool ran = false;
  Guarded(guard, kIngestSkip, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orderloader
