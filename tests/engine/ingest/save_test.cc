// Save attempts on a FakeDb: whatever step of an attempt fails, the attempt is reported the way
// operators read it, rolled back whole, and the next one starts from scratch after 5 seconds.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/archiving.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/names.h"
#include "engine/ingest/run.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_db.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Csv;
using testutil::Local;
using testutil::Names;
using Kind = fakes::FakeDb::Call::Kind;

class SaveTest : public testutil::IngestTest {
 protected:
  SaveTest() {
    cache_.Store = {{1, "ST01"}};
    cache_.Motorist = {{1, "TA01"}};  // the basic variant checks couriers too
    cache_.Product = {{1, "SKU-A"}, {2, "SKU-B"}};
    put("a.csv",
        Csv({{.order = "1"}, {.order = "2", .sku = "SKU-B"}, {.order = "1", .sku = "SKU-B"}}));
  }
};

TEST_F(SaveTest, FailedAttemptIsRolledBackAndRetriedFromScratch) {
  struct Case {
    std::string_view what;
    void (*fail)(fakes::FakeDb&);
    std::vector<std::string> firstAttempt;  // after "Attempt to save data no:  1"
  };
  const Case kCases[] = {
      {"no transaction",
       [](fakes::FakeDb& db) {
         db.FailNextBegins(1, "dial tcp 127.0.0.1:3306: connect: connection refused");
       },
       {"Error batch saving ExtractorVexo: dial tcp 127.0.0.1:3306: connect: connection refused",
        "Rows affected: 0"}},
      {"header insert",
       [](fakes::FakeDb& db) {
         db.FailNextInserts(1, "Error 1205 (HY000): Lock wait timeout exceeded");
       },
       {"Error batch saving ExtractorVexo: Error 1205 (HY000): Lock wait timeout exceeded",
        "Rows affected: 0"}},
      {"commit",
       [](fakes::FakeDb& db) {
         db.FailNextCommits(1, "Error 2013 (HY000): Lost connection to server during query");
       },
       {"Rows affected: 2", "Rows affected: 3",
        "Error committing the saved orders: Error 2013 (HY000): Lost connection to server during "
        "query"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::FakeDb db;  // a fresh database and clock per case, the same file
    fakes::FakeClock clock{Local(2024, 3, 7, 10, 30, 5)};
    c.fail(db);
    Vexo v(cfg_, cache_.References(), &db, clock, fs_);
    fakes::LogCapture log;
    ASSERT_TRUE(v.IngestVexoOrder().ok());

    std::vector<std::string> want = {"Processing file : a.csv", "No records found.",
                                     "Attempt to save data no:  1"};
    want.insert(want.end(), c.firstAttempt.begin(), c.firstAttempt.end());
    for (const char* line :
         {"Attempt to save data no:  2", "Rows affected: 2", "Rows affected: 3"}) {
      want.push_back(line);
    }
    EXPECT_EQ(log.lines(), want);
    EXPECT_THAT(clock.sleeps(), ElementsAre(absl::Seconds(5)));

    // The second attempt sends no key of the first one: its header rows go out with id 0.
    const std::vector<fakes::FakeDb::Call> inserts = db.calls(Kind::kTxInsert);
    ASSERT_FALSE(inserts.empty());
    const fakes::FakeDb::Call& lastHeaders = inserts[inserts.size() - 2];
    ASSERT_EQ(lastHeaders.table, "extractor_vexo");
    for (const database::Row& row : lastHeaders.rows) {
      EXPECT_EQ(row[0], database::Value(uint64_t{0}));
    }
    // Stored once, every line linked to its own order's stored header.
    const auto headers = db.Inserted<model::ExtractorVexo>();
    const auto lines = db.Inserted<model::ExtractorDataVexo>();
    ASSERT_EQ(headers.size(), 2u);
    ASSERT_EQ(lines.size(), 3u);
    std::map<uint64_t, int64_t> orderOf;
    for (const auto& h : headers) orderOf[h.Id] = h.Order_vexo_id;
    std::vector<std::string> linked;
    for (const auto& l : lines) {
      linked.push_back(StrCat(orderOf[static_cast<uint64_t>(l.Extractor_id)], ":", l.Product_code));
    }
    EXPECT_THAT(linked, ElementsAre("1:SKU-A", "2:SKU-B", "1:SKU-B"));
    EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103010_a.csv"));
    // Put the file back for the next case.
    ASSERT_EQ(
        std::rename((archive_ + "/2024-03-07_103010_a.csv").c_str(), (inbox_ + "/a.csv").c_str()),
        0);
  }
}

TEST_F(SaveTest, FourFailedAttemptsKeepTheFilesAndReturnTheLastError) {
  db_.FailNextBegins(4, "dial tcp 127.0.0.1:3306: connect: connection refused");
  Vexo v(cfg_, cache_.References(), &db_, clock_, fs_);
  fakes::LogCapture log;
  Error err = v.IngestVexoOrder();
  EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:3306: connect: connection refused");
  EXPECT_EQ(log.lines().size(), 2u + 4 * 3);
  EXPECT_THAT(clock_.sleeps(),
              ElementsAre(absl::Seconds(5), absl::Seconds(5), absl::Seconds(5), absl::Seconds(5)));
  EXPECT_THAT(db_.Inserted<model::ExtractorVexo>(), IsEmpty());
  EXPECT_THAT(Names(inbox_), ElementsAre("a.csv"));
  EXPECT_THAT(Names(archive_), IsEmpty());
}

// The rejections of a run that stores nothing are not written: its files are checked again by
// the next run, and each rejection is logged (and so mailed) once, by the run that stores.
TEST_F(SaveTest, RejectionsAreLoggedOnlyByTheRunThatStores) {
  testutil::WriteFile(inbox_ + "/a.csv", Csv({{.order = "1"}, {.order = "3", .store = "NOPE"}}));
  Vexo v(cfg_, cache_.References(), &db_, clock_, fs_);
  fakes::LogCapture log;
  db_.FailNextBegins(4, "dial tcp 127.0.0.1:3306: connect: connection refused");
  for (int failedRun = 0; failedRun < 2; ++failedRun) {
    EXPECT_FALSE(v.IngestVexoOrder().ok());
    EXPECT_THAT(Names(inbox_), ElementsAre("a.csv"));
    if (failedRun == 0)
      db_.FailNextBegins(4, "dial tcp 127.0.0.1:3306: connect: connection refused");
    clock_.Advance(absl::Minutes(1));
  }
  const absl::Time storingRun = clock_.Now();
  ASSERT_TRUE(v.IngestVexoOrder().ok());
  const std::string logName = "RejectedData_" + FileStamp(storingRun) + ".log";
  EXPECT_THAT(Names(inbox_), ElementsAre(logName));
  EXPECT_EQ(testutil::ReadFile(inbox_ + "/" + logName),
            "Error when processing transaction VEXO : 3\n"
            "File name : a.csv\n"
            "Reason    : unregistered customer code: NOPE\n"
            "           \n");
  EXPECT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 1u);
  EXPECT_EQ(Names(archive_).size(), 1u);
}

// The real file system, with the work stopped at the second move of an order file into the
// archive: as by a kill (a throw that nothing catches), or by a rename that fails with failure.
class StopAtSecondMove final : public FileSystem {
 public:
  struct Stopped {};
  explicit StopAtSecondMove(std::string inbox, std::string failure = "")
      : inbox_(std::move(inbox)), failure_(std::move(failure)) {}
  Error List(const std::string& dir, std::vector<DirEntry>* entries) override {
    return fs_.List(dir, entries);
  }
  Error ReadFile(const std::string& path, std::string* content) override {
    return fs_.ReadFile(path, content);
  }
  Error Stat(const std::string& path, FileInfo* info) override { return fs_.Stat(path, info); }
  Error OpenForAppend(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    return fs_.OpenForAppend(path, file);
  }
  Error ReadOwnFile(const std::string& path, std::string* content, FileInfo* info) override {
    return fs_.ReadOwnFile(path, content, info);
  }
  Error WriteReplacing(const std::string& path, std::string_view content, uint32_t mode,
                       bool sync) override {
    return fs_.WriteReplacing(path, content, mode, sync);
  }
  Error RenameNoReplace(const std::string& from, const std::string& to, bool* exists) override {
    if (from.starts_with(inbox_ + "/") && ++moves_ == 2) {
      if (failure_.empty()) throw Stopped{};
      return Error(failure_);
    }
    return fs_.RenameNoReplace(from, to, exists);
  }
  Error Replace(const std::string& from, const std::string& to) override {
    return fs_.Replace(from, to);
  }
  Error Remove(const std::string& path) override { return fs_.Remove(path); }
  Error StatDir(const std::string& path, DirStatus* status) override {
    return fs_.StatDir(path, status);
  }
  Error SyncDir(const std::string& dir) override { return fs_.SyncDir(dir); }
  Error Lock(const std::string& path, LockMode mode, std::unique_ptr<FileLock>* lock,
             std::string* replaced) override {
    return fs_.Lock(path, mode, lock, replaced);
  }
  uint32_t User() const override { return fs_.User(); }

 private:
  std::string inbox_;
  std::string failure_;
  int moves_ = 0;
  PosixFileSystem fs_;
};

// A run stopped between two archive moves: the next run moves the rest before it reads, so an
// order spread over both files and rejected for a line of the first does not come back, in part,
// from the second. A file that changed since (a new delivery under that name) is read instead.
TEST_F(SaveTest, RunStoppedBetweenArchiveMovesIsFinishedFirst) {
  for (const bool redelivered : {false, true}) {
    SCOPED_TRACE(redelivered ? "b.csv delivered again" : "b.csv as it was");
    clock_.SetNow(Local(2024, 3, 7, 10, 30, 5));
    testutil::TempDir tmp;
    cfg_.FileParams.Path = tmp.Sub("inbox");
    cfg_.FileParams.Archive = tmp.Sub("archive");
    const std::string inbox = cfg_.FileParams.Path, archive = cfg_.FileParams.Archive;
    testutil::WriteFile(inbox + "/a.csv", Csv({{.order = "1"}, {.order = "7", .sku = "NOPE"}}));
    testutil::WriteFile(inbox + "/b.csv", Csv({{.order = "7", .sku = "SKU-B"}}));
    fakes::FakeDb db;
    fakes::LogCapture log;
    StopAtSecondMove stopping(inbox);
    {
      Vexo v(cfg_, cache_.References(), &db, clock_, stopping);
      EXPECT_THROW(IgnoreError(v.IngestVexoOrder()), StopAtSecondMove::Stopped);
    }
    ASSERT_EQ(db.Inserted<model::ExtractorVexo>().size(), 1u);
    EXPECT_THAT(Names(archive), ElementsAre("2024-03-07_103005_a.csv"));
    // Order 7's reasons were written before the commit, so the stop loses none of them.
    EXPECT_THAT(Names(inbox),
                ElementsAre(kMovingListName, "RejectedData_2024-03-07_103005.log", "b.csv"));
    if (redelivered) {
      testutil::WriteFile(inbox + "/b.csv", Csv({{.order = "7", .sku = "SKU-B", .qty = "3"}}));
    }

    clock_.Advance(absl::Minutes(1));
    const size_t linesBefore = log.lines().size();
    Vexo restarted(cfg_, cache_.References(), &db, clock_, fs_);
    ASSERT_TRUE(restarted.IngestVexoOrder().ok());
    const std::vector<model::ExtractorVexo> stored = db.Inserted<model::ExtractorVexo>();
    ASSERT_EQ(stored.size(), redelivered ? 2u : 1u);
    EXPECT_EQ(stored[0].Order_vexo_id, 1);
    const std::vector<std::string> all = log.lines();
    const std::vector<std::string> lines(all.begin() + static_cast<long>(linesBefore), all.end());
    if (redelivered) {
      EXPECT_EQ(stored[1].Order_vexo_id, 7);
      EXPECT_EQ(lines.front(), "Processing file : b.csv");
    } else {
      EXPECT_THAT(lines,
                  ElementsAre("Archiving the files of a stored run that stopped while archiving "
                              "them: 1"));
    }
    EXPECT_THAT(Names(archive), ElementsAre("2024-03-07_103005_a.csv", "2024-03-07_103105_b.csv"));
  }
}

// A note number that cannot be looked up ends the run before any save attempt: nothing is
// stored and the file waits in the inbox.
TEST_F(SaveTest, FailedNoteLookupStoresNothingAndKeepsTheFile) {
  db_.FailNextFirsts(1, "Error 2013 (HY000): Lost connection to server during query");
  Vexo v(cfg_, cache_.References(), &db_, clock_, fs_);
  fakes::LogCapture log;
  Error err = v.IngestVexoOrder();
  EXPECT_EQ(err.message(), "Error 2013 (HY000): Lost connection to server during query");
  EXPECT_THAT(log.lines(),
              ElementsAre("Processing file : a.csv",
                          "Error fetching record: Error 2013 (HY000): Lost connection to server "
                          "during query",
                          "Error getting LatestNomorNota: Error 2013 (HY000): Lost connection to "
                          "server during query"));
  const std::vector<fakes::FakeDb::Call> lookups = db_.calls(Kind::kFirst);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].table, "extractor_vexo");
  EXPECT_EQ(lookups[0].query.where, "nomor_nota  LIKE ?");
  ASSERT_EQ(lookups[0].query.args.size(), 1u);
  EXPECT_EQ(std::get<database::Value>(lookups[0].query.args[0].v),
            database::Value(std::string("VEXO/20230815/%")));
  EXPECT_EQ(lookups[0].query.order, "CHAR_LENGTH(nomor_nota) desc, nomor_nota desc");
  EXPECT_THAT(db_.calls(Kind::kBegin), IsEmpty());
  EXPECT_THAT(clock_.sleeps(), IsEmpty());
  EXPECT_THAT(Names(inbox_), ElementsAre("a.csv"));
  EXPECT_THAT(Names(archive_), IsEmpty());
  EXPECT_TRUE(v.ExtractorVexo.empty());
}

