#include "engine/ingest/orders.h"

#include <algorithm>

namespace orderloader::ingest {
namespace {

// Order ids are often consecutive: mixed, so that they spread over the slots.
size_t slotOf(int64_t orderVexoId, size_t mask) {
  uint64_t x = static_cast<uint64_t>(orderVexoId);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<size_t>(x) & mask;
}

}  // namespace

std::pair<size_t, bool> Orders::find(int64_t orderVexoId) const {
  if (slots_.empty()) return {0, false};
  const size_t mask = slots_.size() - 1;
  for (size_t s = slotOf(orderVexoId, mask);; s = (s + 1) & mask) {
    if (slots_[s] == 0) return {0, false};
    const size_t pos = slots_[s] - 1;
    if (pos < ExtractorVexo.size() && ExtractorVexo.orderOf(pos) == orderVexoId) return {pos, true};
  }
}

void Orders::indexAt(int64_t orderVexoId, size_t position) {
  if (2 * (indexed_ + 1) > slots_.size()) {
    // Twice the room, every position placed again.
    std::vector<uint32_t> old(std::max<size_t>(16, 2 * slots_.size()), 0);
    old.swap(slots_);
    indexed_ = 0;
    for (uint32_t slot : old) {
      if (slot != 0) indexAt(ExtractorVexo.orderOf(slot - 1), slot - 1);
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t s = slotOf(orderVexoId, mask);
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<uint32_t>(position + 1);  // a run never holds 2^32 orders
  ++indexed_;
}

void Orders::addHeader(const model::ExtractorVexo& header) {
  ExtractorVexo.push_back(header);
  indexAt(header.Order_vexo_id, ExtractorVexo.size() - 1);
}

void Orders::reindex() {
  std::fill(slots_.begin(), slots_.end(), 0);
  indexed_ = 0;
  for (size_t i = 0; i < ExtractorVexo.size(); ++i) {
    const int64_t order = ExtractorVexo.orderOf(i);
    if (!find(order).second) indexAt(order, i);
  }
}

void Orders::truncate(size_t headers, size_t lines) {
  for (size_t i = headers; i < ExtractorVexo.size(); ++i) {
    readFaults.erase(ExtractorVexo.orderOf(i));
  }
  ExtractorVexo.truncate(headers);
  ExtractorDataVexo.truncate(lines);
  reindex();  // a file taken back is rare: its headers go from the index by building it again
}

void Orders::dropOrders(absl::FunctionRef<bool(int64_t orderVexoId)> gone) {
  // One pass over each list, whatever the number of orders dropped; the rest keep their order.
  ExtractorVexo.eraseOrders(gone);
  ExtractorDataVexo.eraseOrders(gone);
  reindex();
}

void Orders::clear() {
  ExtractorVexo.clear();
  ExtractorVexo.shrink_to_fit();
  ExtractorDataVexo.clear();
  ExtractorDataVexo.shrink_to_fit();
  slots_.clear();
  slots_.shrink_to_fit();
  indexed_ = 0;
  readFaults.clear();
  readAs.clear();
}

}  // namespace orderloader::ingest
