#include "engine/ingest/orders.h"

namespace orderloader::ingest {

std::pair<size_t, bool> Orders::find(int64_t orderVexoId) const {
  auto it = index_.find(orderVexoId);
  if (it == index_.end()) return {0, false};
  return {it->second, true};
}

void Orders::addHeader(model::ExtractorVexo header) {
  index_.emplace(header.Order_vexo_id, ExtractorVexo.size());
  ExtractorVexo.push_back(std::move(header));
}

void Orders::truncate(size_t headers, size_t lines) {
  for (size_t i = headers; i < ExtractorVexo.size(); ++i) {
    index_.erase(ExtractorVexo[i].Order_vexo_id);
    readFaults.erase(ExtractorVexo[i].Order_vexo_id);
  }
  ExtractorVexo.resize(headers);
  ExtractorDataVexo.truncate(lines);
}

void Orders::dropOrders(absl::FunctionRef<bool(int64_t orderVexoId)> gone) {
  // One pass over each list, whatever the number of orders dropped; the rest keep their order.
  std::erase_if(ExtractorVexo,
                [&](const model::ExtractorVexo& h) { return gone(h.Order_vexo_id); });
  ExtractorDataVexo.eraseOrders(gone);
  index_.clear();
  for (size_t i = 0; i < ExtractorVexo.size(); ++i) {
    index_.emplace(ExtractorVexo[i].Order_vexo_id, i);
  }
}

void Orders::clear() {
  ExtractorVexo.clear();
  ExtractorVexo.shrink_to_fit();
  ExtractorDataVexo.clear();
  ExtractorDataVexo.shrink_to_fit();
  index_.clear();
  readFaults.clear();
  readAs.clear();
}

}  // namespace orderloader::ingest
