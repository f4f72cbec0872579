#include "engine/ingest/line_list.h"

#include <algorithm>

namespace orderloader::ingest {

static_assert(sizeof(LineList::value_type) > 56, "the packed line must stay the smaller form");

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

void LineList::push_back(const model::ExtractorDataVexo& line) {
  Line l;
  l.order = line.Extractor_id;
  l.qty = line.Qty;
  l.price = line.Price;
  l.priceTotal = line.Price_total;
  const PackedTime created = pack(line.Created_at);
  l.createdSeconds = created.seconds;
  l.createdNanos = created.nanos;
  if (line.Processed_at != kZeroTime) {
    processed_.push_back(line.Processed_at);
    l.processed = static_cast<uint32_t>(processed_.size());
  }
  l.texts = texts_.append({line.Product_code, line.Is_processed});
  lines_.push_back(l);
}

model::ExtractorDataVexo LineList::operator[](size_t i) const {
  const Line& l = lines_[i];
  model::ExtractorDataVexo line;
  line.Extractor_id = l.order;
  line.Product_code = std::string(texts_.at(l.texts, 0));
  line.Qty = l.qty;
  line.Price = l.price;
  line.Price_total = l.priceTotal;
  line.Is_processed = std::string(texts_.at(l.texts, 1));
  line.Created_at = unpack(l.createdSeconds, l.createdNanos);
  if (l.processed != 0) line.Processed_at = processed_[l.processed - 1];
  return line;
}

void LineList::truncate(size_t n) {
  if (n >= lines_.size()) return;
  texts_.truncate(lines_[n].texts);
  lines_.resize(n);
}

void LineList::eraseOrders(absl::FunctionRef<bool(int64_t orderId)> gone) {
  // The texts of the erased lines stay where they are until the list is cleared: they are
  // never more than the file they came from.
  std::erase_if(lines_, [&](const Line& l) { return gone(l.order); });
}

void LineList::clear() {
  lines_.clear();
  texts_.clear();
  processed_.clear();
}

}  // namespace orderloader::ingest
