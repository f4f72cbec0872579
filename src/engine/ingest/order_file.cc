#include "engine/ingest/order_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/csv/reader.h"
#include "base/csv/values.h"
#include "base/log.h"
#include "base/strings.h"
#include "model/extractor_data_vexo.h"

namespace orderloader::ingest {
namespace {

// Bytes of the file read at a time.
constexpr size_t kReadPiece = 1 << 20;

enum Column {
  kOrderId,
  kTaCode,
  kKecamatan,
  kStoreCode,
  kStoreName,
  kInsertedDate,
  kDeliveryDate,
  kTotalPrice,
  kSkuId,
  kQty,
  kUnitPrice,
  kColumnCount
};

constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "Order_Id",      "TA_Code",     "Kecamatan", "Store_Code", "Store_Name", "Inserted_Date",
    "Delivery_Date", "Total_Price", "SKU_Id",    "Qty",        "Unit_Price"};

// Position of each used column in the file's header. Every row needs all eleven, so a header
// that lacks one, or names one twice, fails the file instead of guessing.
Error locateColumns(const std::vector<std::string_view>& names,
                    std::array<size_t, kColumnCount>* at) {
  constexpr size_t kAbsent = static_cast<size_t>(-1);
  at->fill(kAbsent);
  for (size_t p = 0; p < names.size(); ++p) {
    for (size_t c = 0; c < kColumnCount; ++c) {
      if (names[p] != kColumnNames[c]) continue;
      if ((*at)[c] != kAbsent) return Error(StrCat("repeated column ", Quote(kColumnNames[c])));
      (*at)[c] = p;
    }
  }
  for (size_t c = 0; c < kColumnCount; ++c) {
    if ((*at)[c] == kAbsent) return Error(StrCat("missing column ", Quote(kColumnNames[c])));
  }
  return {};
}

// Order amounts wrap like the signed 64-bit sums they are, never undefined.
int64_t addWrapping(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// +1 when a + b wraps past the largest value, -1 past the smallest, else 0.
int64_t wrapOf(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return 0;
  return b > 0 ? 1 : -1;
}
int64_t subtractWrapping(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// One more than the line feeds of the file (every row but the last ends in one), and its bytes.
Error countLineFeeds(ReadableFile& in, size_t* rows, int64_t* bytes) {
  std::vector<char> buf(kReadPiece);
  *rows = 1;
  *bytes = 0;
  for (;;) {
    size_t got = 0;
    if (Error err = in.Read(buf.data(), buf.size(), &got); !err.ok()) return err;
    if (got == 0) return {};
    *bytes += static_cast<int64_t>(got);
    *rows += csv::CountByte(std::string_view(buf.data(), got), '\n');
  }
}

// The reader's next piece of the file. Spreadsheet programs often save a byte-order mark; it
// is not part of the first name, so it is dropped from the first piece.
Error readPiece(ReadableFile& in, char* buf, size_t size, size_t* got, bool* atStart) {
  if (Error err = in.Read(buf, size, got); !err.ok()) return err;
  if (!*atStart) return {};
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // The first read may be short of the mark's three bytes: read on until they are in or the
  // file ends.
  while (*got < kBom.size() && *got < size) {
    size_t more = 0;
    if (Error err = in.Read(buf + *got, size - *got, &more); !err.ok()) return err;
    if (more == 0) break;
    *got += more;
  }
  *atStart = false;
  if (std::string_view(buf, *got).substr(0, kBom.size()) == kBom) {
    std::memmove(buf, buf + kBom.size(), *got - kBom.size());
    *got -= kBom.size();
    // Nothing but the mark read yet: read on, so that no bytes still means the end.
    if (*got == 0) return in.Read(buf, size, got);
  }
  return {};
}

// Every row but the last ends in a line feed, and an order has at least one row: with this room
// neither list moves while the file is read (moving 200,000 headers cost a large file a tenth of
// its reading time). Room that no row fills is never touched, so costs no memory. The room grows
// at least twofold, so a run of many small files moves each row a bounded number of times
// instead of once per file.
template <typename List>
void makeRoom(List& list, size_t wanted) {
  if (wanted > list.capacity()) list.reserve(std::max(wanted, 2 * list.capacity()));
}

using Columns = std::array<size_t, kColumnCount>;

struct RowValues;
void convertHeader(RowValues* v);

// A row's values as the run takes them, and which of its texts are not UTF-8. Converted apart
// from adding it to the run's orders, so that the pieces of a large file convert on threads of
// their own; the texts are views into the file's text or its reader's rewritten fields.
struct RowValues {
  int64_t orderId = 0;
  int64_t total = 0;
  int64_t qty = 0;
  int64_t unit = 0;
  absl::Time ordered;
  absl::Time delivery;
  std::string_view ta, kecamatan, store, storeName, sku, orderedText, deliveryText;
  uint32_t notUtf8 = 0;          // 1 << Column for each column whose text is not UTF-8
  bool headerConverted = false;  // ordered, delivery and the header texts' notUtf8 are set
};

// Only the first row of an order makes its header. Read on one thread, the header's values are
// converted once the row is known to be the first (headerToo false); a parser thread converts
// them all, as it cannot know, and the thread that joins the pieces has less to do.
RowValues convert(const std::vector<std::string_view>& row, const Columns& at, bool headerToo) {
  RowValues v;
  v.orderId = csv::ParseInt(row[at[kOrderId]]);
  v.total = csv::ParseInt(row[at[kTotalPrice]]);
  v.qty = csv::ParseInt(row[at[kQty]]);
  v.unit = csv::ParseInt(row[at[kUnitPrice]]);
  v.ta = row[at[kTaCode]];
  v.kecamatan = row[at[kKecamatan]];
  v.store = row[at[kStoreCode]];
  v.storeName = row[at[kStoreName]];
  v.sku = row[at[kSkuId]];
  v.orderedText = row[at[kInsertedDate]];
  v.deliveryText = row[at[kDeliveryDate]];
  if (!IsValidUtf8(v.sku)) v.notUtf8 |= 1u << kSkuId;
  if (headerToo) convertHeader(&v);
  return v;
}

void convertHeader(RowValues* v) {
  v->ordered = csv::ParseDateTime(v->orderedText);
  v->delivery = csv::ParseDate(v->deliveryText);
  const std::pair<Column, std::string_view> texts[] = {{kTaCode, v->ta},
                                                       {kKecamatan, v->kecamatan},
                                                       {kStoreCode, v->store},
                                                       {kStoreName, v->storeName}};
  for (const auto& [c, text] : texts) {
    if (!IsValidUtf8(text)) v->notUtf8 |= 1u << c;
  }
  v->headerConverted = true;
}

// One piece of a large file, cut at a record boundary, and what parsing it gave: its rows up to
// its first fault. Pieces are used again for later ones, keeping their room.
struct Piece {
  std::unique_ptr<char[]> text;
  size_t capacity = 0;
  size_t size = 0;
  int64_t firstLine = 1;
  std::optional<csv::Reader> reader;  // its rewritten fields live as long as it
  std::vector<RowValues> rows;
  size_t records = 0;
  Error fault;
  std::promise<void> parsing;
  std::future<void> parsed;

  std::string_view view() const { return {text.get(), size}; }
  void reset() {
    size = 0;
    reader.reset();
    rows.clear();
    records = 0;
    fault = Error();
  }
};

// Parses the piece's records from where its reader stands (or from its start with a reader of
// its own), converting them unless the file lacks a column. Runs on a parser thread; touches
// nothing but the piece.
void parsePiece(Piece& p, size_t width, const Columns& at, bool convertRows,
                const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_relaxed)) return;
  if (!p.reader) p.reader.emplace(p.view(), csv::Resume{p.firstLine, width});
  std::vector<std::string_view> row;
  for (;;) {
    Error err = p.reader->ReadRecord(&row);
    if (err.Is(csv::kEOF)) return;
    if (!err.ok()) {
      p.fault = err;
      return;
    }
    ++p.records;
    if (convertRows) p.rows.push_back(convert(row, at, /*headerToo=*/true));
  }
}

// Threads that run tasks in the order given. Its destruction waits for every task handed to it.
class Parsers {
 public:
  explicit Parsers(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Parsers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Parsers(const Parsers&) = delete;
  Parsers& operator=(const Parsers&) = delete;

  void Run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// The parser threads for a file of `bytes`: none for a small file or a single core.
int parsersFor(int64_t bytes, const FileReadingOptions& options) {
  if (bytes < options.parallelFrom) return 0;
  if (options.parsers > 0) return options.parsers;
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::min(cores, 4u)) - 1;  // 0 when the count is unknown (0) or 1
}

// One reading of one file into the run's orders. Rows are converted as they are read, so the
// file's fields are never held in a table of their own: for a large file that table cost most of
// the run's peak memory. A fault further down undoes what the file added, so a file is still
// taken whole or not at all.
class FileReading {
 public:
  FileReading(FileSystem& fs, Clock& clock, const std::string& inbox, const std::string& name,
              Orders* orders, std::string* refusal, const FileReadingOptions& options)
      : fs_(fs),
        clock_(clock),
        file_(JoinPath(inbox, name)),
        name_(name),
        // A name is any bytes but the column takes UTF-8: the name as the log shows it (bytes
        // that are not UTF-8 as \xNN) is stored, and the file itself keeps its own name.
        storedName_(ValidUtf8(name)),
        orders_(*orders),
        refusal_(refusal),
        options_(options) {}

