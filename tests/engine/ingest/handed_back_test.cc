// Rejected orders handed back: the rows of the orders that registering a code cures, byte for
// byte under their file's header line, in a file of their own beside the rejection log, named in
// it; nothing of the kind without the setting, and nothing left when the run stores nothing.

#include "engine/ingest/handed_back.h"

#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/names.h"
#include "engine/ingest/run.h"
#include "fakes/fake_db.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using testutil::kHeader;
using testutil::Names;

TEST(RecordSplitterTest, RecordsKeepTheirBytes) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::vector<std::string> records;
  };
  const Case kCases[] = {
      {"line feeds", "a,b\n1,2\n", {"a,b\n", "1,2\n"}},
      {"CR LF kept", "a,b\r\n1,2\r\n", {"a,b\r\n", "1,2\r\n"}},
      {"blank lines are no records", "a\n\n1\r\n\r\n2\n", {"a\n", "1\r\n", "2\n"}},
      {"a quoted line end stays in its record",
       "a,b\n1,\"x\ny\"\n2,\"\"\"\"\n",
       {"a,b\n", "1,\"x\ny\"\n", "2,\"\"\"\"\n"}},
      {"the last record without a line end", "a\n1", {"a\n", "1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    for (size_t piece : {size_t{1}, size_t{3}, c.text.size()}) {  // cut anywhere
      std::vector<std::string> got;
      auto keep = [&](std::string_view r) { got.emplace_back(r); };
      RecordSplitter splitter;
      for (size_t at = 0; at < c.text.size(); at += piece)
        splitter.Feed(c.text.substr(at, piece), keep);
      splitter.Finish(keep);
      EXPECT_EQ(got, c.records) << "pieces of " << piece;
    }
  }
}

class HandedBackTest : public testutil::IngestTest {
 protected:
  HandedBackTest() {
    cfg_.FileParams.RejectedOrders = folder_;
    cache_.Store = {{1, "ST01"}};
    cache_.Product = {{1, "SKU-A"}};
    cache_.Orders = {{7, 3}};  // order 3 is stored already
  }
  std::string stamp() { return FileStamp(clock_.Now()); }
  std::string logText() {
    return testutil::ReadFile(StrCat(inbox_, "/RejectedData_", stamp(), ".log"));
  }
  std::string folder_ = tmp_.Sub("rejected");
};

// Order 2 (a store not registered) and order 4 (a product not registered) come back with every
// row as written, CR LF and quotes included, in file order; order 3 (stored before) and the
// stored order 1 do not.
TEST_F(HandedBackTest, CurableOrdersComeBackByteForByte) {
  const std::string header = StrCat(kHeader, "\r\n");
  const std::string row2a =
      "2,TA01,K,NEW1,\"Toko \"\"Baru\"\", Satu\",14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1\r\n";
  const std::string row1 = "1,TA01,K,ST01,N,14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1\r\n";
  const std::string row4 = "4,TA01,K,ST01,N,14-08-2023 09:15:30,15-08-2023,1,SKU-NEW,1,1\r\n";
  const std::string row3 = "3,TA01,K,NEW1,N,14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1\r\n";
  const std::string row2b = "2,TA01,K,NEW1,N,14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1";
  put("a.csv", header + row2a + row1 + "\r\n" + row4 + row3 + row2b);
  auto v = engine();
  ASSERT_TRUE(v->IngestVexoOrder().ok());
  const std::string name = StrCat("RejectedOrders_", stamp(), ".csv");
  EXPECT_THAT(Names(folder_), ElementsAre(name));
  EXPECT_EQ(testutil::ReadFile(folder_ + "/" + name), header + row2a + row4 + row2b + "\n");
  EXPECT_THAT(logText(), EndsWith(StrCat("Rejected orders to deliver again : ", name, "\n\n")));
  EXPECT_THAT(log_.lines(),
              Contains(StrCat("Rejected orders to deliver again : ", folder_, "/", name)));
  EXPECT_EQ(db_.Inserted<model::ExtractorVexo>().size(), 1u);
}

// An order spread over two files comes back whole under one header; a file with its columns in
// another order gets a file of its own.
TEST_F(HandedBackTest, OneFileForEachHeaderLine) {
  put("a.csv", StrCat(kHeader, "\n5,TA01,K,NEW1,N,14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1\n"));
  put("b.csv", StrCat(kHeader, "\n5,TA01,K,NEW1,N,14-08-2023 09:15:30,15-08-2023,2,SKU-A,1,2\n"));
  put("c.csv",
      "TA_Code,Order_Id,Kecamatan,Store_Code,Store_Name,Inserted_Date,Delivery_Date,"
      "Total_Price,SKU_Id,Qty,Unit_Price\nTA01,6,K,NEW2,N,14-08-2023 09:15:30,"
      "15-08-2023,1,SKU-A,1,1\n");
  ASSERT_TRUE(engine()->IngestVexoOrder().ok());
  const std::string first = StrCat("RejectedOrders_", stamp(), ".csv");
  const std::string second = StrCat("RejectedOrders_", stamp(), "_2.csv");
  EXPECT_THAT(Names(folder_), ElementsAre(first, second));
  EXPECT_EQ(testutil::ReadFile(folder_ + "/" + first),
            StrCat(kHeader, "\n5,TA01,K,NEW1,N,14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1\n",
                   "5,TA01,K,NEW1,N,14-08-2023 09:15:30,15-08-2023,2,SKU-A,1,2\n"));
  EXPECT_THAT(testutil::ReadFile(folder_ + "/" + second), ::testing::StartsWith("TA_Code,"));
  EXPECT_THAT(logText(), EndsWith(StrCat("Rejected orders to deliver again : ", first, "\n\n",
                                         "Rejected orders to deliver again : ", second, "\n\n")));
}

// A run that stores nothing leaves nothing to deliver again: its next run writes the file.
TEST_F(HandedBackTest, RunThatStoresNothingTakesTheFileBack) {
  put("a.csv", StrCat(kHeader,
                      "\n1,TA01,K,ST01,N,14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1\n"
                      "2,TA01,K,NEW1,N,14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1\n"));
  db_.FailNextBegins(4, "dial tcp 127.0.0.1:3306: connect: connection refused");
  EXPECT_FALSE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(Names(folder_), IsEmpty());
  ASSERT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_EQ(Names(folder_).size(), 1u);
}

// Without the setting, nothing is written and the rejection log is as it always was.
TEST_F(HandedBackTest, NothingWithoutTheSetting) {
  cfg_.FileParams.RejectedOrders.clear();
  put("a.csv", StrCat(kHeader, "\n2,TA01,K,NEW1,N,14-08-2023 09:15:30,15-08-2023,1,SKU-A,1,1\n"));
  ASSERT_TRUE(engine()->IngestVexoOrder().ok());
  EXPECT_THAT(Names(folder_), IsEmpty());
  EXPECT_EQ(logText(),
            "Error when processing transaction VEXO : 2\nFile name : a.csv\n"
            "Reason    : unregistered customer code: NEW1\n           \n");
}

}  // namespace
}  // namespace orderloader::ingest