// The value of a column in a row the fake was handed, by column name.
const database::Value& column(const database::TableDesc& desc, const database::Row& row,
                              std::string_view name) {
  for (size_t c = 0; c < desc.columns.size(); ++c) {
    if (desc.columns[c].column == name) return row[c];
  }
  ADD_FAILURE() << "no column " << name;
  static const database::Value kNone;
  return kNone;
}

// A FakeDb that refuses a header whose customer name is "BAD NAME" and a line of quantity 666,
// with the server's own texts.
void refuseBadValues(fakes::FakeDb& db) {
  db.RefuseRows("extractor_vexo", [](const database::Row& row) -> std::string {
    const auto& desc = database::Describe<model::ExtractorVexo>();
    if (column(desc, row, "customer_name") != database::Value(std::string("BAD NAME"))) return "";
    return "Error 1406 (22001): Data too long for column 'customer_name' at row 1";
  });
  db.RefuseRows("extractor_data_vexo", [](const database::Row& row) -> std::string {
    const auto& desc = database::Describe<model::ExtractorDataVexo>();
    if (column(desc, row, "qty") != database::Value(int64_t{666})) return "";
    return "Error 1264 (22003): Out of range value for column 'qty' at row 1";
  });
}

// Orders the database refuses for their data are rejected whole (a refused line takes its
// header along, and the good lines of that order), into the run's one rejection log after
// validation's entries; the rest is stored in that same attempt, without a wait, its notes
// numbered without gaps. orderloader-basic does the same instead of stopping.
TEST_F(SaveTest, OrdersTheDatabaseRefusesAreRejectedAndTheRestStored) {
  put("a.csv", Csv({{.order = "1"},
                    {.order = "2", .storeName = "BAD NAME"},
                    {.order = "3", .store = "NOPE"},  // rejected by validation first
                    {.order = "4"},
                    {.order = "4", .sku = "SKU-B", .qty = "666"},
                    {.order = "5", .delivery = "16-08-2023"},
                    {.order = "6"}}));
  put("b.csv", Csv({{.order = "7"}, {.order = "8", .storeName = "BAD NAME", .qty = "666"}}));
  for (const bool basic : {false, true}) {
    SCOPED_TRACE(basic ? "orderloader-basic" : "orderloader");
    fakes::FakeDb db;
    fakes::FakeClock clock{Local(2024, 3, 7, 10, 30, 5)};
    refuseBadValues(db);
    // One of the two dates has notes stored up to 4.
    db.OnFirst([](const database::TableDesc&, const database::Query& q, database::Row* row) {
      const auto* prefix = std::get_if<database::Value>(&q.args.at(0).v);
      if (prefix == nullptr || *prefix != database::Value(std::string("VEXO/20230815/%"))) {
        return Error(database::kRecordNotFound);
      }
      database::ToRow(model::ExtractorVexo{.Nomor_nota = "VEXO/20230815/4"}, row);
      return Error();
    });
    Vexo v(cfg_, cache_.References(), &db, clock, fs_,
           basic ? Variant::Basic() : Variant::Service());
    fakes::LogCapture log;
    ASSERT_TRUE(v.IngestVexoOrder().ok());

    std::vector<std::string> notes;
    for (const auto& h : db.Inserted<model::ExtractorVexo>()) {
      notes.push_back(StrCat(h.Order_vexo_id, " ", h.Nomor_nota));
    }
    EXPECT_THAT(notes, ::testing::UnorderedElementsAre("1 VEXO/20230815/5", "6 VEXO/20230815/6",
                                                       "7 VEXO/20230815/7", "5 VEXO/20230816/1"));
    std::map<uint64_t, int64_t> orderOf;
    for (const auto& h : db.Inserted<model::ExtractorVexo>()) orderOf[h.Id] = h.Order_vexo_id;
    std::vector<int64_t> linesOf;
    for (const auto& l : db.Inserted<model::ExtractorDataVexo>()) {
      linesOf.push_back(orderOf[static_cast<uint64_t>(l.Extractor_id)]);
    }
    EXPECT_THAT(linesOf, ElementsAre(1, 5, 6, 7));
    EXPECT_EQ(db.calls(Kind::kCommit).size(), 1u);
    EXPECT_THAT(clock.sleeps(), IsEmpty());

    const std::string logName =
        StrCat("RejectedData_", FileStamp(clock.Now()), basic ? "_.log" : ".log");
    EXPECT_THAT(Names(inbox_), ElementsAre(logName));
    EXPECT_EQ(testutil::ReadFile(inbox_ + "/" + logName),
              "Error when processing transaction VEXO : 3\n"
              "File name : a.csv\n"
              "Reason    : unregistered customer code: NOPE\n"
              "           \n"
              "Error when processing transaction VEXO : 2\n"
              "File name : a.csv\n"
              "Reason    : refused by the database: Error 1406 (22001): Data too long for column "
              "'customer_name' at row 1\n"
              "           \n"
              "Error when processing transaction VEXO : 4\n"
              "File name : a.csv\n"
              "Reason    : refused by the database: Error 1264 (22003): Out of range value for "
              "column 'qty' at row 1\n"
              "           \n"
              "Error when processing transaction VEXO : 8\n"
              "File name : b.csv\n"
              "Reason    : refused by the database: Error 1406 (22001): Data too long for column "
              "'customer_name' at row 1\n"
              "           \n");
    // Each refusal where it is found, the counts of the pass taken back, then the pass stored.
    EXPECT_THAT(
        log.lines(),
        ElementsAre("Processing file : a.csv", "Processing file : b.csv", "No records found.",
                    "Attempt to save data no:  1",
                    "Order refused by the database: 2 in a.csv: Error 1406 (22001): Data "
                    "too long for column 'customer_name' at row 1",
                    "Order refused by the database: 8 in b.csv: Error 1406 (22001): Data "
                    "too long for column 'customer_name' at row 1",
                    "Rows affected: 5",
                    "Order refused by the database: 4 in a.csv: Error 1264 (22003): Out "
                    "of range value for column 'qty' at row 1",
                    "Rows affected: 5", "Saving again without the orders the database refused: 3",
                    "Rows affected: 4", "Rows affected: 4"));
    EXPECT_EQ(Names(archive_).size(), 2u);
    // Put the files back for the next case.
    for (const std::string& name : Names(archive_)) {
      ASSERT_EQ(std::rename((archive_ + "/" + name).c_str(),
                            (inbox_ + "/" + name.substr(name.find('_', 11) + 1)).c_str()),
                0);
    }
    ASSERT_EQ(std::remove((inbox_ + "/" + logName).c_str()), 0);
  }
}