  Error Read();

 private:
  // Opens the file once it is known what file is read, and counts its rows.
  Error open();
  // A file is taken only when it is known what file was read: the same before and after, so it
  // can be told from a new delivery when it is archived. Checked after the whole read too.
  bool sameAsBefore();
  // The file on this thread, record by record.
  Error readSequentially();
  // The file in pieces parsed by `parsers` threads, joined here in file order.
  Error readInPieces(int parsers);
  // The next piece of the file into *p: at least pieceBytes, ending at a record boundary, or
  // the rest of the file (*last).
  Error cutPiece(Piece* p, bool* last);
  Error headerFault(const Error& err);
  Error rowFault(const Error& err);
  // Before the first row: the columns, and room for every row.
  void startRows(const std::vector<std::string_view>& names);
  // After the last row: a file with rows but without every column fails now.
  Error endRows(size_t rows);
  void addRow(const RowValues& row);
  void addHeader(const RowValues& row, absl::Time now);
  // The faults of an order, first kept as they were when the order is one of an earlier file.
  ReadFaults& faultsOf(int64_t orderId, bool earlierFile);
  void noteNotUtf8(Column c, int64_t orderId, bool earlierFile);
  // Takes back all that this file added, also to the orders of earlier files.
  void undo();
  // Logs why the file cannot be read, keeps that line for the caller and returns err.
  Error refuse(std::string_view what, const Error& err);
  // A large file takes minutes; an operator must see that it moves. The clock is asked only
  // every few thousand rows, so a small file never pays for it.
  void logProgress(size_t rows);

