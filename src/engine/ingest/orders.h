#pragma once
// The run's orders: the headers and lines read from its files, found by order id, with what the
// reader found wrong that only a rejection can report, and what each file was when it was read.
// One value that the run hands to its parts in turn: the order file fills it, validation and
// saving drop orders from it, archiving takes from it which files to move.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/filesystem.h"
#include "engine/ingest/header_list.h"
#include "engine/ingest/line_list.h"
#include "model/extractor_vexo.h"

namespace orderloader::ingest {

// What the reader found wrong with an order that only its rejection can report: texts that are
// not UTF-8 (the column names, in the order found, each once) and a Total_order that left the
// signed 64-bit range. The sum wraps as it is added; wraps counts the wraps upwards less those
// downwards, so an order whose later rows bring the sum back into range is not rejected.
struct ReadFaults {
  std::vector<std::string_view> notUtf8;
  int64_t wraps = 0;
};

class Orders {
 public:
  // Headers in order of first appearance, one line per row read.
  HeaderList ExtractorVexo;
  LineList ExtractorDataVexo;
  // By order id; only orders with a fault.
  absl::flat_hash_map<int64_t, ReadFaults> readFaults;
  // Each file read, as it was when read: a file found changed at archiving time is a new
  // delivery, left in the inbox.
  absl::flat_hash_map<std::string, FileInfo> readAs;

  // Position of the header with this order id, and whether there is one: the one index by
  // order id, for the reader, validation and saving alike.
  std::pair<size_t, bool> find(int64_t orderVexoId) const;
  // Appends a header for an order id that has none yet.
  void addHeader(const model::ExtractorVexo& header);
  // Indexes the headers again, the first of an order id found for it: for headers appended to
  // ExtractorVexo directly.
  void reindex();
  // Keeps the first headers and lines; the orders of the headers dropped lose their faults.
  void truncate(size_t headers, size_t lines);
  // Removes the orders for which gone(order id) holds, header and lines; the rest keep their
  // order.
  void dropOrders(absl::FunctionRef<bool(int64_t orderVexoId)> gone);
  // Empties everything and gives the room back.
  void clear();

 private:
  void indexAt(int64_t orderVexoId, size_t position);
  // Order id -> position in ExtractorVexo, so each row finds its order in constant time. Open
  // addressing over positions (one more than the position; 0 for a free slot), the key read
  // from the header itself: 4 bytes a slot, at most half of them in use, where a map of id and
  // position cost 36 bytes an order.
  std::vector<uint32_t> slots_;
  size_t indexed_ = 0;
};

}  // namespace orderloader::ingest
