// Validation over orders read from real files: the rejection log byte for byte in both variants,
// the refresh of the processed-order list, and the refusal to check orders against reference
// data that was never read. The database is a FakeDb: validation only reads one list from it.

#include "engine/ingest/validation.h"

#include <functional>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/order_file.h"
#include "engine/ingest/orders.h"
#include "engine/ingest/rejection_log.h"
#include "engine/ingest/run.h"
#include "fakes/diagnostic_capture.h"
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
using testutil::OrderRow;
using Kind = fakes::FakeDb::Call::Kind;

std::vector<int64_t> orderIds(const Vexo& v) {
  std::vector<int64_t> ids;
  for (const auto& h : v.ExtractorVexo) ids.push_back(h.Order_vexo_id);
  return ids;
}
std::vector<std::string> lineKeys(const Vexo& v) {
  std::vector<std::string> keys;
  for (const auto& l : v.ExtractorDataVexo)
    keys.push_back(StrCat(l.Extractor_id, ":", l.Product_code));
  return keys;
}
std::vector<std::string> orderCache(const DataCache& c) {
  std::vector<std::string> out;
  for (const auto& o : c.Orders) out.push_back(StrCat(o.Id, ":", o.Order_vexo_id));
  return out;
}

class ValidateTest : public testutil::IngestTest {
 protected:
  ValidateTest() {
    cache_.Store = {{1, "ST01"}, {2, "ST02"}};
    cache_.Product = {{1, "SKU-A"}, {2, "SKU-B"}};
    cache_.Motorist = {{1, "TA01"}};
    cache_.Orders = {{5, 900}};
  }

  void read(Vexo& v, const std::string& name) {
    ASSERT_TRUE(v.readTheCSV(DirEntry{name, EntryType::kRegular}).ok());
  }
};

