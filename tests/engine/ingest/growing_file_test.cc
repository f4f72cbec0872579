// Order files arrive by copy or upload, and a firing can come while one is half written. Such a
// file is left in the inbox untouched, with one line naming it, and so is every other file of
// the run: an order spread over it and a settled file must be stored whole, by a later run that
// takes them together.

#include <algorithm>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/ingest_testing.h"
#include "engine/ingest/run.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_db.h"
#include "fakes/log_capture.h"
#include "fakes/mem_filesystem.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::ElementsAre;
using testutil::Csv;
using testutil::Local;

// a.csv settled long ago: always read and stored.
class GrowingFileTest : public testutil::MemInboxTest {
 protected:
  const absl::Time listing_ = clock_.Now();  // the clock stands still: the run lists at this time
  const std::string bContent_ = Csv({{.order = "2"}});
};

TEST_F(GrowingFileTest, FileModifiedJustBeforeTheRunHoldsBackEveryFile) {
  struct Case {
    std::string_view what;
    absl::Duration beforeListing;  // b.csv's mtime is the listing time minus this
    bool skipped;
  };
  const Case kCases[] = {
      {"written at the listing", absl::ZeroDuration(), true},
      {"1.999 s before", absl::Milliseconds(1999), true},
      {"2 s before: settled", absl::Seconds(2), false},
      {"an hour before", absl::Hours(1), false},
      {"1 s ahead (a writer's clock a little fast)", absl::Seconds(-1), true},
      {"a year ahead: skew, not a writer", absl::Hours(-24 * 365), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::FakeDb db;
    fakes::MemFileSystem mem;
    mem.AddDir("in");
    mem.AddDir("archive");
    mem.AddFile("in/a.csv", Csv({{.order = "1"}}), listing_ - absl::Hours(1));
    mem.AddFile("in/b.csv", bContent_, listing_ - c.beforeListing);
    Vexo v(cfg_, cache_.References(), &db, clock_, mem);
    fakes::LogCapture log;
    ASSERT_TRUE(v.IngestVexoOrder().ok());

    std::vector<int64_t> stored;
    for (const auto& h : db.Inserted<model::ExtractorVexo>()) stored.push_back(h.Order_vexo_id);
    const std::vector<std::string> lines = log.lines();
    if (c.skipped) {
      // Nothing is read: one line names the file, and no statement is sent.
      EXPECT_THAT(lines, ElementsAre("Skipping file still being written : b.csv"));
      EXPECT_TRUE(db.calls().empty());
      EXPECT_EQ(mem.Content("in/b.csv"), bContent_);
      EXPECT_TRUE(mem.Exists("in/a.csv"));
      EXPECT_FALSE(mem.Exists("archive/2024-03-07_103005_a.csv"));
    } else {
      EXPECT_THAT(stored, ElementsAre(1, 2));
      EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
                  ElementsAre("Processing file : a.csv", "Processing file : b.csv"));
      EXPECT_FALSE(mem.Exists("in/b.csv"));
    }
  }
}

// The settle time counts from when a file is read. A run that spends long on a large first file
// comes to the next one well after it listed the inbox: a file written just before that moment
// is still arriving, however old it looks next to the listing.
TEST_F(GrowingFileTest, SettleTimeCountsFromTheRead) {
  mem_.AddFile("in/b.csv", bContent_, listing_ - absl::Minutes(5));
  mem_.OnCall([&](const std::string& call) {
    if (call != "ReadFile in/a.csv") return;
    clock_.Advance(absl::Seconds(10));  // a large file takes its time
    mem_.AddFile("in/b.csv", bContent_ + testutil::CsvLine({.order = "3"}) + "\n",
                 listing_ + absl::Milliseconds(9500));
  });
  Vexo v(cfg_, cache_.References(), &db_, clock_, mem_);
  fakes::LogCapture log;
  ASSERT_TRUE(v.IngestVexoOrder().ok());
  mem_.OnCall(nullptr);
  EXPECT_THAT(log.lines(), ElementsAre("Processing file : a.csv", "Processing file : b.csv",
                                       "Skipping file still being written : b.csv"));
  EXPECT_THAT(db_.Inserted<model::ExtractorVexo>(), ::testing::IsEmpty());
  EXPECT_TRUE(mem_.Exists("in/a.csv"));
  EXPECT_TRUE(mem_.Exists("in/b.csv"));
}

// The writer goes on while the run reads: whatever the read got may be cut anywhere, so the
// file is not taken, nor any other file of the run, and nothing reaches the database.
TEST_F(GrowingFileTest, FileThatChangesWhileReadHoldsBackEveryFile) {
  struct Case {
    std::string_view what;
    std::string grownContent;
    absl::Duration touchedLater;  // added to the mtime by the writer
  };
  const Case kCases[] = {
      {"appended to", bContent_ + testutil::CsvLine({.order = "3"}) + "\n", absl::Seconds(1)},
      {"same size, new mtime", bContent_, absl::Milliseconds(1)},
      {"grown, mtime kept", bContent_ + "4", absl::ZeroDuration()},
      {"replaced by another file of the same size and mtime", bContent_, absl::ZeroDuration()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::FakeDb db;
    fakes::MemFileSystem mem;
    mem.AddDir("in");
    mem.AddDir("archive");
    mem.AddFile("in/a.csv", Csv({{.order = "1"}}), listing_ - absl::Hours(1));
    const absl::Time settled = listing_ - absl::Minutes(5);
    mem.AddFile("in/b.csv", bContent_, settled);
    mem.OnCall([&](const std::string& call) {
      if (call == "ReadFile in/b.csv")
        mem.AddFile("in/b.csv", c.grownContent, settled + c.touchedLater);
    });
    Vexo v(cfg_, cache_.References(), &db, clock_, mem);
    fakes::LogCapture log;
    ASSERT_TRUE(v.IngestVexoOrder().ok());
    mem.OnCall(nullptr);

    EXPECT_TRUE(db.calls().empty());
    EXPECT_THAT(log.lines(), ElementsAre("Processing file : a.csv", "Processing file : b.csv",
                                         "Skipping file still being written : b.csv"));
    EXPECT_EQ(mem.Content("in/b.csv"), c.grownContent);  // the writer's bytes, untouched
    EXPECT_TRUE(mem.Exists("in/a.csv"));
    EXPECT_TRUE(v.ExtractorVexo.empty());
  }
}

// Only files that are all still arriving: nothing to store and nothing moved, and no error, so
// the service logs nothing more.
TEST_F(GrowingFileTest, RunWithOnlyArrivingFilesTouchesNothing) {
  mem_.AddFile("in/a.csv", Csv({{.order = "1"}}), listing_);
  Vexo v(cfg_, cache_.References(), &db_, clock_, mem_);
  fakes::LogCapture log;
  EXPECT_TRUE(v.IngestVexoOrder().ok());
  EXPECT_THAT(log.lines(), ElementsAre("Skipping file still being written : a.csv"));
  EXPECT_TRUE(db_.calls().empty());
  EXPECT_TRUE(mem_.Exists("in/a.csv"));
  EXPECT_TRUE(v.ExtractorVexo.empty());
}

}  // namespace
}  // namespace orderloader::ingest
