#include "base/log.h"

#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"

namespace orderloader {
namespace {

class Capture {
 public:
  Capture() {
    previous_ = SwapLogSink([this](std::string_view t) { lines.emplace_back(t); });
  }
  ~Capture() { SwapLogSink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  LogSink previous_;
};

TEST(LogTest, OperandsJoinedBySingleBlanks) {
  Capture cap;
  Logln("Error reading directory:", Error("open x: no such file or directory"));
  Logln("Error creating rejection log file: ", Error("boom"));  // text ending in a blank
  Logln("Attempt to save data no: ", 3);
  Logln("Rows affected:", int64_t{-1});
  Logln("Begin refreshing data cache");
  EXPECT_EQ(cap.lines, (std::vector<std::string>{
                           "Error reading directory: open x: no such file or directory",
                           "Error creating rejection log file:  boom",
                           "Attempt to save data no:  3",
                           "Rows affected: -1",
                           "Begin refreshing data cache",
                       }));
}

TEST(LogTest, StampIsLocalDateAndTime) {
  absl::Time t = absl::FromCivil(absl::CivilSecond(2023, 8, 14, 10, 30, 5), absl::LocalTimeZone());
  EXPECT_EQ(FormatLogLine(t, "hello"), "2023/08/14 10:30:05 hello\n");
}

TEST(LogTest, FatalConcatenatesAndExitsOne) {
  EXPECT_EXIT(Fatal("Error adding cron job:", Error("Empty spec string")),
              testing::ExitedWithCode(1), "Error adding cron job:Empty spec string\n");
}

TEST(LogTest, QuoteEscapes) {
  EXPECT_EQ(Quote("Store_Code"), "\"Store_Code\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
}

}  // namespace
}  // namespace orderloader
