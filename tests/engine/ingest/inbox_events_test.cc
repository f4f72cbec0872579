// The everyday events of a real inbox, over the in-memory file system: a delivery renamed over a
// file the run has read, a move into the archive that keeps failing, the service's own files in
// the inbox, and the lock that keeps a second process off it. Nothing may be lost, stored twice,
// or archived unread.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/archiving.h"
#include "engine/ingest/cache.h"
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
using ::testing::IsEmpty;
using testutil::Csv;
using testutil::Local;

class InboxEventsTest : public ::testing::Test {
 protected:
  InboxEventsTest() {
    cfg_.FileParams.Path = "in";
    cfg_.FileParams.Archive = "archive";
    cfg_.FileParams.FileExp = "\\.csv$";
    cache_.Store = {{1, "ST01"}};
    cache_.Product = {{1, "SKU-A"}};
    cache_.Motorist = {{1, "TA01"}};
    cache_.latestRefesh = Local(2024, 3, 7, 0, 10, 0);
    fresh();
  }

  // A new inbox, archive and database, and the clock back at its start.
  fakes::MemFileSystem& mem() const { return *memOwned_; }
  fakes::FakeDb& db() const { return *dbOwned_; }
  void fresh() {
    memOwned_ = std::make_unique<fakes::MemFileSystem>();
    dbOwned_ = std::make_unique<fakes::FakeDb>();
    memOwned_->AddDir("in");
    memOwned_->AddDir("archive");
    cache_.Orders.clear();
    clock_.SetNow(Local(2024, 3, 7, 10, 30, 5));
  }

  void deliver(const std::string& name, std::string_view content) {
    mem().AddFile("in/" + name, content, clock_.Now() - absl::Minutes(5));
  }
  std::vector<int64_t> stored() const {
    std::vector<int64_t> ids;
    for (const auto& h : db().Inserted<model::ExtractorVexo>()) ids.push_back(h.Order_vexo_id);
    return ids;
  }
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    for (const std::string& p : mem().Paths()) {
      if (p.starts_with(dir + "/")) out.push_back(p.substr(dir.size() + 1));
    }
    return out;
  }
  // Runs once and returns the lines it logged.
  std::vector<std::string> run(Error* result, Variant variant = Variant::Service()) {
    fakes::LogCapture log;
    Vexo v(cfg_, cache_.References(), &db(), clock_, mem(), variant);
    *result = v.IngestVexoOrder();
    return log.lines();
  }

  fakes::FakeClock clock_{Local(2024, 3, 7, 10, 30, 5)};
  config::Config cfg_;
  DataCache cache_;
  std::unique_ptr<fakes::MemFileSystem> memOwned_;
  std::unique_ptr<fakes::FakeDb> dbOwned_;
};

// A new delivery renamed over a file after the run read it is not the file whose orders were
// stored: it stays in the inbox, named in one line, and the next run reads it. Also when it
// comes between the run's last look at the name and the rename, when it is taken back out of
// the archive.
TEST_F(InboxEventsTest, FileReplacedAfterItWasReadIsLeftForTheNextRun) {
  struct Case {
    std::string_view what;
    std::string when;  // the call just before which the new delivery arrives
  };
  const Case kCases[] = {
      {"after the commit", "WriteReplacing in/.orderloader-moving sync"},
      {"between the look and the rename",
       "RenameNoReplace in/b.csv archive/2024-03-07_103005_b.csv"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fresh();
    deliver("a.csv", Csv({{.order = "1"}}));
    deliver("b.csv", Csv({{.order = "2"}}));
    const std::string second = Csv({{.order = "3"}});
    mem().OnCall([&](const std::string& call) {
      if (call == c.when) deliver("b.csv", second);
    });
    Error err;
    const std::vector<std::string> lines = run(&err);
    mem().OnCall(nullptr);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_THAT(stored(), ElementsAre(1, 2));
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "File changed since it was read, left in the inbox : b.csv"),
              1);
    EXPECT_THAT(names("archive"), ElementsAre("2024-03-07_103005_a.csv"));
    EXPECT_EQ(mem().Content("in/b.csv"), second);

    clock_.Advance(absl::Minutes(1));
    ASSERT_TRUE(run(&err)[0] == "Processing file : b.csv");
    EXPECT_THAT(stored(), ElementsAre(1, 2, 3));
    EXPECT_THAT(names("archive"),
                ElementsAre("2024-03-07_103005_a.csv", "2024-03-07_103105_b.csv"));
    EXPECT_THAT(names("in"), IsEmpty());
  }
}

