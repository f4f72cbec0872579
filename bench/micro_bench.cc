// Micro-benchmarks of the parts of a run that do not wait for the server: the CSV reader,
// readTheCSV (reading plus building headers and lines), validation with many rejections, and
// the MIME message of the rejection-log mail. The engine runs over the test fakes, so the
// figures are the client's own cost. Run: build-bench/bench/micro_bench (bench/run does).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/csv/reader.h"
#include "base/strings.h"
#include "database/batch_insert.h"
#include "database/records.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/run.h"
#include "fakes/fake_db.h"
#include "fakes/mem_filesystem.h"
#include "helper/email/message.h"
#include "model/config/config.h"

namespace orderloader {
namespace {

// A small deterministic generator, so every run measures the same bytes.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return s_ >> 33;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

constexpr int kStores = 2000;
constexpr int kProducts = 5000;
constexpr std::string_view kHeader =
    "Order_Id,TA_Code,Kecamatan,Store_Code,Store_Name,Inserted_Date,Delivery_Date,SKU_Id,Qty,"
    "Unit_Price,Total_Price\n";

std::string storeCode(int i) { return absl::StrFormat("ST-%06d", i); }
std::string productCode(int i) { return absl::StrFormat("SKU-%07d", i); }

// An order file shaped like bench/gen_orders.py's: about 121 bytes a line, every 50th store
// name quoted with a comma and doubled quotes. Every rejectEvery-th order (0: none) has an
// unregistered store or, alternately, one unregistered product.
std::string orderFile(int orders, int linesPerOrder, int rejectEvery) {
  static constexpr std::string_view kKecamatan[] = {
      "Menteng", "Kebayoran Baru", "Tanah Abang", "Cempaka Putih", "Pasar Minggu", "Tebet"};
  Lcg rng(20240304);
  std::string out(kHeader);
  out.reserve(static_cast<size_t>(orders) * linesPerOrder * 125);
  for (int o = 0; o < orders; ++o) {
    const bool rejected = rejectEvery > 0 && o % rejectEvery == 0;
    const bool badStore = rejected && (o / rejectEvery) % 2 == 0;
    const int store = static_cast<int>(rng.Below(kStores)) + 1;
    std::string code = badStore ? absl::StrFormat("ST-9%05d", o % 100000) : storeCode(store);
    std::string name = store % 50 == 0 ? absl::StrFormat("\"Warung \"\"Maju\"\", Jaya %d\"", store)
                                       : absl::StrFormat("Toko Sumber Rejeki %d", store);
    const int day = 4 + static_cast<int>(rng.Below(7));
    const std::string prefix =
        absl::StrFormat("%d,TA%04d,%s,%s,%s,%02d-03-2024 %02d:%02d:%02d,%02d-03-2024,",
                        810000000 + o, rng.Below(200) + 1, kKecamatan[rng.Below(6)], code, name,
                        day - 1, rng.Below(24), rng.Below(60), rng.Below(60), day);
    const int badLine = rejected && !badStore ? static_cast<int>(rng.Below(linesPerOrder)) : -1;
    for (int l = 0; l < linesPerOrder; ++l) {
      const int64_t qty = static_cast<int64_t>(rng.Below(48)) + 1;
      const int64_t price = (static_cast<int64_t>(rng.Below(1996)) + 5) * 100;
      std::string sku = l == badLine ? absl::StrFormat("SKU-X%06d", o % 1000000)
                                     : productCode(static_cast<int>(rng.Below(kProducts)) + 1);
      absl::StrAppendFormat(&out, "%s%s,%d,%d,%d\n", prefix, sku, qty, price, qty * price);
    }
  }
  return out;
}

// --- CSV reader --------------------------------------------------------------------------------

// The reader alone over about 12 MB (100,000 lines), record by record as readTheCSV reads: the
// target is 300 MB/s on one core.
void BM_CsvReadAll(benchmark::State& state) {
  const std::string data = orderFile(20000, 5, 0);
  for (auto _ : state) {
    csv::Reader reader(data);
    std::vector<std::string_view> fields;
    Error err = reader.ReadRecord(&fields);
    int64_t records = 0;
    while (err.ok()) {
      benchmark::DoNotOptimize(fields.data());
      ++records;
      err = reader.ReadRecord(&fields);
    }
    if (!err.Is(csv::kEOF)) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["MB"] = static_cast<double>(data.size()) / 1e6;
}
BENCHMARK(BM_CsvReadAll)->Unit(benchmark::kMillisecond);

// --- The engine over fakes -----------------------------------------------------------------------

// A Vexo over an in-memory inbox, an empty FakeDb and reference data of kStores stores and
// kProducts products, as a completed cache refresh leaves them.
struct Engine {
  Engine() {
    cfg.FileParams.Path = "inbox";
    cfg.FileParams.Archive = "archive";
    cfg.FileParams.FileExp = "\\.csv$";
    fs.AddDir("inbox");
    fs.AddDir("archive");
    for (int i = 1; i <= kStores; ++i) {
      cache.Store.push_back(model::Store{static_cast<uint64_t>(i), storeCode(i)});
    }
    for (int i = 1; i <= kProducts; ++i) {
      cache.Product.push_back(model::Product{i, productCode(i)});
    }
    cache.latestRefesh = RealClock().Now();
  }
  config::Config cfg;
  fakes::MemFileSystem fs;
  fakes::FakeDb db;
  ingest::DataCache cache;
  ingest::Vexo vexo{cfg, cache.References(), &db, RealClock(), fs};
};

// readTheCSV: the file read, the CSV reader, the conversions and the grouping into headers and
// lines, for 100,000 lines in 20,000 orders; on one thread (second argument 0) or in pieces
// parsed by that many threads beside the one that joins them.
void BM_ReadTheCSV(benchmark::State& state) {
  Engine e;
  const int orders = static_cast<int>(state.range(0));
  if (state.range(1) == 0) {
    e.vexo.ReadFilesWith({.parallelFrom = INT64_MAX});
  } else {
    e.vexo.ReadFilesWith({.parallelFrom = 0, .parsers = static_cast<int>(state.range(1))});
  }
  const std::string data = orderFile(orders, 5, 0);
  e.fs.AddFile("inbox/orders.csv", data);
  const DirEntry entry{"orders.csv", EntryType::kRegular};
  for (auto _ : state) {
    if (!e.vexo.readTheCSV(entry).ok()) {
      state.SkipWithError("readTheCSV failed");
      break;
    }
    state.PauseTiming();
    if (e.vexo.ExtractorDataVexo.size() != static_cast<size_t>(orders) * 5) {
      state.SkipWithError("wrong line count");
    }
    e.vexo.flushall();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * orders * 5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
// 100,000 and 1,000,000 lines: the cost per row should not grow with the file.
BENCHMARK(BM_ReadTheCSV)->ArgsProduct({{20000, 200000}, {0, 1, 3}})->Unit(benchmark::kMillisecond);

// The same 100,000 lines in 20,000 orders, spread over 1, 1,000 or 10,000 files of one run (a
// backlog left in the inbox): the cost per row should not grow with the number of files.
void BM_ReadManyFiles(benchmark::State& state) {
  constexpr int kOrders = 20000, kLinesPerOrder = 5;
  const int fileCount = static_cast<int>(state.range(0));
  const std::string data = orderFile(kOrders, kLinesPerOrder, 0);
  std::vector<std::string_view> lines;
  for (size_t at = 0, end; at < data.size(); at = end + 1) {
    end = data.find('\n', at);
    lines.emplace_back(data.data() + at, end - at);
  }
  const std::string_view header = lines.front();
  lines.erase(lines.begin());
  Engine e;
  std::vector<DirEntry> entries;
  const size_t ordersPerFile = kOrders / fileCount;
  for (int f = 0; f < fileCount; ++f) {
    std::string file = StrCat(header, "\n");
    for (size_t i = f * ordersPerFile * kLinesPerOrder;
         i < (f + 1) * ordersPerFile * kLinesPerOrder; ++i) {
      StrAppend(&file, lines[i], "\n");
    }
    const std::string name = absl::StrFormat("orders_%05d.csv", f);
    e.fs.AddFile(StrCat("inbox/", name), file);
    entries.push_back(DirEntry{name, EntryType::kRegular});
  }
  for (auto _ : state) {
    for (const DirEntry& entry : entries) {
      if (!e.vexo.readTheCSV(entry).ok()) {
        state.SkipWithError("readTheCSV failed");
        return;
      }
    }
    state.PauseTiming();
    if (e.vexo.ExtractorDataVexo.size() != static_cast<size_t>(kOrders) * kLinesPerOrder) {
      state.SkipWithError("wrong line count");
    }
    e.vexo.flushall();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kOrders * kLinesPerOrder);
}
BENCHMARK(BM_ReadManyFiles)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// validate: the processed-order refresh (empty), the sets, the lines of unregistered products, the
// checks of 20,000 (or 200,000) orders of which half are rejected, the removal and the rejection
// log.
void BM_ValidateHalfRejected(benchmark::State& state) {
  Engine e;
  const int orders = static_cast<int>(state.range(0));
  e.fs.AddFile("inbox/orders.csv", orderFile(orders, 5, 2));
  if (!e.vexo.readTheCSV(DirEntry{"orders.csv", EntryType::kRegular}).ok()) {
    state.SkipWithError("readTheCSV failed");
    return;
  }
  const auto headers = e.vexo.ExtractorVexo;
  const auto lines = e.vexo.ExtractorDataVexo;
  size_t left = 0;
  for (auto _ : state) {
    Error refusal;
    if (!e.vexo.validate(&refusal).ok() || !refusal.ok()) {
      state.SkipWithError("validate failed");
      break;
    }
    state.PauseTiming();
    left = e.vexo.ExtractorVexo.size();
    e.vexo.ExtractorVexo = headers;
    e.vexo.ExtractorDataVexo = lines;
    e.fs.Delete("inbox");  // the rejection logs of earlier iterations
    e.fs.AddDir("inbox");
    e.cache.Orders.clear();
    state.ResumeTiming();
  }
  state.counters["accepted"] = static_cast<double>(left);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * orders);
}
BENCHMARK(BM_ValidateHalfRejected)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The slow-statement diagnostic of the line insert of a 100,000-line run, as the database layer
// prints it: its first and last rows only, so its cost no longer grows with the run.
void BM_ExplainLineInsert(benchmark::State& state) {
  Engine e;
  e.fs.AddFile("inbox/orders.csv", orderFile(19000, 5, 0));
  if (!e.vexo.readTheCSV(DirEntry{"orders.csv", EntryType::kRegular}).ok()) {
    state.SkipWithError("readTheCSV failed");
    return;
  }
  std::vector<model::ExtractorDataVexo> lines(e.vexo.ExtractorDataVexo.begin(),
                                              e.vexo.ExtractorDataVexo.end());
  database::RecordRows<model::ExtractorDataVexo> rows(&lines);
  const database::InsertShape shape =
      database::MakeInsertShape(database::Describe<model::ExtractorDataVexo>(), false, true);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    database::ExplainInsertTo(shape, rows, absl::UTCTimeZone(),
                              [&](std::string_view piece) { bytes += piece.size(); });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(rows.size()));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ExplainLineInsert)->Unit(benchmark::kMillisecond);

// --- The rejection-log mail ---------------------------------------------------------------------

// ToBytes of a message with two attachments of the given size each (Base64 in 76-column lines).
void BM_MimeMessage(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  email::Message m;
  m.To = {"back-office@example.com", "ops@example.com"};
  m.Subject = "Rejected orders";
  m.Body = "<p>Rejected orders are attached.</p>";
  Lcg rng(7);
  for (std::string name :
       {"RejectedData_2024-03-04_101500.log", "RejectedData_2024-03-04_111500.log"}) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(' ' + rng.Below(95));
    m.Attachments[name] = std::move(content);
  }
  const std::string boundary(60, 'a');
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = m.ToBytes(boundary);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) *
                          2);
  state.counters["message_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_MimeMessage)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orderloader

BENCHMARK_MAIN();
