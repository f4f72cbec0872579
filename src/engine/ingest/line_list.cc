#include "engine/ingest/line_list.h"

#include <algorithm>

namespace orderloader::ingest {

static_assert(sizeof(LineList::value_type) > 72, "the packed line must stay the smaller form");

LineList::PackedTime LineList::pack(absl::Time t) {
  // Floor division, so a time before the epoch (the zero time is in year 1) keeps nanoseconds
  // in [0, 1e9).
  const int64_t seconds = absl::ToUnixSeconds(t);
  const absl::Duration rest = t - absl::FromUnixSeconds(seconds);
  return {seconds, static_cast<uint32_t>(absl::ToInt64Nanoseconds(rest))};
}

absl::Time LineList::unpack(int64_t seconds, uint32_t nanos) {
  return absl::FromUnixSeconds(seconds) + absl::Nanoseconds(nanos);
}

LineList::TextRef LineList::append(std::string_view product, std::string_view status) {
  const size_t need = product.size() + status.size();
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(need, kBlockBytes));
  }
  std::string& block = blocks_.back();
  TextRef ref{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.size()),
              static_cast<uint32_t>(product.size())};
  block.append(product);
  block.append(status);
  return ref;
}

void LineList::push_back(const model::ExtractorDataVexo& line) {
  Line l;
  l.order = line.Extractor_id;
  l.qty = line.Qty;
  l.price = line.Price;
  l.priceTotal = line.Price_total;
  const PackedTime created = pack(line.Created_at);
  const PackedTime processed = pack(line.Processed_at);
  l.createdSeconds = created.seconds;
  l.createdNanos = created.nanos;
  l.processedSeconds = processed.seconds;
  l.processedNanos = processed.nanos;
  l.product = append(line.Product_code, line.Is_processed);
  l.statusSize = static_cast<uint32_t>(line.Is_processed.size());
  lines_.push_back(l);
}

model::ExtractorDataVexo LineList::operator[](size_t i) const {
  const Line& l = lines_[i];
  model::ExtractorDataVexo line;
  line.Extractor_id = l.order;
  line.Product_code = std::string(textAt(l.product));
  line.Qty = l.qty;
  line.Price = l.price;
  line.Price_total = l.priceTotal;
  line.Is_processed = std::string(
      textAt(TextRef{l.product.block, l.product.offset + l.product.size, l.statusSize}));
  line.Created_at = unpack(l.createdSeconds, l.createdNanos);
  line.Processed_at = unpack(l.processedSeconds, l.processedNanos);
  return line;
}

void LineList::truncate(size_t n) {
  if (n >= lines_.size()) return;
  // Texts are appended in line order, so the first dropped line's text starts what is given back.
  const TextRef first = lines_[n].product;
  lines_.resize(n);
  blocks_.resize(first.block + 1);
  blocks_.back().resize(first.offset);
}

void LineList::eraseOrders(absl::FunctionRef<bool(int64_t orderId)> gone) {
  // The texts of the erased lines stay where they are until the list is cleared: they are
  // never more than the file they came from.
  std::erase_if(lines_, [&](const Line& l) { return gone(l.order); });
}

void LineList::clear() {
  lines_.clear();
  blocks_.clear();
}

}  // namespace orderloader::ingest
