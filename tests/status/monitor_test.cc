// The program's word to the world: the notify messages and the metrics file after a run, and the
// exit status and summary line of --once.

#include "status/monitor.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/exit_status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::status {
namespace {

TEST(MonitorTest, StatusAndMetricsAfterARun) {
  std::vector<std::string> sent;
  std::string written;
  Monitor m(
      "orderloader", "m.prom", [&](std::string_view s) { sent.emplace_back(s); },
      [&](const std::string&, std::string_view content) {
        written = std::string(content);
        return Error();
      });
  m.Ready();
  const absl::Time end = absl::FromUnixSeconds(1700000000);
  m.RunDone({2, 40, 3, 1}, Error("Error 1205 (HY000): Lock wait timeout exceeded"), end,
            absl::Milliseconds(1500));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "READY=1\nSTATUS=Started; waiting for the first run");
  EXPECT_EQ(sent[1],
            "STATUS=" + StatusText(end, LocalZone(), {2, 40, 3, 1},
                                   Error("Error 1205 (HY000): Lock wait timeout exceeded")));
  EXPECT_EQ(StatusText(end, absl::UTCTimeZone(), {2, 40, 3, 1}, Error("x")),
            "Last run 2023-11-14 22:13:20: 2 files, 40 orders stored, 3 rejected; last error: x");
  EXPECT_THAT(written,
              testing::HasSubstr("orderloader_runs_failed_total{program=\"orderloader\"} 1\n"));
  EXPECT_THAT(
      written,
      testing::HasSubstr("orderloader_last_run_duration_seconds{program=\"orderloader\"} 1.500\n"));
  // A failed run is no success: the time of the last one stays unset.
  EXPECT_THAT(written, testing::HasSubstr(
                           "orderloader_last_success_timestamp_seconds{program=\"orderloader\"} "
                           "0.000\n"));
}

// What a --once ends with: the status that tells a timer "try again" from "fix me", whatever
// else went wrong in the same run, and the summary line naming it.
TEST(OnceStatusTest, TheWorstOutcomeDecides) {
  const Error down(kServerUnreachable, "Error 2002 (HY000): Can't connect to server");
  const Error refused(kAccountRefused, "Error 1045 (28000): Access denied for user 'u'");
  const Error other("Error 1146 (42S02): Table 'ol.store' doesn't exist");
  ingest::RunStats none, refusedFile;
  refusedFile.filesRefused = 1;
  struct Case {
    std::string_view name;
    Error ingested;
    const ingest::RunStats& stats;
    Error mailed;
    int want;
  };
  const Case kCases[] = {
      {"all done", Error(), none, Error(), 0},
      {"database down", down, none, Error(), 75},
      {"mail server down", Error(), none, down, 75},
      {"wrong password", refused, none, Error(), 77},
      {"wrong password, mail server down", refused, none, down, 77},
      {"a file refused", Error(), refusedFile, Error(), 65},
      {"a file refused, mail server down", Error(), refusedFile, down, 65},
      {"another failure", other, none, Error(), 1},
      {"another failure and a file refused", other, refusedFile, Error(), 1},
      {"mail account refused", Error(), none, refused, 77},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OnceStatus(c.ingested, c.stats, c.mailed), c.want);
  }
  EXPECT_EQ(WorseStatus(kExitTempFail, kExitConfig), kExitConfig);
  EXPECT_EQ(WorseStatus(kExitConfig, kExitNoPerm), kExitConfig);
  // A sentinel's kind travels with the facility's own text.
  EXPECT_EQ(down.message(), "Error 2002 (HY000): Can't connect to server");
  EXPECT_FALSE(down.Is(kAccountRefused));
}

TEST(OnceStatusTest, SummaryNamesEveryCountAndTheStatus) {
  ingest::RunStats stats;
  stats.files = 2;
  stats.ordersStored = 40;
  stats.ordersRejected = 3;
  stats.filesRefused = 1;
  EXPECT_EQ(OnceSummary(stats, 1, 65),
            "Once: 2 files, 40 orders stored, 3 orders rejected, 1 files refused, 1 mails sent; "
            "exit status 65 (a file could not be read)");
  EXPECT_EQ(OnceSummary(ingest::RunStats{}, -1, 0),
            "Once: 0 files, 0 orders stored, 0 orders rejected, 0 files refused; exit status 0");
  EXPECT_EQ(OnceSummary(ingest::RunStats{}, 0, 75),
            "Once: 0 files, 0 orders stored, 0 orders rejected, 0 files refused, 0 mails sent; "
            "exit status 75 (a server did not answer, try again later)");
}

}  // namespace
}  // namespace orderloader::status