// A file whose orders are stored but whose move fails is never read as new again: no rejection
// log calls its orders "processed before", and they are not stored a second time, however many
// runs pass. Every run retries the move first; other files go on. orderloader-basic stops at the
// failed move as before, but after its restart goes on with new files.
TEST_F(InboxEventsTest, FileThatCannotBeArchivedIsNeverReadAgain) {
  for (const bool basic : {false, true}) {
    SCOPED_TRACE(basic ? "orderloader-basic" : "orderloader");
    fresh();
    const Variant variant = basic ? Variant::Basic() : Variant::Service();
    deliver("a.csv", Csv({{.order = "1"}}));
    const std::string failure =
        "rename in/a.csv archive/2024-03-07_103005_a.csv: read-only file system";
    mem().FailRename("in/a.csv", failure);
    Error err;
    std::vector<std::string> lines = run(&err, variant);
    EXPECT_EQ(lines.back(),
              basic ? "Error moving file:" + failure : "Error moving file: " + failure);
    EXPECT_EQ(err.Is(kStop), basic) << err.message();
    EXPECT_THAT(stored(), ElementsAre(1));
    EXPECT_THAT(names("in"), ElementsAre(kMovingListName, "a.csv"));

    // Runs later, with the processed-order list forgotten (as a restart a week on would): a.csv
    // is not read, so order 1 is neither rejected nor stored again; b.csv goes on.
    for (int later = 1; later <= 3; ++later) {
      SCOPED_TRACE(later);
      clock_.Advance(absl::Hours(24 * 8));
      cache_.Orders.clear();
      if (later == 2) deliver("b.csv", Csv({{.order = "2"}}));
      lines = run(&err, variant);
      EXPECT_THAT(lines, ::testing::Not(::testing::Contains("Processing file : a.csv")));
      EXPECT_EQ(lines.front(),
                "Archiving the files of a stored run that stopped while archiving them: 1");
      EXPECT_TRUE(err.ok()) << err.message();
      const std::vector<int64_t> want =
          later == 1 ? std::vector<int64_t>{1} : std::vector<int64_t>{1, 2};
      EXPECT_EQ(stored(), want);
      for (const std::string& n : names("in")) EXPECT_FALSE(n.starts_with("RejectedData_")) << n;
    }
    EXPECT_THAT(names("in"), ElementsAre(kMovingListName, "a.csv"));

    // Once the archive takes it, the list goes.
    mem().ClearFailures();
    lines = run(&err, variant);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_THAT(names("in"), IsEmpty());
    EXPECT_EQ(names("archive").size(), 2u);
  }
}

// A moving list that is not the service's own (a sender's, one others may write, a link, a
// directory at its name) names files to archive unread: it is not read, it goes (one line says
// what it was), and the files it names are read and stored as any delivery.
TEST_F(InboxEventsTest, MovingListThatIsNotTheServicesOwnIsNeverActedOn) {
  struct Case {
    std::string name;
    std::function<void(const std::string& list)> plant;
    std::string found;
  };
  const std::string listPath = "in/" + std::string(kMovingListName);
  const Case kCases[] = {
      {"a sender's",
       [&](const std::string& list) {
         mem().AddFile(listPath, list);
         mem().SetOwner(listPath, 4242, 0644);
       },
       "a regular file of another user (owner 4242, mode 0644)"},
      {"one others may write",
       [&](const std::string& list) {
         mem().AddFile(listPath, list);
         mem().SetOwner(listPath, fakes::MemFileSystem::kUser, 0666);
       },
       "a regular file that others may write (owner 1000, mode 0666)"},
      {"a link",
       [&](const std::string& list) {
         mem().AddFile("elsewhere/list", list);
         mem().AddSymlink(listPath, "../elsewhere/list");
       },
       "a symbolic link (owner 1000, mode 0777)"},
      {"a directory", [&](const std::string&) { mem().AddDir(listPath); },
       "a directory (owner 1000, mode 0755)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fresh();
    deliver("x.csv", Csv({{.order = "1"}}));
    FileInfo info;
    ASSERT_TRUE(mem().Stat("in/x.csv", &info).ok());
    c.plant(MovingLine("x.csv", info));
    Error err;
    const std::vector<std::string> lines = run(&err);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Not reading the list of files being archived, removed: open " + listPath +
                            ": not the service's own file: " + c.found);
    EXPECT_EQ(lines[1], "Processing file : x.csv");
    EXPECT_THAT(stored(), ElementsAre(1));
    EXPECT_THAT(names("in"), IsEmpty());
    EXPECT_THAT(names("archive"), ElementsAre("2024-03-07_103005_x.csv"));
  }
}

// Two inboxes that share an archive keep lists of their own: what one inbox's stopped run left
// never moves a file of the other unread.
TEST_F(InboxEventsTest, InboxesSharingAnArchiveNeverActOnEachOthersList) {
  deliver("x.csv", Csv({{.order = "1"}}));
  FileInfo info;
  ASSERT_TRUE(mem().Stat("in/x.csv", &info).ok());
  mem().AddFile("other/" + std::string(kMovingListName), MovingLine("x.csv", info));
  mem().AddFile("other/x.csv", "");  // a name of its own there
  Error err;
  EXPECT_THAT(run(&err),
              ElementsAre("Processing file : x.csv", "No records found.",
                          "Attempt to save data no:  1", "Rows affected: 1", "Rows affected: 1"));
  EXPECT_THAT(stored(), ElementsAre(1));
}

