// One file never holds the inbox's others back: a file that cannot be read is refused on its own
// (left in the inbox, its refusal in the rejection log, reported once while it is unchanged), and
// a file that goes on changing past the limit is left out of the run instead of keeping every
// other file out of every run.

#include "engine/ingest/held_back.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/names.h"
#include "engine/ingest/run.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_db.h"
#include "fakes/log_capture.h"
#include "fakes/mem_filesystem.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::Csv;
using testutil::kHeader;
using testutil::Local;
using testutil::Names;

class RefusedFileTest : public testutil::IngestTest {
 protected:
  RefusedFileTest() {
    cache_.Store = {{1, "ST01"}};
    cache_.Product = {{1, "SKU-A"}};
  }
  std::string logName() { return StrCat("RejectedData_", FileStamp(clock_.Now()), ".log"); }
  std::vector<int64_t> storedOrders() const { return storedIn(db_); }
  static std::vector<int64_t> storedIn(const fakes::FakeDb& db) {
    std::vector<int64_t> ids;
    for (const auto& h : db.Inserted<model::ExtractorVexo>()) ids.push_back(h.Order_vexo_id);
    return ids;
  }
};

// Whatever the reader finds wrong with b.csv, the files before and after it are stored and
// archived, b.csv stays as it was, and the reader's own line is followed by the file's name.
TEST_F(RefusedFileTest, EachReaderFaultRefusesOnlyItsFile) {
  struct Case {
    std::string_view what;
    std::string content;
    std::string readerLine;
  };
  const std::vector<Case> kCases = {
      {"wrong field count", StrCat(kHeader, "\n2,x\n"),
       "Error reading CSV: record on line 2: wrong number of fields"},
      {"bare quote", StrCat(kHeader, "\n2,T\"A,a,b,c,d,e,f,g,h,i\n"),
       "Error reading CSV: parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"empty file", "", "Error reading column names: EOF"},
      {"missing column", "Order_Id,TA_Code\n2,TA01\n",
       "Error reading column names: missing column \"Kecamatan\""},
  };
  int run = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    clock_.Advance(absl::Minutes(1));
    ++run;
    put("a.csv", Csv({{.order = StrCat(run * 10 + 1)}}));
    put("b.csv", c.content);
    put("c.csv", Csv({{.order = StrCat(run * 10 + 3)}}));
    fakes::FakeDb db;
    log_.clear();
    auto v = engineOver(&db);
    ASSERT_TRUE(v->IngestVexoOrder().ok());
    EXPECT_EQ(v->stats.filesRefused, 1);
    EXPECT_THAT(storedIn(db), ElementsAre(run * 10 + 1, run * 10 + 3));
    EXPECT_THAT(log_.lines(), Contains(c.readerLine));
    EXPECT_THAT(log_.lines(), Contains("File refused, left in the inbox : b.csv"));
    EXPECT_EQ(testutil::ReadFile(inbox_ + "/b.csv"), c.content);  // untouched
    EXPECT_EQ(
        testutil::ReadFile(inbox_ + "/" + logName()),
        StrCat("Error when reading file : b.csv\nReason    : ", c.readerLine, "\n           \n"));
    EXPECT_THAT(Names(inbox_), Contains("b.csv"));
    EXPECT_THAT(Names(inbox_), Not(Contains("a.csv")));
    ASSERT_EQ(::unlink((inbox_ + "/b.csv").c_str()), 0);  // the next case plants its own
  }
}

TEST_F(RefusedFileTest, UnreadableFileIsRefusedToo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
  put("a.csv", Csv({{.order = "1"}}));
  put("b.csv", Csv({{.order = "2"}}));
  ASSERT_EQ(::chmod((inbox_ + "/b.csv").c_str(), 0), 0);
  auto v = engine();
  ASSERT_TRUE(v->IngestVexoOrder().ok());
  EXPECT_EQ(v->stats.filesRefused, 1);
  EXPECT_THAT(storedOrders(), ElementsAre(1));
  EXPECT_THAT(log_.lines(), Contains("File refused, left in the inbox : b.csv"));
  EXPECT_THAT(Names(inbox_), Contains("b.csv"));
}

