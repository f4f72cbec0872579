// A COMMIT whose answer never comes (the server stopped, or cut off by a read time-out) may
// still have been made durable. The next attempt must find out before it inserts anything
// again: otherwise every order of the run is stored twice, its note number with it. Found by
// the database-outage test in tests/reliability.

#include <string>
#include <vector>

#include "base/filesystem.h"
#include "database/records.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/run.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_db.h"
#include "fakes/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testutil::Csv;
using testutil::Local;
using testutil::Names;
using Kind = fakes::FakeDb::Call::Kind;

constexpr std::string_view kLost = "Error 2013 (HY000): Lost connection to server during query";

class UnansweredCommitTest : public testutil::IngestTest {
 protected:
  UnansweredCommitTest() {
    cache_.Store = {{1, "ST01"}};
    cache_.Product = {{1, "SKU-A"}};
    put("a.csv", Csv({{.order = "1"}, {.order = "2"}}));
  }
};

TEST_F(UnansweredCommitTest, NextAttemptLooksBeforeItInsertsAgain) {
  struct Case {
    std::string_view what;
    void (*arrange)(fakes::FakeDb&);
    std::vector<std::string> afterCommitError;  // log lines from attempt 2 on
    size_t headerInserts;
    size_t sleeps;
  };
  const Case kCases[] = {
      {"made durable, answer lost",
       [](fakes::FakeDb& db) { db.LoseNextCommitAnswers(1, std::string(kLost)); },
       {"Attempt to save data no:  2", "Orders of the unanswered commit are stored: 2"},
       1,
       1},
      {"refused: nothing stored",
       [](fakes::FakeDb& db) { db.FailNextCommits(1, std::string(kLost)); },
       {"Attempt to save data no:  2", "Rows affected: 2", "Rows affected: 2"},
       2,
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::FakeDb db;
    fakes::FakeClock clock{Local(2024, 3, 7, 10, 30, 5)};
    testutil::WriteFile(inbox_ + "/a.csv", Csv({{.order = "1"}, {.order = "2"}}));
    c.arrange(db);
    Vexo v(cfg_, cache_.References(), &db, clock, fs_);
    fakes::LogCapture log;
    ASSERT_TRUE(v.IngestVexoOrder().ok());

    std::vector<std::string> want = {"Processing file : a.csv",
                                     "No records found.",
                                     "Attempt to save data no:  1",
                                     "Rows affected: 2",
                                     "Rows affected: 2",
                                     StrCat("Error committing the saved orders: ", kLost)};
    want.insert(want.end(), c.afterCommitError.begin(), c.afterCommitError.end());
    EXPECT_EQ(log.lines(), want);
    std::vector<int64_t> stored;
    for (const auto& h : db.Inserted<model::ExtractorVexo>()) stored.push_back(h.Order_vexo_id);
    EXPECT_THAT(stored, ElementsAre(1, 2));  // once, either way
    EXPECT_EQ(db.Inserted<model::ExtractorDataVexo>().size(), 2u);
    size_t headerInserts = 0;
    for (const auto& call : db.calls(Kind::kTxInsert))
      headerInserts += call.table == "extractor_vexo";
    EXPECT_EQ(headerInserts, c.headerInserts);
    EXPECT_EQ(clock.sleeps().size(), c.sleeps);
    EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103010_a.csv"));
    std::filesystem::remove(archive_ + "/2024-03-07_103010_a.csv");
  }
}

// While the database cannot say what became of the COMMIT (still stopped, or paused), no attempt
// inserts; once it answers, the stored orders are found and the run ends with its files archived.
TEST_F(UnansweredCommitTest, NothingIsInsertedWhileTheOutcomeIsUnknown) {
  db_.LoseNextCommitAnswers(1, std::string(kLost));
  int checks = 0;
  db_.OnFind([&](const database::TableDesc&, const database::Query& q,
                 std::vector<database::Row>* rows) -> Error {
    if (q.where != "id IN ?") return {};  // the processed-order refresh: nothing stored before
    if (++checks == 1) return Error("Error 2002 (HY000): Can't connect to server on '127.0.0.1'");
    for (const auto& h : db_.Inserted<model::ExtractorVexo>()) {
      database::Row row;
      database::ToRow(h, &row);
      rows->push_back(std::move(row));
    }
    return {};
  });
  Vexo v(cfg_, cache_.References(), &db_, clock_, fs_);
  fakes::LogCapture log;
  ASSERT_TRUE(v.IngestVexoOrder().ok());

  const std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 5, lines.end()),
              ElementsAreArray({StrCat("Error committing the saved orders: ", kLost),
                                std::string("Attempt to save data no:  2"),
                                std::string("Error checking the unanswered commit: Error 2002 "
                                            "(HY000): Can't connect to server on '127.0.0.1'"),
                                std::string("Attempt to save data no:  3"),
                                std::string("Orders of the unanswered commit are stored: 2")}));
  EXPECT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 2u);
  EXPECT_EQ(db_.calls(Kind::kBegin).size(), 1u);  // one transaction in all
  EXPECT_THAT(Names(archive_), ElementsAre("2024-03-07_103015_a.csv"));
}

}  // namespace
}  // namespace orderloader::ingest