  FileSystem& fs_;
  Clock& clock_;
  const std::string file_;
  const std::string& name_;
  const std::string storedName_;
  Orders& orders_;
  std::string* refusal_;
  const FileReadingOptions options_;
  FileInfo before_;
  bool stated_ = false;
  std::unique_ptr<ReadableFile> in_;
  size_t rowsAtMost_ = 1;
  int64_t bytes_ = 0;
  bool atStart_ = true;  // nothing read yet: a byte-order mark may come
  Error ioErr_;          // the file's own read failure, which the reader reports as its own
  Columns at_{};
  Error columnsErr_;
  size_t headersBefore_ = 0;
  size_t linesBefore_ = 0;
  std::vector<std::pair<size_t, int64_t>> addedToEarlierFiles_;  // header position, amount
  // The faults of orders of earlier files as they were before this file added to them.
  absl::flat_hash_map<int64_t, std::optional<ReadFaults>> earlierFaults_;
  std::chrono::steady_clock::time_point lastProgress_;
  std::optional<std::pair<int64_t, size_t>> lastOrder_;  // the order of the row added last
  // Reading in pieces: the bytes read after the last cut, which begin the next piece.
  std::unique_ptr<char[]> rest_;
  size_t restSize_ = 0;
  size_t restCapacity_ = 0;
  bool ended_ = false;  // the file's end was read
};

Error FileReading::open() {
  // A file cut on a line end reads cleanly, so one that is still being copied would be stored
  // half and archived while its writer goes on. The identity compared around the read still
  // tells a writer whose clock is off. The settle time counts from now, when the file is read:
  // a run that read other files first may come to this one long after it listed the inbox.
  stated_ = fs_.Stat(file_, &before_).ok();
  if (stated_ && MayStillBeWritten(before_.modified, clock_.Now())) {
    LogText(StrCat("Skipping file still being written : ", name_));
    return kStillBeingWritten;
  }
  // The file is read in pieces, never whole: its text and the records it becomes would
  // otherwise be held together, which for a large file is most of the run's peak memory. A
  // first pass counts the rows, so that the lists never move while the second converts them.
  ioErr_ = fs_.OpenForRead(file_, &in_);
  if (ioErr_.ok()) ioErr_ = countLineFeeds(*in_, &rowsAtMost_, &bytes_);
  if (ioErr_.ok()) ioErr_ = in_->Rewind();
  if (!ioErr_.ok()) return refuse("Error opening CSV file:", ioErr_);
  if (!sameAsBefore()) return kStillBeingWritten;
  return {};
}

bool FileReading::sameAsBefore() {
  FileInfo after;
  if (stated_ && fs_.Stat(file_, &after).ok() && SameFile(after, before_)) return true;
  LogText(StrCat("Skipping file still being written : ", name_));
  return false;
}

Error FileReading::Read() {
  if (Error err = open(); !err.ok()) return err;
  const int parsers = parsersFor(bytes_, options_);
  Error err = parsers > 0 ? readInPieces(parsers) : readSequentially();
  if (!err.ok()) return err;
  if (!sameAsBefore()) {
    undo();
    return kStillBeingWritten;
  }
  orders_.readAs[name_] = before_;
  return {};
}

Error FileReading::headerFault(const Error& err) {
  // A fault in a file that changed while it was read is the writer's half-written text.
  if (!sameAsBefore()) return kStillBeingWritten;
  return refuse(ioErr_.ok() ? "Error reading column names:" : "Error opening CSV file:", err);
}

Error FileReading::rowFault(const Error& err) {
  undo();
  if (!sameAsBefore()) return kStillBeingWritten;
  return refuse(ioErr_.ok() ? "Error reading CSV:" : "Error opening CSV file:", err);
}

void FileReading::startRows(const std::vector<std::string_view>& names) {
  columnsErr_ = locateColumns(names, &at_);
  headersBefore_ = orders_.ExtractorVexo.size();
  linesBefore_ = orders_.ExtractorDataVexo.size();
  makeRoom(orders_.ExtractorDataVexo, linesBefore_ + rowsAtMost_);
  makeRoom(orders_.ExtractorVexo, headersBefore_ + rowsAtMost_);
  lastProgress_ = clock_.Monotonic();
}

Error FileReading::endRows(size_t rows) {
  // A header that lacks a column only matters once there is a row; every row is still read,
  // so that a malformed one is reported first, as it is for a file with every column.
  if (rows > 0 && !columnsErr_.ok()) {
    return refuse("Error reading column names:", columnsErr_);
  }
  return {};
}

Error FileReading::readSequentially() {
  csv::Reader reader(
      [&](char* buf, size_t size, size_t* got) -> Error {
        Error err = readPiece(*in_, buf, size, got, &atStart_);
        if (!err.ok()) ioErr_ = err;
        return err;
      },
      kReadPiece);
  std::vector<std::string_view> names;
  if (Error err = reader.ReadRecord(&names); !err.ok()) return headerFault(err);
  startRows(names);
  std::vector<std::string_view> row;
  size_t rows = 0;
  for (;; ++rows) {
    logProgress(rows);
    Error err = reader.ReadRecord(&row);
    if (err.Is(csv::kEOF)) break;
    if (!err.ok()) return rowFault(err);
    if (columnsErr_.ok()) addRow(convert(row, at_, /*headerToo=*/false));
  }
  return endRows(rows);
}

Error FileReading::cutPiece(Piece* p, bool* last) {
  p->size = 0;
  size_t want = options_.pieceBytes;
  for (;;) {
    // The bytes after the last cut come first, then the file's next ones.
    // Room for a byte-order mark in the first read, however small the pieces.
    const size_t room = std::max({want, p->capacity, restSize_, size_t{4}});
    if (p->capacity < room) {
      auto bigger = std::make_unique_for_overwrite<char[]>(room);
      if (p->size > 0) std::memcpy(bigger.get(), p->text.get(), p->size);
      p->text = std::move(bigger);
      p->capacity = room;
    }
    if (restSize_ > 0) {
      std::memcpy(p->text.get() + p->size, rest_.get(), restSize_);
      p->size += restSize_;
      restSize_ = 0;
    }
    while (!ended_ && p->size < want) {
      size_t got = 0;
      if (Error err =
              readPiece(*in_, p->text.get() + p->size, p->capacity - p->size, &got, &atStart_);
          !err.ok()) {
        ioErr_ = err;
        return err;
      }
      if (got == 0) ended_ = true;
      p->size += got;
    }
    const size_t cut = ended_ ? p->size : csv::CutAtRecord(p->view());
    if (cut > 0 || ended_) {
      // What follows the cut begins the next piece.
      restSize_ = p->size - cut;
      if (restSize_ > restCapacity_) {
        rest_ = std::make_unique_for_overwrite<char[]>(restSize_);
        restCapacity_ = restSize_;
      }
      if (restSize_ > 0) std::memcpy(rest_.get(), p->text.get() + cut, restSize_);
      p->size = cut;
      *last = ended_;
      return {};
    }
    // No record ends in the piece: it grows, twice the size each time, until one does.
    want = 2 * std::max(want, p->size);
  }
}

Error FileReading::readInPieces(int parsers) {
  // The pieces are declared before the threads, so every task has ended when they go.
  std::deque<std::unique_ptr<Piece>> pieces;
  std::vector<std::unique_ptr<Piece>> spare;
  auto take = [&]() {
    if (spare.empty()) return std::make_unique<Piece>();
    std::unique_ptr<Piece> p = std::move(spare.back());
    spare.pop_back();
    p->reset();
    return p;
  };
  int64_t line = 1;  // where the next piece starts
  bool last = false;
  auto cut = [&](Piece* p) -> Error {
    if (Error err = cutPiece(p, &last); !err.ok()) return err;
    p->firstLine = line;
    line += static_cast<int64_t>(csv::CountByte(p->view(), '\n'));
    return {};
  };

  // The header is read here, from the first piece that holds a record (those before hold
  // blank lines only), so that the parsers know the width of every record and the columns.
  std::unique_ptr<Piece> first = take();
  std::vector<std::string_view> names;
  for (;;) {
    if (Error err = cut(first.get()); !err.ok()) return headerFault(err);
    first->reader.emplace(first->view(), csv::Resume{first->firstLine, 0});
    Error err = first->reader->ReadRecord(&names);
    if (err.ok()) break;
    if (!err.Is(csv::kEOF) || last) return headerFault(err);
    first->reset();
  }
  startRows(names);
  const size_t width = names.size();
  const bool convertRows = columnsErr_.ok();

  std::atomic<bool> stop{false};
  Parsers threads(parsers);
  auto parse = [&](Piece* p) {
    p->parsing = std::promise<void>();
    p->parsed = p->parsing.get_future();
    threads.Run([p, width, convertRows, &stop, this] {
      parsePiece(*p, width, at_, convertRows, stop);
      p->parsing.set_value();
    });
  };
  // Twice as many pieces as threads under way: each thread has its next piece ready when it
  // ends one, and the memory held stays a few pieces.
  const size_t ahead = 2 * static_cast<size_t>(parsers);
  parse(first.get());
  pieces.push_back(std::move(first));
  Error readErr;
  size_t rows = 0;    // records parsed
  size_t joined = 0;  // rows added
  for (;;) {
    while (!last && readErr.ok() && pieces.size() < ahead) {
      std::unique_ptr<Piece> p = take();
      if (Error err = cut(p.get()); !err.ok()) {
        readErr = err;  // reported after the rows before it, as when read on one thread
        break;
      }
      if (p->size == 0) continue;
      parse(p.get());
      pieces.push_back(std::move(p));
    }
    if (pieces.empty()) break;
    Piece& p = *pieces.front();
    p.parsed.wait();
    if (!p.fault.ok()) {
      stop = true;
      return rowFault(p.fault);
    }
    for (const RowValues& row : p.rows) {
      logProgress(joined++);
      addRow(row);
    }
    rows += p.records;
    spare.push_back(std::move(pieces.front()));
    pieces.pop_front();
  }
  if (!readErr.ok()) return rowFault(readErr);
  return endRows(rows);
}

void FileReading::logProgress(size_t rows) {
  if (rows % 4096 != 4095) return;
  const auto now = clock_.Monotonic();
  if (now - lastProgress_ < absl::ToChronoNanoseconds(kProgressInterval)) return;
  lastProgress_ = now;
  Logln(StrCat("Reading ", name_, ":"),
        static_cast<int64_t>(orders_.ExtractorVexo.size() - headersBefore_), "orders so far");
}

void FileReading::addRow(const RowValues& row) {
  const absl::Time now = clock_.Now();
  // An order's rows mostly follow one another: the order of the row before is not looked up
  // again (while a file is read, headers are only appended, so its position holds).
  auto [pos, found] = lastOrder_ && lastOrder_->first == row.orderId
                          ? std::pair<size_t, bool>{lastOrder_->second, true}
                          : orders_.find(row.orderId);
  const bool earlierFile = found && pos < headersBefore_;
  if (found) {
    // Later rows of a known order only add their amount; File_name keeps the first file.
    const int64_t total = orders_.ExtractorVexo.totalOf(pos);
    if (const int64_t wrap = wrapOf(total, row.total); wrap != 0) {
      faultsOf(row.orderId, earlierFile).wraps += wrap;
    }
    orders_.ExtractorVexo.setTotal(pos, addWrapping(total, row.total));
    if (earlierFile) addedToEarlierFiles_.emplace_back(pos, row.total);
  } else {
    addHeader(row, now);
    pos = orders_.ExtractorVexo.size() - 1;
  }
  lastOrder_.emplace(row.orderId, pos);
  if ((row.notUtf8 & (1u << kSkuId)) != 0) noteNotUtf8(kSkuId, row.orderId, earlierFile);
  model::ExtractorDataVexo line;
  line.Extractor_id = row.orderId;
  line.Product_code = std::string(row.sku);
  line.Qty = row.qty;
  line.Price = row.unit;
  line.Price_total = row.total;
  line.Is_processed = "no";
  line.Created_at = now;
  orders_.ExtractorDataVexo.push_back(std::move(line));
}

void FileReading::addHeader(const RowValues& converted, absl::Time now) {
  RowValues first;
  if (!converted.headerConverted) {
    first = converted;
    convertHeader(&first);
  }
  const RowValues& row = converted.headerConverted ? converted : first;
  // Only the first row's texts are kept for the header, so only they must be UTF-8.
  for (Column c : {kTaCode, kKecamatan, kStoreCode, kStoreName}) {
    if ((row.notUtf8 & (1u << c)) != 0) noteNotUtf8(c, row.orderId, false);
  }
  model::ExtractorVexo h;
  h.File_name = storedName_;
  h.Order_vexo_id = row.orderId;
  h.Motorist_code = std::string(row.ta);
  h.Courier_code = h.Motorist_code;
  h.Kecamatan = std::string(row.kecamatan);
  h.Customer_code = std::string(row.store);
  h.Customer_name = std::string(row.storeName);
  h.Order_date = row.ordered;
  h.Delivery_date = row.delivery;
  h.Total_order = row.total;
  h.Status_cancel = "no";
  h.Is_processed = "no";
  h.Created_at = now;
  orders_.addHeader(h);
}

ReadFaults& FileReading::faultsOf(int64_t orderId, bool earlierFile) {
  if (earlierFile && !earlierFaults_.contains(orderId)) {
    auto it = orders_.readFaults.find(orderId);
    earlierFaults_.emplace(
        orderId, it == orders_.readFaults.end() ? std::nullopt : std::optional(it->second));
  }
  return orders_.readFaults[orderId];
}

void FileReading::noteNotUtf8(Column c, int64_t orderId, bool earlierFile) {
  std::vector<std::string_view>& columns = faultsOf(orderId, earlierFile).notUtf8;
  if (std::find(columns.begin(), columns.end(), kColumnNames[c]) == columns.end()) {
    columns.push_back(kColumnNames[c]);
  }
}

void FileReading::undo() {
  for (const auto& [pos, amount] : addedToEarlierFiles_) {
    orders_.ExtractorVexo.setTotal(pos,
                                   subtractWrapping(orders_.ExtractorVexo.totalOf(pos), amount));
  }
  for (const auto& [orderId, faults] : earlierFaults_) {
    if (faults) {
      orders_.readFaults[orderId] = *faults;
    } else {
      orders_.readFaults.erase(orderId);
    }
  }
  orders_.truncate(headersBefore_, linesBefore_);
}

Error FileReading::refuse(std::string_view what, const Error& err) {
  Errorln(what, err);
  if (refusal_ != nullptr) *refusal_ = StrCat(what, " ", err.message());
  return err;
}

}  // namespace

bool MayStillBeWritten(absl::Time modified, absl::Time now) {
  return modified > now - kSettleTime && modified < now + kSettleTime;
}

Error ReadOrderFile(FileSystem& fs, Clock& clock, const std::string& inbox, const std::string& name,
                    Orders* orders, std::string* refusal, const FileReadingOptions& options) {
  return FileReading(fs, clock, inbox, name, orders, refusal, options).Read();
}

}  // namespace orderloader::ingest