// The refusal goes out once: the next runs pass over the unchanged file without a word; a
// changed file is read afresh, and once it reads it is stored and forgotten.
TEST_F(RefusedFileTest, UnchangedFileIsReportedOnceAndAChangedOneReadAfresh) {
  put("b.csv", StrCat(kHeader, "\n2,x\n"));
  ASSERT_TRUE(engine()->IngestVexoOrder().ok());
  const std::string firstLog = logName();
  EXPECT_THAT(Names(inbox_), ElementsAre(".orderloader-held", firstLog, "b.csv"));
  EXPECT_THAT(db_.calls(fakes::FakeDb::Call::Kind::kBegin), IsEmpty());  // nothing to store

  for (int i = 0; i < 2; ++i) {
    clock_.Advance(absl::Minutes(1));
    log_.clear();
    auto v = engine();
    ASSERT_TRUE(v->IngestVexoOrder().ok());
    EXPECT_EQ(v->stats.filesRefused, 0);
    EXPECT_THAT(log_.lines(), IsEmpty());
    EXPECT_THAT(Names(inbox_), ElementsAre(".orderloader-held", firstLog, "b.csv"));
  }

  clock_.Advance(absl::Minutes(1));
  put("b.csv", Csv({{.order = "2"}}));  // mended by its sender
  ASSERT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(storedOrders(), ElementsAre(2));
  EXPECT_THAT(Names(inbox_), ElementsAre(firstLog));  // stored, archived, nothing held back
}

// A run that stores nothing takes its rejection entries back, the refusal with them: the run
// that stores reports it, so it is mailed once.
TEST_F(RefusedFileTest, RefusalOfARunThatStoresNothingIsReportedAgain) {
  put("a.csv", Csv({{.order = "1"}}));
  put("b.csv", "");
  db_.FailNextBegins(4, "dial tcp 127.0.0.1:3306: connect: connection refused");
  EXPECT_FALSE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(Names(inbox_), ElementsAre("a.csv", "b.csv"));

  clock_.Advance(absl::Minutes(1));
  log_.clear();
  auto v = engine();
  ASSERT_TRUE(v->IngestVexoOrder().ok());
  EXPECT_EQ(v->stats.filesRefused, 1);
  EXPECT_THAT(log_.lines(), Contains("File refused, left in the inbox : b.csv"));
  EXPECT_THAT(storedOrders(), ElementsAre(1));
  EXPECT_THAT(Names(inbox_), ElementsAre(".orderloader-held", logName(), "b.csv"));
}

// orderloader-basic refused such a file by ending its run; now it refuses the file alone too.
TEST_F(RefusedFileTest, BasicVariantRefusesTheFileAlone) {
  cache_.Motorist = {{1, "TA01"}};
  put("a.csv", Csv({{.order = "1"}}));
  put("b.csv", StrCat(kHeader, "\n2,x\n"));
  auto v = engine(Variant::Basic());
  ASSERT_TRUE(v->IngestVexoOrder().ok());
  EXPECT_EQ(v->stats.filesRefused, 1);
  EXPECT_THAT(storedOrders(), ElementsAre(1));
  EXPECT_THAT(Names(inbox_), Contains("b.csv"));
}

// A sender who touches a file every second kept every other sender's files out of every run.
class ChangingFileTest : public testutil::MemInboxTest {
 protected:
  // b.csv written again just now; then one run.
  Error runWithBTouched() {
    mem_.AddFile("in/b.csv", Csv({{.order = "2"}}), clock_.Now());
    Vexo v(cfg_, cache_.References(), &db_, clock_, mem_);
    return v.IngestVexoOrder();
  }

  fakes::LogCapture log_;
};

TEST_F(ChangingFileTest, FileChangingPastTheLimitIsLeftOutOnce) {
  const std::string kWaiting = "Skipping file still being written : b.csv";
  ASSERT_TRUE(runWithBTouched().ok());
  clock_.Advance(absl::Seconds(59));
  ASSERT_TRUE(runWithBTouched().ok());
  EXPECT_THAT(log_.lines(), ElementsAre(kWaiting, kWaiting));  // within the limit: all wait
  EXPECT_THAT(db_.Inserted<model::ExtractorVexo>(), IsEmpty());

  clock_.Advance(absl::Seconds(1));
  log_.clear();
  ASSERT_TRUE(runWithBTouched().ok());
  EXPECT_THAT(log_.lines(), Contains("File still changing after 1m, the run goes on without it : "
                                     "b.csv"));
  ASSERT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 1u);
  EXPECT_EQ(db_.Inserted<model::ExtractorVexo>()[0].Order_vexo_id, 1);
  EXPECT_TRUE(mem_.Exists("in/b.csv"));

  clock_.Advance(absl::Seconds(30));
  log_.clear();
  ASSERT_TRUE(runWithBTouched().ok());
  EXPECT_THAT(log_.lines(), IsEmpty());  // said once

  // Once it settles it is read like any other file.
  clock_.Advance(absl::Seconds(30));
  Vexo v(cfg_, cache_.References(), &db_, clock_, mem_);
  ASSERT_TRUE(v.IngestVexoOrder().ok());
  EXPECT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 2u);
  EXPECT_FALSE(mem_.Exists("in/b.csv"));
  EXPECT_FALSE(mem_.Exists("in/.orderloader-held"));
}

