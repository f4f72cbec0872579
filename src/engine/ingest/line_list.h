#pragma once
// The run's order lines, held compactly. A large file of short rows is mostly lines, and as model
// records a line costs 136 bytes before its texts, more than its row in the file (about 120
// bytes), so the records of a narrow file outgrew twice the file. Here a line costs 56 bytes:
// its numbers and time packed, its two texts one after the other in blocks of text the list
// owns, and Processed_at, which no order file sets, kept aside for the few lines that have it.
// Each line is handed out as a model record when asked for, one at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "engine/ingest/record_iterator.h"
#include "engine/ingest/text_blocks.h"
#include "model/extractor_data_vexo.h"

namespace orderloader::ingest {

class LineList {
 public:
  using value_type = model::ExtractorDataVexo;

  // Hands out the lines in order as model records (by value).
  using const_iterator = RecordIterator<LineList, model::ExtractorDataVexo>;

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  size_t capacity() const { return lines_.capacity(); }
  void reserve(size_t n) { lines_.reserve(n); }

  // Every field but the key (Id): the run's lines are sent from here and their keys never kept.
  void push_back(const model::ExtractorDataVexo& line);
  // The line at i as a model record of its own.
  model::ExtractorDataVexo operator[](size_t i) const;
  // Extractor_id as read: the order id of the line's order.
  int64_t orderOf(size_t i) const { return lines_[i].order; }
  std::string_view productOf(size_t i) const { return texts_.at(lines_[i].texts, 0); }

  // Keeps the first n lines (n at most size()); the texts of the others are given back too.
  void truncate(size_t n);
  // Removes the lines of the orders for which gone(order id) holds; the rest keep their order.
  void eraseOrders(absl::FunctionRef<bool(int64_t orderId)> gone);
  void clear();
  void shrink_to_fit() { lines_.shrink_to_fit(); }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, lines_.size()}; }

 private:
  // A time as whole seconds since the epoch and the nanoseconds after them: exact for every time
  // the clock gives and for the zero time, in 12 bytes instead of 16.
  struct PackedTime {
    int64_t seconds = 0;
    uint32_t nanos = 0;
  };
  struct Line {
    int64_t order = 0;
    int64_t qty = 0;
    int64_t price = 0;
    int64_t priceTotal = 0;
    int64_t createdSeconds = 0;
    uint32_t createdNanos = 0;
    uint32_t processed = 0;  // 1 + its place in processed_, or 0 for the zero time
    TextBlocks::Ref texts;   // Product_code, then Is_processed
  };

  static PackedTime pack(absl::Time t);
  static absl::Time unpack(int64_t seconds, uint32_t nanos);

  std::vector<Line> lines_;
  std::vector<absl::Time> processed_;
  TextBlocks texts_;
};

}  // namespace orderloader::ingest