// A run whose every order the database refuses stores nothing and commits nothing, but it is
// done with its files: they leave the inbox, and the rejection log says why.
TEST_F(SaveTest, EveryOrderRefusedArchivesTheFileWithItsLog) {
  put("a.csv", Csv({{.order = "1", .storeName = "BAD NAME"}, {.order = "2", .qty = "666"}}));
  refuseBadValues(db_);
  auto v = engine();
  ASSERT_TRUE(v->IngestVexoOrder().ok());
  EXPECT_THAT(db_.Inserted<model::ExtractorVexo>(), IsEmpty());
  EXPECT_THAT(db_.Inserted<model::ExtractorDataVexo>(), IsEmpty());
  EXPECT_THAT(db_.calls(Kind::kCommit), IsEmpty());
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv"));
  const std::string logName = StrCat("RejectedData_", FileStamp(clock_.Now()), ".log");
  EXPECT_THAT(Names(inbox_), ElementsAre(logName));
  EXPECT_THAT(
      testutil::ReadFile(inbox_ + "/" + logName),
      ::testing::AllOf(::testing::HasSubstr("VEXO : 1\n"), ::testing::HasSubstr("VEXO : 2\n")));
}

// orderloader-basic stops at a failed insert: the fatal line (the error right after the text, no
// count after it), kStop for the program to end the process, no wait and no second attempt.
// Nothing of the attempt is stored and the file waits in the inbox.
TEST_F(SaveTest, BasicVariantStopsAtAFailedHeaderInsert) {
  struct Case {
    std::string_view what;
    void (*fail)(fakes::FakeDb&);
    std::string fatal;
  };
  const Case kCases[] = {
      {"header insert refused",
       [](fakes::FakeDb& db) {
         db.FailNextInserts(1, "Error 1205 (HY000): Lock wait timeout exceeded");
       },
       "Error batch saving ExtractorVexo:Error 1205 (HY000): Lock wait timeout exceeded"},
      {"no transaction",
       [](fakes::FakeDb& db) {
         db.FailNextBegins(1, "dial tcp 127.0.0.1:3306: connect: connection refused");
       },
       "Error batch saving ExtractorVexo:dial tcp 127.0.0.1:3306: connect: connection refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::FakeDb db;
    fakes::FakeClock clock{Local(2024, 3, 7, 10, 30, 5)};
    c.fail(db);
    Vexo v(cfg_, cache_.References(), &db, clock, fs_, Variant::Basic());
    fakes::LogCapture log;
    Error err = v.IngestVexoOrder();
    EXPECT_TRUE(err.Is(kStop)) << err.message();
    EXPECT_THAT(log.lines(), ElementsAre("Processing file : a.csv", "No records found.",
                                         "Attempt to save data no:  1", c.fatal));
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    EXPECT_EQ(db.calls(Kind::kBegin).size(), 1u);
    EXPECT_THAT(db.Inserted<model::ExtractorVexo>(), IsEmpty());
    EXPECT_THAT(Names(inbox_), ElementsAre("a.csv"));
    EXPECT_THAT(Names(archive_), IsEmpty());
    EXPECT_TRUE(v.ExtractorVexo.empty());
  }
}

// orderloader-basic stops at a failed move after the commit: the orders stay stored, the files
// not yet moved stay in the inbox, and so does the moving list, so the next run
// moves them before it reads anything and nothing is stored twice.
TEST_F(SaveTest, BasicVariantStopsAtAFailedMoveAndTheNextRunFinishesIt) {
  put("b.csv", Csv({{.order = "3"}}));
  const std::string failure =
      "rename " + inbox_ + "/b.csv " + archive_ + "/2024-03-07_103005_b.csv: input/output error";
  StopAtSecondMove failing(inbox_, failure);
  {
    Vexo v(cfg_, cache_.References(), &db_, clock_, failing, Variant::Basic());
    fakes::LogCapture log;
    Error err = v.IngestVexoOrder();
    EXPECT_TRUE(err.Is(kStop)) << err.message();
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error moving file:" + failure);
  }
  EXPECT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 3u);
  EXPECT_THAT(Names(inbox_), ElementsAre(kMovingListName, "b.csv"));
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv"));

  clock_.Advance(absl::Minutes(1));
  Vexo next(cfg_, cache_.References(), &db_, clock_, fs_, Variant::Basic());
  fakes::LogCapture log;
  ASSERT_TRUE(next.IngestVexoOrder().ok());
  EXPECT_THAT(
      log.lines(),
      ElementsAre("Archiving the files of a stored run that stopped while archiving them: 1"));
  EXPECT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 3u);
  EXPECT_THAT(Names(inbox_), IsEmpty());
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103005_a.csv", "2024-03-07_103105_b.csv"));
}

}  // namespace
}  // namespace orderloader::ingest