TEST_F(ChangingFileTest, LimitIsASetting) {
  cfg_.FileParams.ChangingLimit = absl::Seconds(5);
  ASSERT_TRUE(runWithBTouched().ok());
  clock_.Advance(absl::Seconds(5));
  ASSERT_TRUE(runWithBTouched().ok());
  EXPECT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 1u);

  struct Case {
    std::string_view value;
    absl::Duration limit;
    std::string_view error;
  };
  const Case kCases[] = {
      {"", absl::Seconds(60), ""},
      {"90s", absl::Seconds(90), ""},
      {"1m30s", absl::Seconds(90), ""},
      {"0", {}, "fileparams.changingLimit: \"0\" must be longer than 0"},
      {"-1s", {}, "fileparams.changingLimit: \"-1s\" must be longer than 0"},
      {"60", {}, "fileparams.changingLimit: \"60\" is no duration (write it as 15s, 500ms)"},
      {"soon", {}, "fileparams.changingLimit: \"soon\" is no duration (write it as 15s, 500ms)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    config::ConfigText text;
    text.FileParams.ChangingLimit = std::string(c.value);
    config::Config cfg;
    Error err = config::FromText(text, &cfg);
    EXPECT_EQ(err.message(), c.error);
    if (err.ok()) {
      EXPECT_EQ(cfg.FileParams.ChangingLimit, c.limit);
    }
  }
}

// The list between runs: refusals keep the file's identity, a changing file its first sight; a
// list that is not one is started afresh.
TEST(HeldBackTest, ListSurvivesBetweenProcessesAndADamagedOneStartsAfresh) {
  fakes::MemFileSystem mem;
  mem.AddDir("in");
  const std::string inbox = "in";
  const FileInfo refused{
      .size = 12, .modified = absl::FromUnixSeconds(1000), .device = 1, .inode = 7};
  const absl::Time seen = absl::FromUnixSeconds(2000);
  {
    HeldBack list(mem, inbox);
    list.Load();
    list.Refused("b c.csv", refused);  // a blank in the name
    EXPECT_EQ(list.ChangingSince("d.csv", seen), seen);
    list.Save();
  }
  HeldBack again(mem, inbox);
  again.Load();
  EXPECT_TRUE(again.RefusedUnchanged("b c.csv", refused));
  FileInfo grown = refused;
  grown.size = 13;
  EXPECT_FALSE(again.RefusedUnchanged("b c.csv", grown));
  EXPECT_EQ(again.ChangingSince("d.csv", seen + absl::Minutes(5)), seen);
  EXPECT_FALSE(again.RefusedUnchanged("d.csv", refused));

  again.KeepOnly({"d.csv"});
  again.Save();
  HeldBack pruned(mem, inbox);
  pruned.Load();
  EXPECT_FALSE(pruned.RefusedUnchanged("b c.csv", refused));

  fakes::LogCapture log;
  mem.AddFile("in/.orderloader-held", "not a list\n");
  HeldBack damaged(mem, inbox);
  damaged.Load();
  EXPECT_THAT(log.lines(), ElementsAre("Error reading the list of files held back: "
                                       "in/.orderloader-held: not a list of files held back"));
  EXPECT_EQ(damaged.ChangingSince("d.csv", seen), seen);
  EXPECT_FALSE(mem.Exists("in/.orderloader-held"));  // gone, to be written afresh

  // A list a sender planted, naming a file of another sender as refused, is never read: that
  // file would be kept out of every run without a word.
  log.clear();
  {
    HeldBack mine(mem, inbox);
    mine.Load();
    mine.Refused("victim.csv", refused);
    mine.Save();
  }
  const std::string planted = mem.Content("in/.orderloader-held");
  mem.Delete("in/.orderloader-held");
  mem.AddFile("in/.orderloader-held", planted);
  mem.SetOwner("in/.orderloader-held", 4242, 0644);
  HeldBack forged(mem, inbox);
  forged.Load();
  EXPECT_FALSE(forged.RefusedUnchanged("victim.csv", refused));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("Not reading the list of files held back, "
                                                    "removed: "));
  EXPECT_FALSE(mem.Exists("in/.orderloader-held"));
}

}  // namespace
}  // namespace orderloader::ingest
