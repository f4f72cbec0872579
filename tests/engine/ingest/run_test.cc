// The ingestion run where it needs no database: picking files, and the ways out before anything
// is validated or stored. The engine gets no Db at all here, so any statement it tried to send
// would crash the test.

#include "engine/ingest/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_fixture.h"
#include "fakes/fake_clock.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Csv;
using testutil::kHeader;
using testutil::Names;

class RunTest : public testutil::IngestTest {
 protected:
  RunTest() {
    cfg_.FileParams.FileExp = "csv";
    cache_.Store = {{1, "ST01"}};
  }
  // No database: none of these runs may send a statement.
  std::unique_ptr<Vexo> engine(Variant variant = Variant::Service()) {
    return engineOver(nullptr, variant);
  }
};

TEST_F(RunTest, EmptyInboxLogsNothing) {
  EXPECT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(RunTest, MissingInboxIsLoggedAndPassedOver) {
  cfg_.FileParams.Path = inbox_ + "/gone";
  EXPECT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(log_.lines(), ElementsAre("Error reading directory: open " + inbox_ +
                                        "/gone: no such file or directory"));
}

TEST_F(RunTest, PatternThatDoesNotCompilePicksNothing) {
  put("a.csv", StrCat(kHeader, "\n"));
  cfg_.FileParams.FileExp = "(csv";
  Error err = engine()->IngestVexoOrder();
  EXPECT_EQ(err.message(), "error parsing regexp \"(csv\": missing ): (csv");
  EXPECT_THAT(
      log_.lines(),
      ElementsAre("Error compiling fileExp: error parsing regexp \"(csv\": missing ): (csv"));
  EXPECT_THAT(Names(inbox_), ElementsAre("a.csv"));
}

// Files with no rows have nothing to store, so they are archived without any statement.
TEST_F(RunTest, PicksRegularFilesByNameSearchInListingOrder) {
  for (const char* name : {"b.csv", "a.csv", "B.csv", "orders.csv.bak", "notes.txt"}) {
    put(name, StrCat(kHeader, "\n"));
  }
  ASSERT_EQ(::mkdir((inbox_ + "/dir.csv").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.csv", (inbox_ + "/link.csv").c_str()), 0);
  ASSERT_EQ(::mkfifo((inbox_ + "/pipe.csv").c_str(), 0644), 0);
  auto v = engine();
  EXPECT_TRUE(v->IngestVexoOrder().ok());
  EXPECT_THAT(log_.lines(),
              ElementsAre("Processing file : B.csv", "Processing file : a.csv",
                          "Processing file : b.csv", "Processing file : orders.csv.bak"));
  EXPECT_THAT(Names(inbox_), ElementsAre("dir.csv", "link.csv", "notes.txt", "pipe.csv"));
  EXPECT_THAT(Names(archive_),
              ElementsAre("2024-03-07_103005_B.csv", "2024-03-07_103005_a.csv",
                          "2024-03-07_103005_b.csv", "2024-03-07_103005_orders.csv.bak"));
  EXPECT_TRUE(v->files.empty());
}

TEST_F(RunTest, ArchiveNameClashKeepsBothFiles) {
  put("a.csv", StrCat(kHeader, "\n"));
  testutil::WriteFile(archive_ + "/2024-03-07_103005_a.csv", "first");
  testutil::WriteFile(archive_ + "/2024-03-07_103005_1_a.csv", "second");
  EXPECT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(Names(inbox_), IsEmpty());
  EXPECT_EQ(testutil::ReadFile(archive_ + "/2024-03-07_103005_a.csv"), "first");
  EXPECT_EQ(testutil::ReadFile(archive_ + "/2024-03-07_103005_1_a.csv"), "second");
  EXPECT_EQ(testutil::ReadFile(archive_ + "/2024-03-07_103005_2_a.csv"), StrCat(kHeader, "\n"));
  EXPECT_THAT(log_.lines(), ElementsAre("Processing file : a.csv"));
}

TEST_F(RunTest, FailedMoveIsLoggedForEveryFileAndTheFirstReturned) {
  put("a.csv", StrCat(kHeader, "\n"));
  put("b.csv", StrCat(kHeader, "\n"));
  cfg_.FileParams.Archive = tmp_.path() + "/nowhere";
  Error err = engine()->IngestVexoOrder();
  const std::string to = tmp_.path() + "/nowhere/2024-03-07_103005_";
  const std::string a = "rename " + inbox_ + "/a.csv " + to + "a.csv: no such file or directory";
  const std::string b = "rename " + inbox_ + "/b.csv " + to + "b.csv: no such file or directory";
  EXPECT_EQ(err.message(), a);
  EXPECT_THAT(log_.lines(), ElementsAre("Processing file : a.csv", "Processing file : b.csv",
                                        "Error moving file: " + a, "Error moving file: " + b));
  // The moving list stays: the files' orders are stored, so they are never read again.
  EXPECT_THAT(Names(inbox_), ElementsAre(kMovingListName, "a.csv", "b.csv"));

  // Later runs retry the moves first and read neither file, while the archive is missing.
  put("c.csv", StrCat(kHeader, "\n"));
  clock_.Advance(absl::Minutes(1));
  const size_t before = log_.lines().size();
  EXPECT_EQ(engine()->IngestVexoOrder().message(),
            "rename " + inbox_ + "/c.csv " + tmp_.path() +
                "/nowhere/2024-03-07_103105_c.csv: no such file or directory");
  const std::vector<std::string> all = log_.lines();
  const std::vector<std::string> second(all.begin() + static_cast<long>(before), all.end());
  const std::string to2 = tmp_.path() + "/nowhere/2024-03-07_103105_";
  EXPECT_THAT(
      second,
      ElementsAre("Archiving the files of a stored run that stopped while archiving them: 2",
                  "Error moving file: rename " + inbox_ + "/a.csv " + to2 +
                      "a.csv: no such file or directory",
                  "Error moving file: rename " + inbox_ + "/b.csv " + to2 +
                      "b.csv: no such file or directory",
                  "Processing file : c.csv",
                  "Error moving file: rename " + inbox_ + "/c.csv " + to2 +
                      "c.csv: no such file or directory"));

  // Once the archive is there, the next run moves all three and drops the list.
  ASSERT_EQ(mkdir(cfg_.FileParams.Archive.c_str(), 0755), 0);
  ASSERT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(Names(inbox_), IsEmpty());
  EXPECT_THAT(
      Names(cfg_.FileParams.Archive),
      ElementsAre("2024-03-07_103105_a.csv", "2024-03-07_103105_b.csv", "2024-03-07_103105_c.csv"));
}

// A file that cannot be read is refused alone: the file before it, which holds no order, is
// archived; the refused one stays, its refusal written at once (nothing to commit); with no Db,
// nothing was sent. The run's lists are empty after it.
TEST_F(RunTest, UnreadableFileIsRefusedAloneAndTheListsEmptied) {
  put("a.csv", StrCat(kHeader, "\n"));
  put("b.csv", StrCat(kHeader, "\n1,2\n"));
  auto v = engine();
  ASSERT_TRUE(v->IngestVexoOrder().ok());
  EXPECT_EQ(v->stats.filesRefused, 1);
  EXPECT_THAT(log_.lines(),
              ElementsAre("Processing file : a.csv", "Processing file : b.csv",
                          "Error reading CSV: record on line 2: wrong number of fields",
                          "File refused, left in the inbox : b.csv"));
  EXPECT_THAT(Names(inbox_),
              ElementsAre(".orderloader-held", "RejectedData_2024-03-07_103005.log", "b.csv"));
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv"));
  EXPECT_TRUE(v->ExtractorVexo.empty());
  EXPECT_TRUE(v->ExtractorDataVexo.empty());
  EXPECT_TRUE(v->files.empty());
  EXPECT_EQ(v->cekExist(1), (std::pair<size_t, bool>{0, false}));  // the next run starts afresh
}

// orderloader-basic stops at a failed listing or move: the fatal line (the error right after the
// text), kStop for the program to end the process, and nothing done after it. The service's
// run above goes on past a failed move; this one leaves the later files where they are.
TEST_F(RunTest, BasicVariantStopsAtAFailedListingOrMove) {
  put("a.csv", StrCat(kHeader, "\n"));
  put("b.csv", StrCat(kHeader, "\n"));
  struct Case {
    std::string_view what;
    std::string inbox;
    std::string archive;
    std::vector<std::string> logged;
  };
  const std::string gone = tmp_.path() + "/gone", nowhere = tmp_.path() + "/nowhere";
  const Case kCases[] = {
      {"listing",
       gone,
       archive_,
       {"Error reading directory:open " + gone + ": no such file or directory"}},
      {"move",
       inbox_,
       nowhere,
       {"Processing file : a.csv", "Processing file : b.csv",
        "Error moving file:rename " + inbox_ + "/a.csv " + nowhere +
            "/2024-03-07_103005_a.csv: no such file or directory"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cfg_.FileParams.Path = c.inbox;
    cfg_.FileParams.Archive = c.archive;
    fakes::LogCapture log;
    auto v = engine(Variant::Basic());
    Error err = v->IngestVexoOrder();
    EXPECT_TRUE(err.Is(kStop)) << err.message();
    EXPECT_EQ(log.lines(), c.logged);
    // After a failed move the moving list stays, so no run reads these files again.
    if (c.what == "move") {
      EXPECT_THAT(Names(inbox_), ElementsAre(kMovingListName, "a.csv", "b.csv"));
    } else {
      EXPECT_THAT(Names(inbox_), ElementsAre("a.csv", "b.csv"));
    }
    EXPECT_THAT(Names(archive_), IsEmpty());
    EXPECT_TRUE(v->files.empty());
  }
}

}  // namespace
}  // namespace orderloader::ingest
