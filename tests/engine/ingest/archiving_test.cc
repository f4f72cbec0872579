// The moving list's line format: what a run writes before its first move must read back whole in
// the next run, whatever the names hold (with each file's identity: device, inode, size, mtime),
// and a list cut short or garbled must not be taken for a shorter one.

#include "engine/ingest/archiving.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::ElementsAre;

FileInfo info(int64_t size, int64_t modifiedNanos, uint64_t device = 2049, uint64_t inode = 77) {
  return FileInfo{size, absl::FromUnixNanos(modifiedNanos), device, inode};
}

TEST(MovingListTest, LineFormat) {
  EXPECT_EQ(MovingLine("a.csv", info(120, 1709807405123456789)),
            "2049 77 120 1709807405123456789 5:a.csv\n");
  EXPECT_EQ(MovingLine("", info(0, 0, 0, 0)), "0 0 0 0 0:\n");
  EXPECT_EQ(MovingLine("x y\n", info(1, -5)), "2049 77 1 -5 4:x y\n\n");  // before 1970
}

TEST(MovingListTest, NamesReadBackWhole) {
  const std::vector<MovingEntry> kEntries = {
      {"a.csv", info(120, 1709807405123456789)},
      {"with blank.csv", info(0, 0, 0, 0)},
      {"line\nfeed 3 4:x.csv", info(7, 8)},  // looks like the start of another line
      {"colon:and 12 digits", info(1, 2, UINT64_MAX, UINT64_MAX - 1)},
      {"", info(5, -1)},
      {"\xEF\xBB\xBF\tüber.csv", info(9000000000, 1)},
  };
  std::string list;
  for (const MovingEntry& e : kEntries) list += MovingLine(e.name, e.info);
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
      {"cut in the name", "8 9 1 2 5:a.c", 0},
      {"no line feed after the name", "8 9 1 2 5:a.csvX", 0},
      {"cut after the size", "8 9 1 ", 0},
      {"cut before the colon", "8 9 1 2 5", 0},
      {"device no number", "d 9 1 2 5:a.csv\n", 0},
      {"negative inode", "8 -9 1 2 5:a.csv\n", 0},
      {"size no number", "8 9 x 2 5:a.csv\n", 0},
      {"time no number", "8 9 1 2.5 5:a.csv\n", 0},
      {"length no number", "8 9 1 2 five:a.csv\n", 0},
      {"negative length", "8 9 1 2 -1:\n", 0},
      {"blank before a field", "8 9 1  2 5:a.csv\n", 0},
      {"a list without identities", "1 2 5:a.csv\n", 0},
      {"second line cut", "8 9 1 2 5:a.csv\n8 9 3 4 5:b.c", 1},
      {"name longer than the rest", "8 9 1 2 99:a.csv\n", 0},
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