TEST_F(ValidateTest, RejectionLogForBothVariants) {
  put("a.csv", Csv({
                   {.order = "1001", .ta = "TA01", .store = "ST01", .sku = "SKU-A"},
                   // Fails every check; 900 is in the processed-order list already.
                   {.order = "900", .ta = "TA99", .store = "XX", .sku = "BAD1"},
                   // One unregistered product on two lines: listed twice.
                   {.order = "1002", .ta = "TA01", .store = "ST01", .sku = "BAD"},
                   {.order = "1002", .ta = "TA01", .store = "ST01", .sku = "SKU-B"},
                   {.order = "1002", .ta = "TA01", .store = "ST01", .sku = "BAD"},
                   {.order = "900", .ta = "TA99", .store = "XX", .sku = "BAD2"},
                   // Codes that differ from registered ones only in case or a trailing blank.
                   {.order = "1003", .ta = "TA01", .store = "st01", .sku = "SKU-A"},
                   {.order = "1004", .ta = "TA01", .store = "ST01 ", .sku = "sku-a"},
               }));
  put("b.csv", Csv({
                   {.order = "1005", .ta = "TA01", .store = "ST02", .sku = "SKU-B"},
                   // Only its courier is unregistered: rejected by the basic variant alone.
                   {.order = "1006", .ta = "TA77", .store = "ST02", .sku = "SKU-A"},
                   {.order = "-5", .ta = "TA01", .store = "XX", .sku = "SKU-A"},
                   {.order = "1001", .ta = "TA01", .store = "ST01", .sku = "SKU-B"},
               }));
  // Headers without lines (the reader never makes one): only the store and the processed-order
  // checks apply. 902 was stored since the list was last read, so the refresh finds it.
  auto lineless = [](int64_t order) {
    model::ExtractorVexo h;
    h.File_name = "b.csv";
    h.Order_vexo_id = order;
    h.Customer_code = "ST02";
    h.Courier_code = h.Motorist_code = "TA01";
    return h;
  };

  struct Case {
    std::string_view what;
    Variant variant;
    std::string logName;
    std::string log;
    std::vector<int64_t> accepted;
    std::vector<std::string> lines;
    std::vector<std::string> select;
  };
  const Case kCases[] = {
      {"service",
       Variant::Service(),
       "RejectedData_2024-03-07_103005.log",
       "Error when processing transaction VEXO : 900\n"
       "File name : a.csv\n"
       "Reason    : unregistered customer code: XX\n"
       "            order has been processed before  \n"
       "            unregistered product code : BAD1\n"
       "            unregistered product code : BAD2\n"
       "           \n"
       "Error when processing transaction VEXO : 1002\n"
       "File name : a.csv\n"
       "Reason    : unregistered product code : BAD\n"
       "            unregistered product code : BAD\n"
       "           \n"
       "Error when processing transaction VEXO : 1003\n"
       "File name : a.csv\n"
       "Reason    : unregistered customer code: st01\n"
       "           \n"
       "Error when processing transaction VEXO : 1004\n"
       "File name : a.csv\n"
       "Reason    : unregistered customer code: ST01 \n"
       "            unregistered product code : sku-a\n"
       "           \n"
       "Error when processing transaction VEXO : -5\n"
       "File name : b.csv\n"
       "Reason    : unregistered customer code: XX\n"
       "           \n"
       "Error when processing transaction VEXO : 902\n"
       "File name : b.csv\n"
       "Reason    : order has been processed before  \n"
       "           \n",
       {1001, 1005, 1006, 903},
       {"1001:SKU-A", "1005:SKU-B", "1006:SKU-A", "1001:SKU-B"},
       {"id", "order_vexo_id"}},
      {"basic",
       Variant::Basic(),
       "RejectedData_2024-03-07_103005_.log",
       "Error when processing transaction VEXO : 900\n"
       "File name : a.csv\n"
       "Reason    : unregistered customer code: XX\n"
       "            unregistered courier code : TA99\n"
       "            order has been processed before  \n"
       "            unregistered product code : BAD1\n"
       "\t\t    unregistered product code : BAD2\n"
       "\t\t   \n"
       "Error when processing transaction VEXO : 1002\n"
       "File name : a.csv\n"
       "Reason    : unregistered product code : BAD\n"
       "\t\t    unregistered product code : BAD\n"
       "\t\t   \n"
       "Error when processing transaction VEXO : 1003\n"
       "File name : a.csv\n"
       "Reason    : unregistered customer code: st01\n"
       "           \n"
       "Error when processing transaction VEXO : 1004\n"
       "File name : a.csv\n"
       "Reason    : unregistered customer code: ST01 \n"
       "            unregistered product code : sku-a\n"
       "\t\t   \n"
       "Error when processing transaction VEXO : 1006\n"
       "File name : b.csv\n"
       "Reason    : unregistered courier code : TA77\n"
       "           \n"
       "Error when processing transaction VEXO : -5\n"
       "File name : b.csv\n"
       "Reason    : unregistered customer code: XX\n"
       "           \n"
       "Error when processing transaction VEXO : 902\n"
       "File name : b.csv\n"
       "Reason    : order has been processed before  \n"
       "           \n",
       {1001, 1005, 903},
       {"1001:SKU-A", "1005:SKU-B", "1001:SKU-B"},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cache_.Orders = {{5, 900}};
    db_.QueueFind(std::vector<model::ExtractorVexoCache>{{6, 800}, {7, 902}});
    fakes::LogCapture log;
    auto v = engine(c.variant);
    read(*v, "a.csv");
    read(*v, "b.csv");
    v->ExtractorVexo.push_back(lineless(902));
    v->ExtractorVexo.push_back(lineless(903));
    const size_t findsBefore = db_.calls(Kind::kFind).size();

    Error refusal;
    Error err = v->validate(&refusal);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(refusal.ok()) << refusal.message();
    EXPECT_EQ(testutil::ReadFile(inbox_ + "/" + c.logName), c.log);
    EXPECT_EQ(orderIds(*v), c.accepted);
    EXPECT_EQ(lineKeys(*v), c.lines);
    EXPECT_EQ(v->cekExist(1005), (std::pair<size_t, bool>{1, true}));
    EXPECT_EQ(v->cekExist(900), (std::pair<size_t, bool>{0, false}));
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_THAT(orderCache(cache_), ElementsAre("5:900", "6:800", "7:902"));

    const std::vector<fakes::FakeDb::Call> finds = db_.calls(Kind::kFind);
    ASSERT_EQ(finds.size(), findsBefore + 1);
    const database::Query& q = finds.back().query;
    EXPECT_EQ(finds.back().table, "extractor_vexo");
    EXPECT_EQ(q.select, c.select);
    EXPECT_EQ(q.where, "id > ?");
    ASSERT_EQ(q.args.size(), 1u);
    EXPECT_EQ(std::get<database::Value>(q.args[0].v), database::Value(uint64_t{5}));
    EXPECT_EQ(q.order, "id");
    std::remove((inbox_ + "/" + c.logName).c_str());
  }
}

// What the reader can tell is wrong rejects the order with a reason, before the database could
// refuse the whole run over it; text from the files never breaks the layout of the log.
TEST_F(ValidateTest, ReadingFaultsRejectTheirOrderWithAReason) {
  const std::string kMax = "9223372036854775807", kMin = "-9223372036854775808";
  put("a.csv",
      Csv({
          {.order = "2001", .storeName = "Toko Caf\xE9"},  // Latin-1
          {.order = "2002"},
          {.order = "2002", .sku = "SKU-\xE9"},  // a later line's product
          {.order = "2003", .total = kMax},
          {.order = "2003", .total = "1"},
          // Up past the largest value and back: the sum is the largest value, not an overflow.
          {.order = "2004", .total = kMax},
          {.order = "2004", .total = "1"},
          {.order = "2004", .total = "-1"},
          {.order = "2005", .total = kMin},
          {.order = "2005", .total = "-1"},
          // A later row's header texts are dropped, so they need not be UTF-8.
          {.order = "2006"},
          {.order = "2006", .ta = "\xFF", .storeName = "\xFF"},
          // A code that tries to end the entry and forge one of its own.
          {.order = "2007", .store = "\"XX\nError when processing transaction VEXO : 1\""},
          {.order = "2010"},
      }));
  const std::string latin1Name = "caf\xE9.csv";
  put(latin1Name, Csv({{.order = "2008", .store = "XX"}, {.order = "2009"}}));
  // A file that fails after a bad line of an earlier file's order: nothing of it counts.
  put("c.csv", Csv({{.order = "2010", .sku = "\xFF"}}) + "1,2\n");
  auto v = engine();
  read(*v, "a.csv");
  read(*v, latin1Name);
  EXPECT_FALSE(v->readTheCSV(DirEntry{"c.csv", EntryType::kRegular}).ok());

  Error refusal;
  ASSERT_TRUE(v->validate(&refusal).ok());
  ASSERT_TRUE(refusal.ok());
  EXPECT_EQ(
      testutil::ReadFile(inbox_ + "/RejectedData_2024-03-07_103005.log"),
      "Error when processing transaction VEXO : 2001\n"
      "File name : a.csv\n"
      "Reason    : text is not valid UTF-8 in Store_Name\n"
      "           \n"
      "Error when processing transaction VEXO : 2002\n"
      "File name : a.csv\n"
      "Reason    : text is not valid UTF-8 in SKU_Id\n"
      "            unregistered product code : SKU-\\xe9\n"
      "           \n"
      "Error when processing transaction VEXO : 2003\n"
      "File name : a.csv\n"
      "Reason    : total price overflows\n"
      "           \n"
      "Error when processing transaction VEXO : 2005\n"
      "File name : a.csv\n"
      "Reason    : total price overflows\n"
      "           \n"
      "Error when processing transaction VEXO : 2007\n"
      "File name : a.csv\n"
      "Reason    : unregistered customer code: XX\\nError when processing transaction VEXO : 1\n"
      "           \n"
      "Error when processing transaction VEXO : 2008\n"
      "File name : caf\\xe9.csv\n"
      "Reason    : unregistered customer code: XX\n"
      "           \n");
  EXPECT_EQ(orderIds(*v), (std::vector<int64_t>{2004, 2006, 2010, 2009}));
  EXPECT_EQ(v->ExtractorVexo[0].Total_order, INT64_MAX);
  // The column takes UTF-8: the name is stored as the log shows it.
  EXPECT_EQ(v->ExtractorVexo[3].File_name, "caf\\xe9.csv");
}

TEST_F(ValidateTest, NoRejectionWritesNothing) {
  cache_.Orders.clear();  // an empty list is read from id 0
  db_.QueueFind(std::vector<model::ExtractorVexoCache>{{3, 1}, {4, 2}});
  put("a.csv", Csv({{.order = "1001"}, {.order = "1002", .store = "ST02", .sku = "SKU-B"}}));
  auto v = engine();
  read(*v, "a.csv");
  Error refusal;
  EXPECT_TRUE(v->validate(&refusal).ok());
  EXPECT_TRUE(refusal.ok());
  EXPECT_EQ(orderIds(*v), (std::vector<int64_t>{1001, 1002}));
  EXPECT_EQ(v->ExtractorDataVexo.size(), 2u);
  EXPECT_THAT(testutil::Names(inbox_), ElementsAre("a.csv"));
  EXPECT_THAT(log_.lines(), IsEmpty());
  EXPECT_THAT(orderCache(cache_), ElementsAre("3:1", "4:2"));
  EXPECT_EQ(std::get<database::Value>(db_.calls(Kind::kFind).back().query.args[0].v),
            database::Value(uint64_t{0}));
}

TEST_F(ValidateTest, EveryOrderRejectedEmptiesBothLists) {
  put("a.csv", Csv({{.order = "1", .store = "NOPE"},
                    {.order = "2", .sku = "NOPE"},
                    {.order = "1", .store = "NOPE"}}));
  auto v = engine();
  read(*v, "a.csv");
  Error refusal;
  EXPECT_TRUE(v->validate(&refusal).ok());
  EXPECT_TRUE(v->ExtractorVexo.empty());
  EXPECT_TRUE(v->ExtractorDataVexo.empty());
  EXPECT_EQ(v->cekExist(1), (std::pair<size_t, bool>{0, false}));
  EXPECT_EQ(testutil::ReadFile(inbox_ + "/RejectedData_2024-03-07_103005.log"),
            "Error when processing transaction VEXO : 1\n"
            "File name : a.csv\n"
            "Reason    : unregistered customer code: NOPE\n"
            "           \n"
            "Error when processing transaction VEXO : 2\n"
            "File name : a.csv\n"
            "Reason    : unregistered product code : NOPE\n"
            "           \n");
}

TEST_F(ValidateTest, AppendsToALogOfTheSameName) {
  const std::string path = inbox_ + "/RejectedData_2024-03-07_103005.log";
  testutil::WriteFile(path, "an earlier run's entry\n");
  put("a.csv", Csv({{.order = "7", .store = "NOPE"}}));
  auto v = engine();
  read(*v, "a.csv");
  Error refusal;
  EXPECT_TRUE(v->validate(&refusal).ok());
  EXPECT_EQ(testutil::ReadFile(path),
            "an earlier run's entry\n"
            "Error when processing transaction VEXO : 7\n"
            "File name : a.csv\n"
            "Reason    : unregistered customer code: NOPE\n"
            "           \n");
}

// The log's name is predictable and senders write the inbox: what one of them put at the name
// ahead of the run (a directory, a named pipe, a link, a file of their own) must not keep the
// run's reasons from being written. The log goes to the next free name, which the default
// fileLogExp still matches, and one line says so; nothing planted is touched.
TEST_F(ValidateTest, LogNameTakenByWhatIsNotTheServicesOwnGoesToTheNextFreeName) {
  struct Case {
    std::string_view what;
    Variant variant;
    std::string suffix;
  };
  const Case kCases[] = {{"service", Variant::Service(), ".log"},
                         {"basic", Variant::Basic(), "_.log"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string base = "in/RejectedData_2024-03-07_103005";
    auto name = [&](int n) { return n == 1 ? base + c.suffix : StrCat(base, "_", n, c.suffix); };
    fakes::MemFileSystem mem;
    mem.AddFile("in/a.csv", Csv({{.order = "7", .store = "NOPE"}, {.order = "8"}}));
    mem.AddDir(name(1));
    mem.AddFifo(name(2));
    mem.AddSymlink(name(3), "../outside.log");
    mem.AddFile(name(4), "a sender's\n");
    mem.SetOwner(name(4), 4242, 0644);
    config::Config cfg;
    cfg.FileParams.Path = "in";
    for (const int run : {1, 2}) {  // a second run of the same second appends
      SCOPED_TRACE(run);
      Vexo v(cfg, cache_.References(), &db_, clock_, mem, c.variant);
      ASSERT_TRUE(v.readTheCSV(DirEntry{"a.csv", EntryType::kRegular}).ok());
      fakes::LogCapture log;
      Error refusal;
      ASSERT_TRUE(v.validate(&refusal).ok());
      EXPECT_TRUE(refusal.ok());
      EXPECT_EQ(orderIds(v), (std::vector<int64_t>{8}));
      EXPECT_THAT(
          log.lines(),
          ElementsAre("Rejection log name taken, writing " + name(5) + " instead: open " + name(1) +
                      ": not the service's own file: a directory (owner 1000, mode 0755)"));
    }
    const std::string entry =
        "Error when processing transaction VEXO : 7\nFile name : a.csv\nReason    : "
        "unregistered customer code: NOPE\n           \n";
    EXPECT_EQ(mem.Content(name(5)), entry + entry);
    EXPECT_EQ(mem.Content(name(4)), "a sender's\n");
    EXPECT_FALSE(mem.Exists("outside.log"));
  }
}

TEST_F(ValidateTest, LogThatCannotBeCreated) {
  fakes::MemFileSystem mem;
  mem.AddFile("in/a.csv", Csv({{.order = "7", .store = "NOPE"}, {.order = "8"}}));
  mem.AddFifo("in/RejectedData_2024-03-07_103005.log");
  for (int n = 2; n <= kRejectionLogNames; ++n) {
    mem.AddFifo(StrCat("in/RejectedData_2024-03-07_103005_", n, ".log"));
  }
  config::Config cfg;
  cfg.FileParams.Path = "in";
  Vexo v(cfg, cache_.References(), &db_, clock_, mem);
  ASSERT_TRUE(v.readTheCSV(DirEntry{"a.csv", EntryType::kRegular}).ok());
  fakes::LogCapture log;
  Error refusal;
  Error err = v.validate(&refusal);
  const std::string refused =
      "open in/RejectedData_2024-03-07_103005.log: not the service's own file: a named pipe "
      "(owner 1000, mode 0644)";
  EXPECT_EQ(err.message(), refused);
  EXPECT_TRUE(refusal.ok());
  EXPECT_EQ(orderIds(v), (std::vector<int64_t>{8}));  // the rejected order is gone regardless
  EXPECT_THAT(log.lines(), ElementsAre("Error creating rejection log file:  " + refused));
}

TEST_F(ValidateTest, LogThatCannotBeWrittenIsReportedOnStandardOutput) {
  struct Case {
    std::string_view what;
    Variant variant;
    std::string logName;
    std::string printed;
  };
  const Case kCases[] = {
      {"service", Variant::Service(), "in/RejectedData_2024-03-07_103005.log",
       "Error writing to rejection log file: no space left on device"},
      {"basic", Variant::Basic(), "in/RejectedData_2024-03-07_103005_.log",
       "Error writing to rejection log file:  no space left on device\n"},
  };
  for (const Case& c : kCases) {
    // Standard output as the program leaves it, then a test's diagnostic sink, which the
    // message reaches bare, as the database layer's own diagnostics do.
    for (const bool sink : {false, true}) {
      SCOPED_TRACE(StrCat(c.what, sink ? ", diagnostic sink" : ", standard output"));
      fakes::MemFileSystem mem;
      mem.AddFile("in/a.csv", Csv({{.order = "7", .store = "NOPE"}}));
      mem.FailWrite(c.logName, "no space left on device");
      config::Config cfg;
      cfg.FileParams.Path = "in";
      Vexo v(cfg, cache_.References(), &db_, clock_, mem, c.variant);
      ASSERT_TRUE(v.readTheCSV(DirEntry{"a.csv", EntryType::kRegular}).ok());
      fakes::LogCapture log;
      Error refusal;
      Error err;
      if (sink) {
        fakes::DiagnosticCapture diagnostics;
        err = v.validate(&refusal);
        EXPECT_THAT(diagnostics.entries(), ElementsAre(c.printed));
      } else {
        ::testing::internal::CaptureStdout();
        err = v.validate(&refusal);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
      }
      EXPECT_EQ(err.message(), "no space left on device");
      EXPECT_THAT(log.lines(), IsEmpty());
      EXPECT_TRUE(v.ExtractorVexo.empty());
      // Closed on this way out too, and taken back: an empty or cut log holds no reason, and
      // the run that stores these files writes them whole.
      const std::vector<std::string> calls = mem.calls();
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[calls.size() - 2], "Close " + c.logName);
      EXPECT_EQ(calls.back(), "Remove " + c.logName);
      EXPECT_FALSE(mem.Exists(c.logName));
    }
  }
}

// Validation only drops the rejected orders and hands back their entries: the run's rejection
// log takes them, for the save to write before its commit. A run with nothing to commit
// (validate) writes them at once.
TEST_F(ValidateTest, RejectedEntriesGoToTheLogWhichTheSaveWritesBeforeItsCommit) {
  const std::string logPath = inbox_ + "/RejectedData_2024-03-07_103005.log";
  const std::string entry =
      "Error when processing transaction VEXO : 2\n"
      "File name : a.csv\n"
      "Reason    : unregistered customer code: NOPE\n"
      "           \n";
  put("a.csv", Csv({{.order = "1"}, {.order = "2", .store = "NOPE"}}));
  auto readOrders = [&](Orders* orders) {
    ASSERT_TRUE(ReadOrderFile(fs_, clock_, inbox_, "a.csv", orders).ok());
  };
  {
    Orders orders;
    readOrders(&orders);
    Checked checked;
    Error refusal = CheckOrders(&db_, cache_.References(), Variant::Service(), &orders, &checked);
    EXPECT_TRUE(refusal.ok()) << refusal.message();
    std::vector<int64_t> ids;
    for (const auto& h : orders.ExtractorVexo) ids.push_back(h.Order_vexo_id);
    EXPECT_EQ(ids, (std::vector<int64_t>{1}));
    ASSERT_EQ(orders.ExtractorDataVexo.size(), 1u);
    EXPECT_EQ(orders.ExtractorDataVexo.productOf(0), "SKU-A");
    EXPECT_EQ(checked.rejections, entry);
    EXPECT_EQ(checked.ordersRejected, 1);
    EXPECT_FALSE(testutil::Exists(logPath));  // the save's to write
  }
  {
    cache_.Orders.clear();
    auto v = engine();
    read(*v, "a.csv");
    Error refusal;
    ASSERT_TRUE(v->validate(&refusal).ok());
    EXPECT_EQ(testutil::ReadFile(logPath), entry);
    std::remove(logPath.c_str());
  }

  // Orders that cannot be checked are neither dropped nor described.
  cache_.latestRefesh = kZeroTime;
  Orders orders;
  readOrders(&orders);
  Checked checked;
  Error refusal = CheckOrders(&db_, cache_.References(), Variant::Service(), &orders, &checked);
  EXPECT_EQ(refusal.message(), "reference data not loaded: no cache refresh has completed yet");
  EXPECT_EQ(orders.ExtractorVexo.size(), 2u);
  EXPECT_EQ(checked.rejections, "");
  EXPECT_FALSE(testutil::Exists(logPath));
}

// The reasons of a run's rejected orders are never lost behind its stored orders: the log is
// written and synced before the COMMIT; a run that stores nothing takes them back (the run that
// later stores its files logs them once); a log that cannot be written (full disk) stores nothing
// and keeps every file in the inbox. A named pipe or a link planted at its predictable name only
// sends it to the next name.
TEST_F(ValidateTest, RejectionLogIsDurableBeforeTheCommitOrNothingIsStored) {
  const std::string firstName = "in/RejectedData_2024-03-07_103005.log";
  const std::string nextName = "in/RejectedData_2024-03-07_103005_2.log";
  const std::string entry =
      "Error when processing transaction VEXO : 2\n"
      "File name : a.csv\n"
      "Reason    : unregistered customer code: NOPE\n"
      "           \n";
  struct Case {
    std::string_view what;
    std::function<void(fakes::MemFileSystem&, fakes::FakeDb&)> setUp;
    bool stored;
    std::string error;  // what the run returns
    std::string logName;
  };
  const Case kCases[] = {
      {"stored", [](fakes::MemFileSystem&, fakes::FakeDb&) {}, true, "", firstName},
      {"every save attempt fails",
       [](fakes::MemFileSystem&, fakes::FakeDb& db) {
         db.FailNextInserts(4, "Error 1205 (HY000): Lock wait timeout exceeded");
       },
       false, "Error 1205 (HY000): Lock wait timeout exceeded", firstName},
      {"disk full",
       [&](fakes::MemFileSystem& mem, fakes::FakeDb&) {
         mem.FailWrite(firstName, "no space left on device");
       },
       false, "the rejection log could not be written", firstName},
      {"sync fails",
       [&](fakes::MemFileSystem& mem, fakes::FakeDb&) {
         mem.FailSync(firstName, "input/output error");
       },
       false, "the rejection log could not be written", firstName},
      {"named pipe at the name",
       [&](fakes::MemFileSystem& mem, fakes::FakeDb&) { mem.AddFifo(firstName); }, true, "",
       nextName},
      {"link at the name",
       [&](fakes::MemFileSystem& mem, fakes::FakeDb&) {
         mem.AddSymlink(firstName, "../archive/2024-03-01_080000_old.csv");
       },
       true, "", nextName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string& logName = c.logName;
    fakes::MemFileSystem mem;
    fakes::FakeDb db;
    fakes::FakeClock clock{Local(2024, 3, 7, 10, 30, 5)};
    mem.AddDir("archive");
    mem.AddFile("archive/2024-03-01_080000_old.csv", "archived bytes");
    mem.AddFile("in/a.csv", Csv({{.order = "1"}, {.order = "2", .store = "NOPE"}}));
    c.setUp(mem, db);
    size_t commitsAtSync = 99;
    mem.OnCall([&](const std::string& call) {
      if (call == "Sync " + logName) commitsAtSync = db.calls(Kind::kCommit).size();
    });
    config::Config cfg;
    cfg.FileParams.Path = "in";
    cfg.FileParams.Archive = "archive";
    cfg.FileParams.FileExp = "\\.csv$";
    cache_.Orders.clear();
    Vexo v(cfg, cache_.References(), &db, clock, mem);
    fakes::LogCapture log;
    fakes::DiagnosticCapture diagnostics;
    Error err = v.IngestVexoOrder();
    mem.OnCall(nullptr);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(mem.Content("archive/2024-03-01_080000_old.csv"), "archived bytes");
    if (c.stored) {
      EXPECT_EQ(commitsAtSync, 0u);  // synced while the transaction was still open
      EXPECT_EQ(db.calls(Kind::kCommit).size(), 1u);
      EXPECT_EQ(mem.Content(logName), entry);
      EXPECT_FALSE(mem.Exists("in/a.csv"));
      continue;
    }
    EXPECT_THAT(db.calls(Kind::kCommit), IsEmpty());
    EXPECT_TRUE(mem.Exists("in/a.csv"));
    EXPECT_FALSE(mem.Exists("archive/2024-03-07_103005_a.csv"));
    EXPECT_FALSE(mem.Exists(logName));  // taken back, not left empty or cut
    if (c.error == "the rejection log could not be written") {
      EXPECT_THAT(clock.sleeps(), IsEmpty());  // no retry: the run ends with nothing stored
    }
  }
}

// Orders checked against reference data that was never read, or against a processed-order list
// that could not be brought up to date, would be wrongly rejected or loaded twice: the run stops
// with nothing stored, no rejection log, and its files left for a later run.
TEST_F(ValidateTest, RunEndsUntouchedWhenTheOrdersCannotBeChecked) {
  struct Case {
    std::string_view what;
    bool neverRefreshed;
    std::string error;
    std::vector<std::string> logged;
  };
  const std::string dbError = "Error 1146 (42S02): Table 't.extractor_vexo' doesn't exist";
  const Case kCases[] = {
      {"never refreshed",
       true,
       "reference data not loaded: no cache refresh has completed yet",
       {"Processing file : a.csv", "Processing file : b.csv"}},
      {"refresh fails",
       false,
       dbError,
       {"Processing file : a.csv", "Processing file : b.csv",
        "Error refreshing Vexo Orders cache:  " + dbError}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    put("a.csv", Csv({{.order = "1"}, {.order = "2", .store = "NOPE"}}));
    put("b.csv", Csv({{.order = "3"}}));
    cache_.latestRefesh = c.neverRefreshed ? kZeroTime : Local(2024, 3, 7, 0, 10, 0);
    if (!c.neverRefreshed) db_.FailNextFinds(1, dbError);
    const std::vector<std::string> ordersBefore = orderCache(cache_);
    fakes::LogCapture log;
    auto v = engine();
    Error err = v->IngestVexoOrder();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(log.lines(), c.logged);
    EXPECT_THAT(testutil::Names(inbox_), ElementsAre("a.csv", "b.csv"));
    EXPECT_THAT(testutil::Names(cfg_.FileParams.Archive), IsEmpty());
    EXPECT_THAT(db_.calls(Kind::kBegin), IsEmpty());
    EXPECT_THAT(db_.calls(Kind::kFirst), IsEmpty());  // not even numbered
    EXPECT_EQ(orderCache(cache_), ordersBefore);
    EXPECT_TRUE(v->ExtractorVexo.empty());
    EXPECT_TRUE(v->ExtractorDataVexo.empty());
    EXPECT_TRUE(v->files.empty());
  }
  EXPECT_EQ(db_.calls(Kind::kFind).size(), 1u);  // the never-refreshed run asked nothing
}

}  // namespace
}  // namespace orderloader::ingest
