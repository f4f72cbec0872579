// The program's word to the world: the notify messages and the metrics file after a run, and the
// exit status and summary line of --once.

#include "status/monitor.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/command_line.h"
#include "base/exit_status.h"
#include "base/strings.h"
#include "fakes/mem_filesystem.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::status {
namespace {

TEST(MonitorTest, StatusAndMetricsAfterARun) {
  std::vector<std::string> sent;
  std::string written;
  // Both ways out of the monitor are functions, so the test catches the messages and the file
  // content without a socket or a disk. The lambdas hold references to sent and written, which are
  // declared first so that they outlive the monitor.
  Monitor m(
      "orderloader", "m.prom", [&](std::string_view s) { sent.emplace_back(s); },
      [&](const std::string&, std::string_view content) {
        written = std::string(content);
        return Error();
      });
  m.Ready();
  const absl::Time end = absl::FromUnixSeconds(1700000000);
  // The run's numbers are given by position: files, orders stored, orders rejected and failed save
  // attempts. The status line shows only the first three.
  m.RunDone({2, 40, 3, 1}, Error("Error 1205 (HY000): Lock wait timeout exceeded"), end,
            absl::Milliseconds(1500));
  // One message from Ready and one from RunDone, nothing in between; the assertion also protects
  // the indexing below.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "READY=1\nSTATUS=Started; waiting for the first run");
  // The monitor writes the time in the machine's local zone, so the expected text is built with
  // the same zone. The exact wording is pinned separately in UTC, where the result is the same on
  // any machine.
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
  // The first argument gives the error its kind, which decides the exit status; the text is only
  // for the reader. The third error has no kind and therefore counts as a general failure.
  const Error down(kServerUnreachable, "Error 2002 (HY000): Can't connect to server");
  const Error refused(kAccountRefused, "Error 1045 (28000): Access denied for user 'u'");
  const Error other("Error 1146 (42S02): Table 'ol.store' doesn't exist");
  ingest::RunStats none, refusedFile;
  refusedFile.filesRefused = 1;
  struct Case {
    std::string_view name;
    Error ingested;
    // A reference, so the two statistics above must outlive the table.
    const ingest::RunStats& stats;
    Error mailed;
    int want;
  };
  // When several things go wrong, one status has to win. The rows give the order: a refused
  // account (77) and a refused file (65) each beat an unreachable server (75), since trying again
  // later would not cure them, and a failure without a kind (1) beats a refused file. It does not
  // matter whether the database or the mail server caused the kind.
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
  // A configuration error wins from either side, so the result does not depend on the order of the
  // arguments.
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
  // The arguments after the statistics are the number of mails and the exit status. The words in
  // brackets are chosen by the status, and the nouns stay plural even for 1.
  EXPECT_EQ(OnceSummary(stats, 1, 65),
            "Once: 2 files, 40 orders stored, 3 orders rejected, 1 files refused, 1 mails sent; "
            "exit status 65 (a file could not be read)");
  // A mail count of -1 leaves the mail part out altogether, while 0 below prints "0 mails sent".
  // Status 0 has no explanation in brackets.
  EXPECT_EQ(OnceSummary(ingest::RunStats{}, -1, 0),
            "Once: 0 files, 0 orders stored, 0 orders rejected, 0 files refused; exit status 0");
  EXPECT_EQ(OnceSummary(ingest::RunStats{}, 0, 75),
            "Once: 0 files, 0 orders stored, 0 orders rejected, 0 files refused, 0 mails sent; "
            "exit status 75 (a server did not answer, try again later)");
}

TEST(MonitorTest, ARestartCarriesOnFromTheFileThereIs) {
  fakes::MemFileSystem fs;
  std::string written;
  // Stores the content in the file system as well, since the second monitor has to read what the
  // first one left there.
  auto replace = [&](const std::string& path, std::string_view content) {
    written = std::string(content);
    fs.AddFile(path, content);
    return Error();
  };
  const absl::Time firstStart = absl::FromUnixSeconds(1700000000);
  {
    // The block ends this monitor's life before the next one is built, as a restart would. The
    // null notify function means that no messages are sent.
    Monitor m("orderloader-basic", "m.prom", nullptr, replace, &fs, firstStart);
    m.RunDone({1, 5, 2, 0}, Error(), firstStart + absl::Minutes(1), absl::Seconds(2));
    // A failed run a minute after the good one: it must raise the failure counters without moving
    // the time of the last success.
    m.RunDone({0, 0, 0, 1}, Error("down"), firstStart + absl::Minutes(2), absl::Seconds(3));
  }
  // The next process, a day later: nothing is rewritten to zero before its first run.
  Monitor again("orderloader-basic", "m.prom", nullptr, replace, &fs, firstStart + absl::Hours(24));
  const Metrics m = again.metrics();
  // The start time is the first process's and not the one passed to the second, because the
  // counters still count from there.
  EXPECT_EQ(m.countersStart, firstStart);
  EXPECT_EQ(m.lastSuccess, firstStart + absl::Minutes(1));
  // The counters are sums over both runs, 1 + 1 here, and 5 + 0 orders stored below. The duration
  // is not summed: it is the last run's 3 seconds, even though that run failed.
  EXPECT_EQ(m.runs, 2);
  EXPECT_EQ(m.runsFailed, 1);
  EXPECT_EQ(m.filesStored, 1);
  EXPECT_EQ(m.ordersStored, 5);
  EXPECT_EQ(m.ordersRejected, 2);
  EXPECT_EQ(m.saveAttemptsFailed, 1);
  EXPECT_EQ(m.lastRunDuration, absl::Seconds(3));
  // The second monitor has had no run yet, and the file already shows the earlier success:
  // 1700000000 + 60.
  EXPECT_THAT(written, testing::HasSubstr("orderloader_last_success_timestamp_seconds{program="
                                          "\"orderloader-basic\"} 1700000060.000\n"));

  struct Case {
    const char* name;
    std::string file;
    bool taken;
    Metrics want;
  };
  // Stands for a monitor that has just started; the 5 makes it visible whether a start time from
  // the file replaced it.
  Metrics fresh;
  fresh.countersStart = absl::FromUnixSeconds(5);
  Metrics onlySuccess = fresh;  // a file of a version without the counters' start time
  onlySuccess.lastSuccess = absl::FromUnixSeconds(100);
  // Samples count only with this program's label. Without a start time the 7 runs are dropped,
  // because nobody could say since when they were counted, but the last success makes sense alone
  // and is taken. Text that is no number, a negative counter and a commented line are skipped, and
  // if nothing is left the result is false.
  const Case kCases[] = {
      {"another program's file",
       "orderloader_runs_total{program=\"orderloader\"} 7\n"
       "orderloader_counters_start_timestamp_seconds{program=\"orderloader\"} 1\n",
       false, fresh},
      {"counters without their start time are not taken",
       "orderloader_runs_total{program=\"orderloader-basic\"} 7\n"
       "orderloader_last_success_timestamp_seconds{program=\"orderloader-basic\"} 100.000\n",
       true, onlySuccess},
      {"no number, a negative one, not a sample of ours",
       "orderloader_last_success_timestamp_seconds{program=\"orderloader-basic\"} x\n"
       "orderloader_runs_total{program=\"orderloader-basic\"} -1\n"
       "# orderloader_runs_total{program=\"orderloader-basic\"} 3\n",
       false, fresh},
      {"an empty file", "", false, fresh},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from the fresh values, so a refused sample shows up as a field that did not change.
    Metrics got = fresh;
    EXPECT_EQ(CarryOver(c.file, "orderloader-basic", &got), c.taken);
    EXPECT_EQ(got.runs, c.want.runs);
    EXPECT_EQ(got.lastSuccess, c.want.lastSuccess);
    EXPECT_EQ(got.countersStart, c.want.countersStart);
  }
}

TEST(MonitorTest, PresentStateGaugesAndBuildInfo) {
  fakes::MemFileSystem fs;
  fs.AddDir("in");
  fs.AddFile("in/a.csv", "x");
  fs.AddFile("in/b.csv", "x");
  fs.AddFile("in/.hidden.csv", "x");
  fs.AddFile("in/RejectedData_x.log", "x");
  fs.AddSymlink("in/link.csv", "a.csv");
  fs.AddDir("in/dir.csv");
  // Only a.csv and b.csv count. The hidden file, the symbolic link and the directory match the
  // pattern too but are left out, and the log file does not match.
  EXPECT_EQ(CountInboxFiles(fs, "in", "\\.csv$"), 2);
  // -1 stands for unknown, as opposed to an empty inbox: here the directory does not exist, and
  // below the pattern is no valid expression.
  EXPECT_EQ(CountInboxFiles(fs, "gone", "\\.csv$"), -1);
  EXPECT_EQ(CountInboxFiles(fs, "in", "(["), -1);

  int writes = 0;
  std::string written;
  // Building the monitor already writes the file once, which is why its content can be checked
  // before any run.
  Monitor m("orderloader", "m.prom", nullptr, [&](const std::string&, std::string_view content) {
    ++writes;
    written = std::string(content);
    return Error();
  });
  // Unknown gauges have no sample; the build's is always there.
  EXPECT_THAT(written, testing::Not(testing::HasSubstr("orderloader_database_up")));
  EXPECT_THAT(written, testing::Not(testing::HasSubstr("orderloader_inbox_files")));
  EXPECT_THAT(written, testing::Not(testing::HasSubstr("orderloader_lease_held")));
  EXPECT_THAT(written, testing::HasSubstr(StrCat("orderloader_build_info{program=\"orderloader\","
                                                 "version=\"",
                                                 Version(), "\",commit=\"", Commit(), "\"} 1\n")));
  bool held = false;
  // Hands over functions and not values, so the monitor asks for the present state whenever it
  // needs it. They refer to fs and held, so later changes to those are seen without another call.
  m.Observe({.inboxFiles = [&] { return CountInboxFiles(fs, "in", "\\.csv$"); },
             .leaseHeld = [&] { return held; }});
  // The first report about the database changes the gauge from unknown to 0, which causes a write,
  // and that write includes the two observed gauges as well.
  m.DatabaseUp(false);
  EXPECT_THAT(written, testing::HasSubstr("orderloader_database_up{program=\"orderloader\"} 0\n"));
  EXPECT_THAT(written, testing::HasSubstr("orderloader_inbox_files{program=\"orderloader\"} 2\n"));
  EXPECT_THAT(written, testing::HasSubstr("orderloader_lease_held{program=\"orderloader\"} 0\n"));
  // Between runs the file is rewritten only when something changed.
  const int before = writes;
  // The same answer again, and the inbox and the lease have not changed either, so neither call
  // may touch the file.
  m.DatabaseUp(false);
  m.Refresh();
  EXPECT_EQ(writes, before);
  held = true;
  fs.AddFile("in/c.csv", "x");
  m.Refresh();
  // Two gauges changed, the lease and the third file in the inbox, but one refresh gathers them
  // into a single write.
  EXPECT_EQ(writes, before + 1);
  EXPECT_THAT(written, testing::HasSubstr("orderloader_inbox_files{program=\"orderloader\"} 3\n"));
  EXPECT_THAT(written, testing::HasSubstr("orderloader_lease_held{program=\"orderloader\"} 1\n"));
}

}  // namespace
}  // namespace orderloader::status
