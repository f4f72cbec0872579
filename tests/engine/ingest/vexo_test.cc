// The ingestion run where it needs no database: note and archive names, picking files, and the
// ways out before anything is validated or stored. The engine gets no Db at all here, so any
// statement it tried to send would crash the test.

#include "engine/ingest/vexo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_testing.h"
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
using testutil::Local;
using testutil::Names;
using testutil::Utc;

TEST(NamesTest, NoteNumbersDateKeysAndArchiveNames) {
  EXPECT_EQ(NoteNumber("20230814", 1), "VEXO/20230814/1");
  EXPECT_EQ(NoteNumber("20230814", 12), "VEXO/20230814/12");  // no leading zeros
  EXPECT_EQ(NoteNumber("00010101", 100), "VEXO/00010101/100");

  struct DateCase {
    absl::Time delivery;
    std::string_view want;
  };
  // The year is padded to four digits, so year 999 gives 0999 and each key here is eight
  // characters long.
  const DateCase kDates[] = {
      {Utc(2023, 8, 14), "20230814"},
      {Utc(2023, 8, 14, 23, 59, 59), "20230814"},  // read as UTC, whatever the host's zone
      {Utc(999, 1, 2), "09990102"},
      {kZeroTime, "00010101"},  // a date that did not parse
  };
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DateKey(c.delivery), c.want);
  }

  // The last argument counts the names already found taken: 0 adds nothing, while 1 or 12 goes
  // between the time stamp and the file name.
  EXPECT_EQ(ArchiveName("2024-03-07_103005", "a.csv", 0), "2024-03-07_103005_a.csv");
  EXPECT_EQ(ArchiveName("2024-03-07_103005", "a.csv", 1), "2024-03-07_103005_1_a.csv");
  EXPECT_EQ(ArchiveName("2024-03-07_103005", "a.csv", 12), "2024-03-07_103005_12_a.csv");
}

// Tests change cfg_ or fill the inbox first and then call engine(), so a run sees the settings of
// its own test. The constructor's body can use inbox_ and archive_ because members are initialized
// before it runs.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    cfg_.FileParams.Path = inbox_;
    cfg_.FileParams.Archive = archive_;
    cfg_.FileParams.FileExp = "csv";
    cache_.Store = {{1, "ST01"}};
    cache_.latestRefesh = Local(2024, 3, 7, 0, 10, 0);
  }
  void put(const std::string& name, std::string_view content) {
    testutil::WriteFile(inbox_ + "/" + name, content);
  }
  // Each call builds a new engine with empty lists. A test that looks at the lists after the run
  // must therefore keep the returned pointer instead of calling engine() again.
  std::unique_ptr<Vexo> engine(Variant variant = Variant::Service()) {
    return std::make_unique<Vexo>(cfg_, cache_.References(), nullptr, clock_, fs_, variant);
  }

  // Must stay above inbox_ and archive_, whose initializers call it; members are initialized in
  // the order they are declared.
  testutil::TempDir tmp_;
  std::string inbox_ = tmp_.Sub("inbox");
  std::string archive_ = tmp_.Sub("archive");
  config::Config cfg_;
  DataCache cache_;
  // The archive names take their prefix from this time: 10:30:05 on 7 March 2024 becomes
  // 2024-03-07_103005.
  fakes::FakeClock clock_{Local(2024, 3, 7, 10, 30, 5)};
  PosixFileSystem fs_;
  fakes::LogCapture log_;
};

