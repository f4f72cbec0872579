// The order-file reader: one CSV file into the run's headers and lines.

#include "base/csv/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/csv/values.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/vexo.h"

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

}  // namespace

Error Vexo::readTheCSV(const DirEntry& path) {
  const std::string file = JoinPath(Config.FileParams.Path, path.name);
  // A file cut on a line end reads cleanly, so one that is still being copied would be stored
  // half and archived while its writer goes on. A mtime far in the future (clock skew, a fake
  // clock) says nothing about a writer and does not hold the file back; the identity compared
  // around the read still does. The settle time counts from now, when the file is read: a run
  // that read other files first may come to this one long after it listed the inbox.
  FileInfo before;
  const bool stated = fs_.Stat(file, &before).ok();
  const absl::Time now = clock_.Now();
  if (stated && before.modified > now - kSettleTime && before.modified < now + kSettleTime) {
    LogText(StrCat("Skipping file still being written : ", path.name));
    return kStillBeingWritten;
  }
  // The file is read in pieces, never whole: its text and the records it becomes would
  // otherwise be held together, which for a large file is most of the run's peak memory. A
  // first pass counts the rows, so that the lists below never move while the second converts
  // them.
  std::unique_ptr<ReadableFile> in;
  size_t rowsAtMost = 1;
  Error ioErr = fs_.OpenForRead(file, &in);
  if (ioErr.ok()) ioErr = countLineFeeds(*in, &rowsAtMost);
  if (ioErr.ok()) ioErr = in->Rewind();
  if (!ioErr.ok()) {
    Logln("Error opening CSV file:", ioErr);
    return ioErr;
  }
  // A file is taken only when it is known what file was read: the same before and after, so it
  // can be told from a new delivery when it is archived. Checked after the whole read too.
  auto sameAsBefore = [&] {
    FileInfo after;
    if (stated && fs_.Stat(file, &after).ok() && SameFile(after, before)) return true;
    LogText(StrCat("Skipping file still being written : ", path.name));
    return false;
  };
  if (!sameAsBefore()) return kStillBeingWritten;

  bool atStart = true;
  csv::Reader reader(
      [&](char* buf, size_t size, size_t* got) -> Error {
        Error err = readPiece(*in, buf, size, got, &atStart);
        if (!err.ok()) ioErr = err;
        return err;
      },
      kReadPiece);
  std::vector<std::string_view> names;
  if (Error err = reader.ReadRecord(&names); !err.ok()) {
    // A fault in a file that changed while it was read is the writer's half-written text.
    if (!sameAsBefore()) return kStillBeingWritten;
    Logln(ioErr.ok() ? "Error reading column names:" : "Error opening CSV file:", err);
    return err;
  }
  std::array<size_t, kColumnCount> at{};
  const Error columnsErr = locateColumns(names, &at);

  // Rows are converted as they are read, so the file's fields are never held in a table of their
  // own: for a large file that table cost most of the run's peak memory. A fault further down
  // undoes what the file added, so a file is still taken whole or not at all.
  const size_t headersBefore = ExtractorVexo.size();
  const size_t linesBefore = ExtractorDataVexo.size();
  std::vector<std::pair<size_t, int64_t>> addedToEarlierFiles;  // header position, amount
  // The faults of orders of earlier files as they were before this file added to them.
  absl::flat_hash_map<int64_t, std::optional<ReadFaults>> earlierFaults;
  auto faultsOf = [&](int64_t orderId, bool earlierFile) -> ReadFaults& {
    if (earlierFile && !earlierFaults.contains(orderId)) {
      auto it = readFaults_.find(orderId);
      earlierFaults.emplace(orderId,
                            it == readFaults_.end() ? std::nullopt : std::optional(it->second));
    }
    return readFaults_[orderId];
  };
  auto checkUtf8 = [&](std::string_view text, Column c, int64_t orderId, bool earlierFile) {
    if (IsValidUtf8(text)) return;
    std::vector<std::string_view>& columns = faultsOf(orderId, earlierFile).notUtf8;
    if (std::find(columns.begin(), columns.end(), kColumnNames[c]) == columns.end()) {
      columns.push_back(kColumnNames[c]);
    }
  };
  auto undo = [&] {
    for (const auto& [pos, amount] : addedToEarlierFiles) {
      ExtractorVexo[pos].Total_order = subtractWrapping(ExtractorVexo[pos].Total_order, amount);
    }
    for (const auto& [orderId, faults] : earlierFaults) {
      if (faults) {
        readFaults_[orderId] = *faults;
      } else {
        readFaults_.erase(orderId);
      }
    }
    for (size_t i = headersBefore; i < ExtractorVexo.size(); ++i) {
      headerIndex_.erase(ExtractorVexo[i].Order_vexo_id);
      readFaults_.erase(ExtractorVexo[i].Order_vexo_id);
    }
    ExtractorVexo.resize(headersBefore);
    ExtractorDataVexo.truncate(linesBefore);
  };
  // Every row but the last ends in a line feed, and an order has at least one row: with this
  // room neither list moves while the file is read (moving 200,000 headers cost a large file
  // a tenth of its reading time). Room that no row fills is never touched, so costs no memory.
  // The room grows at least twofold, so a run of many small files moves each row a bounded
  // number of times instead of once per file.
  auto makeRoom = [](auto& list, size_t wanted) {
    if (wanted > list.capacity()) list.reserve(std::max(wanted, 2 * list.capacity()));
  };
  makeRoom(ExtractorDataVexo, linesBefore + rowsAtMost);
  makeRoom(ExtractorVexo, headersBefore + rowsAtMost);

  std::vector<std::string_view> row;
  size_t rows = 0;
  auto lastProgress = clock_.Monotonic();
  for (;; ++rows) {
    // A large file takes minutes; an operator must see that it moves. The clock is asked only
    // every few thousand rows, so a small file never pays for it.
    if (rows % 4096 == 4095) {
      const auto now = clock_.Monotonic();
      if (now - lastProgress >= absl::ToChronoNanoseconds(kProgressInterval)) {
        lastProgress = now;
        Logln(StrCat("Reading ", path.name, ":"),
              static_cast<int64_t>(ExtractorVexo.size() - headersBefore), "orders so far");
      }
    }
    Error err = reader.ReadRecord(&row);
    if (err.Is(csv::kEOF)) break;
    if (!err.ok()) {
      undo();
      if (!sameAsBefore()) return kStillBeingWritten;
      Logln(ioErr.ok() ? "Error reading CSV:" : "Error opening CSV file:", err);
      return err;
    }
    // A header that lacks a column only matters once there is a row; every row is still read,
    // so that a malformed one is reported first, as it is for a file with every column.
    if (!columnsErr.ok()) continue;
    const int64_t orderId = csv::ParseInt(row[at[kOrderId]]);
    const int64_t totalPrice = csv::ParseInt(row[at[kTotalPrice]]);
    const absl::Time now = clock_.Now();
    auto [pos, found] = cekExist(orderId);
    const bool earlierFile = found && pos < headersBefore;
    if (found) {
      // Later rows of a known order only add their amount; File_name keeps the first file.
      int64_t& total = ExtractorVexo[pos].Total_order;
      if (const int64_t wrap = wrapOf(total, totalPrice); wrap != 0) {
        faultsOf(orderId, earlierFile).wraps += wrap;
      }
      total = addWrapping(total, totalPrice);
      if (earlierFile) addedToEarlierFiles.emplace_back(pos, totalPrice);
    } else {
      // Only the first row's texts are kept for the header, so only they must be UTF-8.
      for (Column c : {kTaCode, kKecamatan, kStoreCode, kStoreName}) {
        checkUtf8(row[at[c]], c, orderId, false);
      }
      model::ExtractorVexo h;
      // A name is any bytes but the column takes UTF-8: the name as the log shows it (bytes
      // that are not UTF-8 as \xNN) is stored, and the file itself keeps its own name.
      h.File_name = ValidUtf8(path.name);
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
      headerIndex_.emplace(orderId, ExtractorVexo.size());
      ExtractorVexo.push_back(std::move(h));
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
    ExtractorDataVexo.push_back(std::move(line));
  }
  if (rows > 0 && !columnsErr.ok()) {
    Logln("Error reading column names:", columnsErr);
    return columnsErr;
  }
  if (!sameAsBefore()) {
    undo();
    return kStillBeingWritten;
  }
  readAs_[path.name] = before;
  return {};
}

}  // namespace orderloader::ingest
