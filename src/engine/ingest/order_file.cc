#include "engine/ingest/order_file.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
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

// One more than the line feeds of the file: every row but the last ends in one.
Error countLineFeeds(ReadableFile& in, size_t* rows) {
  std::vector<char> buf(kReadPiece);
  *rows = 1;
  for (;;) {
    size_t got = 0;
    if (Error err = in.Read(buf.data(), buf.size(), &got); !err.ok()) return err;
    if (got == 0) return {};
    *rows += static_cast<size_t>(std::count(buf.data(), buf.data() + got, '\n'));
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

// One reading of one file into the run's orders. Rows are converted as they are read, so the
// file's fields are never held in a table of their own: for a large file that table cost most of
// the run's peak memory. A fault further down undoes what the file added, so a file is still
// taken whole or not at all.
class FileReading {
 public:
  FileReading(FileSystem& fs, Clock& clock, const std::string& inbox, const std::string& name,
              Orders* orders, std::string* refusal)
      : fs_(fs),
        clock_(clock),
        file_(JoinPath(inbox, name)),
        name_(name),
        orders_(*orders),
        refusal_(refusal) {}

  Error Read();

 private:
  // Opens the file once it is known what file is read, and counts its rows.
  Error open();
  // A file is taken only when it is known what file was read: the same before and after, so it
  // can be told from a new delivery when it is archived. Checked after the whole read too.
  bool sameAsBefore();
  Error readRows(csv::Reader& reader, const Columns& at, const Error& columnsErr);
  void addRow(const std::vector<std::string_view>& row, const Columns& at);
  void addHeader(const std::vector<std::string_view>& row, const Columns& at, int64_t orderId,
                 int64_t totalPrice, absl::Time now);
  // The faults of an order, first kept as they were when the order is one of an earlier file.
  ReadFaults& faultsOf(int64_t orderId, bool earlierFile);
  void checkUtf8(std::string_view text, Column c, int64_t orderId, bool earlierFile);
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
  Orders& orders_;
  std::string* refusal_;
  FileInfo before_;
  bool stated_ = false;
  std::unique_ptr<ReadableFile> in_;
  size_t rowsAtMost_ = 1;
  Error ioErr_;  // the file's own read failure, which the reader reports as its own
  size_t headersBefore_ = 0;
  size_t linesBefore_ = 0;
  std::vector<std::pair<size_t, int64_t>> addedToEarlierFiles_;  // header position, amount
  // The faults of orders of earlier files as they were before this file added to them.
  absl::flat_hash_map<int64_t, std::optional<ReadFaults>> earlierFaults_;
  std::chrono::steady_clock::time_point lastProgress_;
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
  if (ioErr_.ok()) ioErr_ = countLineFeeds(*in_, &rowsAtMost_);
  if (ioErr_.ok()) ioErr_ = in_->Rewind();
  if (!ioErr_.ok()) {
    return refuse("Error opening CSV file:", ioErr_);
  }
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
  bool atStart = true;
  csv::Reader reader(
      [&](char* buf, size_t size, size_t* got) -> Error {
        Error err = readPiece(*in_, buf, size, got, &atStart);
        if (!err.ok()) ioErr_ = err;
        return err;
      },
      kReadPiece);
  std::vector<std::string_view> names;
  if (Error err = reader.ReadRecord(&names); !err.ok()) {
    // A fault in a file that changed while it was read is the writer's half-written text.
    if (!sameAsBefore()) return kStillBeingWritten;
    return refuse(ioErr_.ok() ? "Error reading column names:" : "Error opening CSV file:", err);
  }
  Columns at{};
  const Error columnsErr = locateColumns(names, &at);

  headersBefore_ = orders_.ExtractorVexo.size();
  linesBefore_ = orders_.ExtractorDataVexo.size();
  makeRoom(orders_.ExtractorDataVexo, linesBefore_ + rowsAtMost_);
  makeRoom(orders_.ExtractorVexo, headersBefore_ + rowsAtMost_);
  if (Error err = readRows(reader, at, columnsErr); !err.ok()) return err;
  if (!sameAsBefore()) {
    undo();
    return kStillBeingWritten;
  }
  orders_.readAs[name_] = before_;
  return {};
}

Error FileReading::readRows(csv::Reader& reader, const Columns& at, const Error& columnsErr) {
  std::vector<std::string_view> row;
  size_t rows = 0;
  lastProgress_ = clock_.Monotonic();
  for (;; ++rows) {
    logProgress(rows);
    Error err = reader.ReadRecord(&row);
    if (err.Is(csv::kEOF)) break;
    if (!err.ok()) {
      undo();
      if (!sameAsBefore()) return kStillBeingWritten;
      return refuse(ioErr_.ok() ? "Error reading CSV:" : "Error opening CSV file:", err);
    }
    // A header that lacks a column only matters once there is a row; every row is still read,
    // so that a malformed one is reported first, as it is for a file with every column.
    if (!columnsErr.ok()) continue;
    addRow(row, at);
  }
  if (rows > 0 && !columnsErr.ok()) {
    return refuse("Error reading column names:", columnsErr);
  }
  return {};
}

void FileReading::logProgress(size_t rows) {
  if (rows % 4096 != 4095) return;
  const auto now = clock_.Monotonic();
  if (now - lastProgress_ < absl::ToChronoNanoseconds(kProgressInterval)) return;
  lastProgress_ = now;
  Logln(StrCat("Reading ", name_, ":"),
        static_cast<int64_t>(orders_.ExtractorVexo.size() - headersBefore_), "orders so far");
}

void FileReading::addRow(const std::vector<std::string_view>& row, const Columns& at) {
  const int64_t orderId = csv::ParseInt(row[at[kOrderId]]);
  const int64_t totalPrice = csv::ParseInt(row[at[kTotalPrice]]);
  const absl::Time now = clock_.Now();
  auto [pos, found] = orders_.find(orderId);
  const bool earlierFile = found && pos < headersBefore_;
  if (found) {
    // Later rows of a known order only add their amount; File_name keeps the first file.
    const int64_t total = orders_.ExtractorVexo.totalOf(pos);
    if (const int64_t wrap = wrapOf(total, totalPrice); wrap != 0) {
      faultsOf(orderId, earlierFile).wraps += wrap;
    }
    orders_.ExtractorVexo.setTotal(pos, addWrapping(total, totalPrice));
    if (earlierFile) addedToEarlierFiles_.emplace_back(pos, totalPrice);
  } else {
    addHeader(row, at, orderId, totalPrice, now);
  }
  checkUtf8(row[at[kSkuId]], kSkuId, orderId, earlierFile);
  model::ExtractorDataVexo line;
  line.Extractor_id = orderId;
  line.Product_code = std::string(row[at[kSkuId]]);
  line.Qty = csv::ParseInt(row[at[kQty]]);
  line.Price = csv::ParseInt(row[at[kUnitPrice]]);
  line.Price_total = totalPrice;
  line.Is_processed = "no";
  line.Created_at = now;
  orders_.ExtractorDataVexo.push_back(std::move(line));
}

void FileReading::addHeader(const std::vector<std::string_view>& row, const Columns& at,
                            int64_t orderId, int64_t totalPrice, absl::Time now) {
  // Only the first row's texts are kept for the header, so only they must be UTF-8.
  for (Column c : {kTaCode, kKecamatan, kStoreCode, kStoreName}) {
    checkUtf8(row[at[c]], c, orderId, false);
  }
  model::ExtractorVexo h;
  // A name is any bytes but the column takes UTF-8: the name as the log shows it (bytes that are
  // not UTF-8 as \xNN) is stored, and the file itself keeps its own name.
  h.File_name = ValidUtf8(name_);
  h.Order_vexo_id = orderId;
  h.Motorist_code = std::string(row[at[kTaCode]]);
  h.Courier_code = h.Motorist_code;
  h.Kecamatan = std::string(row[at[kKecamatan]]);
  h.Customer_code = std::string(row[at[kStoreCode]]);
  h.Customer_name = std::string(row[at[kStoreName]]);
  h.Order_date = csv::ParseDateTime(row[at[kInsertedDate]]);
  h.Delivery_date = csv::ParseDate(row[at[kDeliveryDate]]);
  h.Total_order = totalPrice;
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

void FileReading::checkUtf8(std::string_view text, Column c, int64_t orderId, bool earlierFile) {
  if (IsValidUtf8(text)) return;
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

}  // namespace

Error FileReading::refuse(std::string_view what, const Error& err) {
  Errorln(what, err);
  if (refusal_ != nullptr) *refusal_ = StrCat(what, " ", err.message());
  return err;
}

bool MayStillBeWritten(absl::Time modified, absl::Time now) {
  return modified > now - kSettleTime && modified < now + kSettleTime;
}

Error ReadOrderFile(FileSystem& fs, Clock& clock, const std::string& inbox, const std::string& name,
                    Orders* orders, std::string* refusal) {
  return FileReading(fs, clock, inbox, name, orders, refusal).Read();
}

}  // namespace orderloader::ingest
