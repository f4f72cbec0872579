#include "engine/ingest/line_list.h"

#include <algorithm>

namespace orderloader::ingest {

static_assert(sizeof(LineList::value_type) > 56, "the packed line must stay the smaller form");

namespace {

void appendSized(std::string* block, std::string_view text) {
  for (uint64_t size = text.size();; size >>= 7) {
    if (size < 0x80) {
      block->push_back(static_cast<char>(size));
      break;
    }
    block->push_back(static_cast<char>((size & 0x7F) | 0x80));
  }
  block->append(text);
}

}  // namespace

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
  const size_t need = product.size() + status.size() + 20;  // a length takes 10 bytes at most
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(need, kBlockBytes));
  }
  std::string& block = blocks_.back();
  const TextRef ref{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.size())};
  appendSized(&block, product);
  appendSized(&block, status);
  return ref;
}

std::string_view LineList::textAt(TextRef r, int n) const {
  const std::string& block = blocks_[r.block];
  size_t at = r.offset;
  for (int t = 0;; ++t) {
    uint64_t size = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(block[at++]);
      size |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) break;
    }
    if (t == n) return std::string_view(block).substr(at, size);
    at += size;
  }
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
  l.texts = append(line.Product_code, line.Is_processed);
  lines_.push_back(l);
}

model::ExtractorDataVexo LineList::operator[](size_t i) const {
  const Line& l = lines_[i];
  model::ExtractorDataVexo line;
  line.Extractor_id = l.order;
  line.Product_code = std::string(textAt(l.texts, 0));
  line.Qty = l.qty;
  line.Price = l.price;
  line.Price_total = l.priceTotal;
  line.Is_processed = std::string(textAt(l.texts, 1));
  line.Created_at = unpack(l.createdSeconds, l.createdNanos);
  if (l.processed != 0) line.Processed_at = processed_[l.processed - 1];
  return line;
}

void LineList::truncate(size_t n) {
  if (n >= lines_.size()) return;
  // Texts are appended in line order, so the first dropped line's text starts what is given back.
  const TextRef first = lines_[n].texts;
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
  processed_.clear();
}

}  // namespace orderloader::ingest