// The service's own files (the lock, the moving list and its temporary file) and any other name
// that starts with a dot are never orders, whatever the pattern picks.
TEST_F(InboxEventsTest, DotFilesAreNeverPicked) {
  cfg_.FileParams.FileExp = ".";
  for (const std::string name :
       {".orderloader.lock", ".hidden.csv", "..orderloader-moving.0123456789abcdef.tmp"}) {
    deliver(name, Csv({{.order = "9"}}));
  }
  deliver("a.csv", Csv({{.order = "1"}}));
  Error err;
  const std::vector<std::string> lines = run(&err);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(lines.front(), "Processing file : a.csv");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Processing"); }),
            1);
  EXPECT_THAT(stored(), ElementsAre(1));
}

// One process per inbox: a second taker is told the inbox is locked, and by which kind of
// holder (the caller ends its program); the instances of several-instances mode share the lock
// with each other but never with a process on its own. Once the holder goes, the lock is free.
TEST_F(InboxEventsTest, InboxLockKeepsSingleProcessesAndSeveralInstancesApart) {
  constexpr LockMode kEx = LockMode::kExclusive;
  constexpr LockMode kSh = LockMode::kShared;
  struct Case {
    LockMode holder, taker;
    const Sentinel* want;  // null: taken
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {kEx, kEx, &kLockHeld, {"Inbox locked by another process: in"}},
      {kEx, kSh, &kLockHeld, {"Inbox locked by a process without ha.lease: in"}},
      {kSh, kEx, &kLockHeldShared, {"Inbox locked by instances with ha.lease: in"}},
      {kSh, kSh, nullptr, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "holder shared " << (c.holder == kSh) << ", taker shared " << (c.taker == kSh));
    fakes::LogCapture log;
    std::unique_ptr<FileLock> first, second;
    ASSERT_TRUE(LockInbox(mem(), "in", c.holder, &first).ok());
    EXPECT_TRUE(mem().Locked("in/.orderloader.lock"));
    const Error err = LockInbox(mem(), "in", c.taker, &second);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.Is(*c.want)) << err.message();
      EXPECT_EQ(second, nullptr);
    }
    EXPECT_EQ(log.lines(), c.lines);
    first.reset();
    second.reset();
    EXPECT_FALSE(mem().Locked("in/.orderloader.lock"));
    EXPECT_TRUE(LockInbox(mem(), "in", c.taker, &second).ok());
  }
  fakes::LogCapture log;
  mem().FailLock("gone/.orderloader.lock",
                 "open gone/.orderloader.lock: no such file or directory");
  std::unique_ptr<FileLock> third;
  EXPECT_EQ(LockInbox(mem(), "gone", kEx, &third).message(),
            "open gone/.orderloader.lock: no such file or directory");
  EXPECT_THAT(log.lines(), ElementsAre("Error locking the inbox: open gone/.orderloader.lock: no "
                                       "such file or directory"));
}

// A lock file a sender made (another user's file, a directory, a link) would keep the service
// out for ever or unlocked: it is not taken, it is replaced by a lock of the service's own, and
// the line says what was there.
TEST_F(InboxEventsTest, InboxLockThatIsNotTheServicesOwnIsReplaced) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string found;
  };
  const Case kCases[] = {
      {"another user's file",
       [&] {
         mem().AddFile("in/.orderloader.lock", "");
         mem().SetOwner("in/.orderloader.lock", 4242, 0600);
       },
       "a regular file of another user (owner 4242, mode 0600)"},
      {"a file others may write",
       [&] {
         mem().AddFile("in/.orderloader.lock", "");
         mem().SetOwner("in/.orderloader.lock", fakes::MemFileSystem::kUser, 0666);
       },
       "a regular file that others may write (owner 1000, mode 0666)"},
      {"a directory", [&] { mem().AddDir("in/.orderloader.lock"); },
       "a directory (owner 1000, mode 0755)"},
      {"a link", [&] { mem().AddSymlink("in/.orderloader.lock", "../elsewhere"); },
       "a symbolic link (owner 1000, mode 0777)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.plant();
    fakes::LogCapture log;
    std::unique_ptr<FileLock> lock;
    ASSERT_TRUE(LockInbox(mem(), "in", LockMode::kExclusive, &lock).ok());
    EXPECT_THAT(log.lines(),
                ElementsAre("Inbox lock replaced: open in/.orderloader.lock: not the service's "
                            "own file: " +
                            c.found));
    FileInfo info;
    ASSERT_TRUE(mem().Stat("in/.orderloader.lock", &info).ok());
    EXPECT_EQ(NotOwnFile(info, mem().User()), "");
    EXPECT_EQ(info.mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace orderloader::ingest
