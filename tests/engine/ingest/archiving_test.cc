// The moving list's line format: what a run writes before its first move must read back whole in
// the next run, whatever the names hold, and a list cut short or garbled must not be taken for
// a shorter one.

#include "engine/ingest/archiving.h"

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::ElementsAre;

FileInfo info(int64_t size, int64_t modifiedNanos) {
  return FileInfo{size, absl::FromUnixNanos(modifiedNanos)};
}

TEST(MovingListTest, LineFormat) {
  EXPECT_EQ(MovingLine("a.csv", info(120, 1709807405123456789)),
            "120 1709807405123456789 5:a.csv\n");
  EXPECT_EQ(MovingLine("", info(0, 0)), "0 0 0:\n");
  EXPECT_EQ(MovingLine("x y\n", info(1, -5)), "1 -5 4:x y\n\n");  // before 1970
}

TEST(MovingListTest, NamesReadBackWhole) {
  const std::vector<MovingEntry> kEntries = {
      {"a.csv", 120, 1709807405123456789},
      {"with blank.csv", 0, 0},
      {"line\nfeed 3 4:x.csv", 7, 8},  // looks like the start of another line
      {"colon:and 12 digits", 1, 2},
      {"", 5, -1},
      {"\xEF\xBB\xBF\tüber.csv", 9000000000, 1},
  };
  std::string list;
  for (const MovingEntry& e : kEntries) {
    list += MovingLine(e.name, info(e.size, e.modifiedNanos));
  }
  std::vector<MovingEntry> back;
  ASSERT_TRUE(ParseMovingList(list, &back));
  EXPECT_EQ(back, kEntries);

  back.clear();
  EXPECT_TRUE(ParseMovingList("", &back));  // a run with nothing left to move
  EXPECT_TRUE(back.empty());
}

TEST(MovingListTest, GarbledListsAreRefused) {
  struct Case {
    std::string_view what;
    std::string_view text;
    size_t entriesBefore;  // the whole lines ahead of the fault
  };
  constexpr Case kCases[] = {
      {"cut in the name", "1 2 5:a.c", 0},
      {"no line feed after the name", "1 2 5:a.csvX", 0},
      {"cut after the size", "1 ", 0},
      {"cut before the colon", "1 2 5", 0},
      {"size no number", "x 2 5:a.csv\n", 0},
      {"time no number", "1 2.5 5:a.csv\n", 0},
      {"length no number", "1 2 five:a.csv\n", 0},
      {"negative length", "1 2 -1:\n", 0},
      {"blank before a field", "1  2 5:a.csv\n", 0},
      {"second line cut", "1 2 5:a.csv\n3 4 5:b.c", 1},
      {"name longer than the rest", "1 2 99:a.csv\n", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<MovingEntry> entries;
    EXPECT_FALSE(ParseMovingList(c.text, &entries));
    EXPECT_EQ(entries.size(), c.entriesBefore);
  }
}

}  // namespace
}  // namespace orderloader::ingest
