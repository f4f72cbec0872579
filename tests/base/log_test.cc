/*
 * Checks how log lines are put together and where they go. Logln joins its operands with blanks,
 * control characters in the text are escaped, and a date and time stamp is put in front. Some
 * tests read the bare texts through a LogCapture, others the real bytes on standard error, and
 * Fatal is run in a child process because it exits.
 */
#include "base/log.h"

#include <regex>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "fakes/log_capture.h"
#include "gtest/gtest.h"
#include "support/captured_output.h"

namespace orderloader {
namespace {

// The joining blank is added whatever the operand ends with, so "no: " and 3 give two blanks
// between them, and a lone operand gets none.
TEST(LogTest, OperandsJoinedBySingleBlanks) {
  fakes::LogCapture cap;
  Logln("Error reading directory:", Error("open x: no such file or directory"));
  Logln("Error creating rejection log file: ", Error("boom"));  // text ending in a blank
  Logln("Attempt to save data no: ", 3);
  Logln("Rows affected:", int64_t{-1});
  Logln("Begin refreshing data cache");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "Error reading directory: open x: no such file or directory",
                             "Error creating rejection log file:  boom",
                             "Attempt to save data no:  3",
                             "Rows affected: -1",
                             "Begin refreshing data cache",
                         }));
}

// A file name or a server's message that holds a line break and a stamp must not give the log a
// second, genuine-looking entry: whichever way the text reaches the log, it stays one line.
TEST(LogTest, OutsideTextNeverStartsALineOfItsOwn) {
  // Holds a line feed, a carriage return and an escape character; in the shown form each is
  // spelled out as visible characters, such as a backslash and an n.
  const std::string forged = "a.csv\n2024/03/07 10:00:00 Success sending email logs!\r\x1b[0m";
  const std::string shown = "a.csv\\n2024/03/07 10:00:00 Success sending email logs!\\r\\x1b[0m";
  // Descriptor 2 is standard error. The three calls take the text in by different routes: as a
  // plain operand, as a ready-made line and inside an Error.
  std::string out = testsupport::CapturedOutput(2, [&] {
    Logln("Processing file :", forged);
    LogText("Skipping file still being written : " + forged);
    Logln("Error moving file:", Error("rename " + forged + ": no such file or directory"));
  });
  const std::vector<std::string> want = {
      "Processing file : " + shown,
      "Skipping file still being written : " + shown,
      "Error moving file: rename " + shown + ": no such file or directory",
  };
  std::vector<std::string> lines;
  // Cuts the output at each line feed and insists that the last line is ended too. The forged part
  // carries a well-formed stamp, so it would pass the regex as a line of its own; the comparison
  // with the three wanted lines is what would expose it.
  for (size_t begin = 0, end; begin < out.size(); begin = end + 1) {
    end = out.find('\n', begin);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string line = out.substr(begin, end - begin);
    ASSERT_TRUE(std::regex_search(line, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ")))
        << line;
    lines.push_back(line.substr(20));  // the stamp is twenty characters
  }
  EXPECT_EQ(lines, want) << out;
}

// The time is built in the local zone, so the wanted text does not depend on the zone of the
// machine.
TEST(LogTest, StampIsLocalDateAndTime) {
  absl::Time t = absl::FromCivil(absl::CivilSecond(2023, 8, 14, 10, 30, 5), absl::LocalTimeZone());
  EXPECT_EQ(FormatLogLine(t, "hello"), "2023/08/14 10:30:05 hello\n");
}

// Without a capture, each line reaches standard error stamped and ended; with one, nothing does.
TEST(LogTest, LinesReachStandardErrorStampedUnlessCaptured) {
  std::string out = testsupport::CapturedOutput(2, [] {
    Logln("Processing file :", "a.csv");
    {
      // The inner scope ends the capture before the last Logln, which must reach standard error
      // again.
      fakes::LogCapture cap;
      Logln("caught");
    }
    Logln("Begin refreshing data cache");
  });
  // regex_match has to cover the whole output, so a stray "caught" line would fail it.
  EXPECT_TRUE(std::regex_match(out, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                               "Processing file : a\\.csv\n"
                                               "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                               "Begin refreshing data cache\n")))
      << out;
}

// Unlike Logln, Fatal puts no blank between its operands. The pattern is searched for within the
// child's standard error, so text in front of it is not checked.
TEST(LogTest, FatalConcatenatesAndExitsOne) {
  EXPECT_EXIT(Fatal("Error adding cron job:", Error("Empty spec string")),
              testing::ExitedWithCode(1), "Error adding cron job:Empty spec string\n");
}

}  // namespace
}  // namespace orderloader