TEST_F(RunTest, EmptyInboxLogsNothing) {
  EXPECT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(RunTest, MissingInboxIsLoggedAndPassedOver) {
  // The service variant logs the failed listing but still returns ok, unlike the basic variant,
  // which ends the process on it.
  cfg_.FileParams.Path = inbox_ + "/gone";
  EXPECT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(log_.lines(), ElementsAre("Error reading directory: open " + inbox_ +
                                        "/gone: no such file or directory"));
}

TEST_F(RunTest, PatternThatDoesNotCompilePicksNothing) {
  put("a.csv", StrCat(kHeader, "\n"));
  // The unclosed group makes the pattern invalid. The same error text is both returned and logged,
  // the log adding only its prefix.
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
  // Written out of order to show that the listing sorts by byte value, which puts B.csv before
  // a.csv. The pattern may match anywhere in the name, so orders.csv.bak is picked and notes.txt
  // is not.
  for (const char* name : {"b.csv", "a.csv", "B.csv", "orders.csv.bak", "notes.txt"}) {
    put(name, StrCat(kHeader, "\n"));
  }
  // These three names all match the pattern, so only their file type keeps them out. The link
  // points at a regular file, so the type checked has to be the link's own, not its target's.
  // Opening the pipe to read would block, as nothing writes to it.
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
  // With counts 0 and 1 both taken, the move has to go on to count 2. A POSIX rename silently
  // replaces an existing target, so the old contents are compared below, not just the names.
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
  // This directory is never created, so each rename fails. Both files are logged as processed
  // before the first move error, which shows that moving starts only after the whole batch is
  // read.
  cfg_.FileParams.Archive = tmp_.path() + "/nowhere";
  Error err = engine()->IngestVexoOrder();
  const std::string to = tmp_.path() + "/nowhere/2024-03-07_103005_";
  const std::string a = "rename " + inbox_ + "/a.csv " + to + "a.csv: no such file or directory";
  const std::string b = "rename " + inbox_ + "/b.csv " + to + "b.csv: no such file or directory";
  // The failure of a.csv does not stop the attempt on b.csv, but only the first error reaches the
  // caller.
  EXPECT_EQ(err.message(), a);
  EXPECT_THAT(log_.lines(), ElementsAre("Processing file : a.csv", "Processing file : b.csv",
                                        "Error moving file: " + a, "Error moving file: " + b));
  EXPECT_THAT(Names(inbox_), ElementsAre("a.csv", "b.csv"));
}

// A later file that cannot be read keeps every file of the run in the inbox; with no Db, nothing
// can have been stored either.
TEST_F(RunTest, UnreadableFileKeepsEveryFileAndEmptiesTheLists) {
  put("a.csv", Csv({{.order = "1"}, {.order = "2"}}));
  put("b.csv", StrCat(kHeader, "\n1,2\n"));
  auto v = engine();
  Error err = v->IngestVexoOrder();
  EXPECT_EQ(err.message(), "record on line 2: wrong number of fields");
  EXPECT_THAT(log_.lines(),
              ElementsAre("Processing file : a.csv", "Processing file : b.csv",
                          "Error reading CSV: record on line 2: wrong number of fields"));
  EXPECT_THAT(Names(inbox_), ElementsAre("a.csv", "b.csv"));
  EXPECT_THAT(Names(archive_), IsEmpty());
  EXPECT_TRUE(v->ExtractorVexo.empty());
  EXPECT_TRUE(v->ExtractorDataVexo.empty());
  EXPECT_TRUE(v->files.empty());
  EXPECT_EQ(v->cekExist(1), (std::pair<size_t, bool>{0, false}));  // the next run starts afresh
}

// EXPECT_EXIT runs its statement in a child process, so the exit leaves this process, and v, as
// they were for the second case. The expected text is a regular expression searched for in the
// child's stderr.
TEST(BasicRunDeathTest, ListingAndMoveFailuresEndTheProcess) {
  testutil::TempDir tmp;
  config::Config cfg;
  cfg.FileParams.Path = tmp.path() + "/gone";
  cfg.FileParams.Archive = tmp.path() + "/nowhere";
  cfg.FileParams.FileExp = "csv";
  DataCache cache;
  fakes::FakeClock clock{Local(2024, 3, 7, 10, 30, 5)};
  PosixFileSystem fs;
  Vexo v(cfg, cache.References(), nullptr, clock, fs, Variant::Basic());
  EXPECT_EXIT(IgnoreError(v.IngestVexoOrder()), ::testing::ExitedWithCode(1),
              "Error reading directory:open " + tmp.path() + "/gone: no such file or directory");

  // Changed after v was built, yet the second run must list this new inbox to reach the move
  // error. The engine thus reads the caller's cfg rather than a copy, and cfg has to outlive it.
  cfg.FileParams.Path = tmp.Sub("inbox");
  testutil::WriteFile(cfg.FileParams.Path + "/a.csv", StrCat(kHeader, "\n"));
  EXPECT_EXIT(IgnoreError(v.IngestVexoOrder()), ::testing::ExitedWithCode(1),
              "Error moving file:rename " + cfg.FileParams.Path + "/a.csv " + tmp.path() +
                  "/nowhere/2024-03-07_103005_a.csv: no such file or directory");
}

}  // namespace
}  // namespace orderloader::ingest
