// The program's word to the world: the notify messages and the metrics file after a run.

#include "status/monitor.h"

#include <string>
#include <vector>

#include "base/clock.h"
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

}  // namespace
}  // namespace orderloader::status
