#pragma once
// The run's order headers, held compactly. A file with a new order on every row is mostly
// headers, and as model records a header costs 504 bytes before its texts, four times its row
// in the file, so the records of such a file outgrew twice the file. Here a header costs 80
// bytes: its numbers and times packed, its file named by a number, its note number by its
// counter, its texts one after the other in blocks of text the list owns, and the fields no
// order file sets kept aside for the few headers that have them. Each header is handed out as a
// model record when asked for.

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
#include "model/extractor_vexo.h"

namespace orderloader::ingest {

class HeaderList {
 public:
  using value_type = model::ExtractorVexo;

  // Hands out the headers in order as model records (by value).
  using const_iterator = RecordIterator<HeaderList, model::ExtractorVexo>;

  size_t size() const { return headers_.size(); }
  bool empty() const { return headers_.empty(); }
  size_t capacity() const { return headers_.capacity(); }
  void reserve(size_t n) { headers_.reserve(n); }

  void push_back(const model::ExtractorVexo& header);
  // The header at i as a model record of its own.
  model::ExtractorVexo operator[](size_t i) const;

  // The fields the run reads and sets, without making the whole record.
  uint64_t idOf(size_t i) const { return headers_[i].id; }
  void setId(size_t i, uint64_t id) { headers_[i].id = id; }
  int64_t orderOf(size_t i) const { return headers_[i].order; }
  int64_t totalOf(size_t i) const { return headers_[i].total; }
  void setTotal(size_t i, int64_t total) { headers_[i].total = total; }
  absl::Time deliveryDateOf(size_t i) const;
  std::string_view fileNameOf(size_t i) const { return fileNames_[headers_[i].file]; }
  std::string_view courierCodeOf(size_t i) const { return textOf(i, kCourier); }
  std::string_view customerCodeOf(size_t i) const { return textOf(i, kCustomerCode); }
  std::string noteOf(size_t i) const;
  // Nomor_nota becomes NoteNumber(DateKey(its Delivery_date), counter), held as the counter.
  void numberNote(size_t i, int64_t counter);
  // Nomor_nota becomes any other text. Replaced texts stay until clearNotes.
  void setNote(size_t i, std::string_view note);
  // Every header's Nomor_nota becomes empty, and the notes' texts are given back.
  void clearNotes();

  // Keeps the first n headers (n at most size()); the texts of the others are given back too.
  void truncate(size_t n);
  // Removes the headers of the orders for which gone(order id) holds; the rest keep their order.
  void eraseOrders(absl::FunctionRef<bool(int64_t orderId)> gone);
  void clear();
  void shrink_to_fit() { headers_.shrink_to_fit(); }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, headers_.size()}; }

 private:
  // The header's own texts, in this order, each after its length (a base-128 number).
  enum Text { kMotorist, kCourier, kKecamatan, kCustomerCode, kCustomerName, kStatus, kProcessed };
  // What Header::note holds.
  enum NoteKind : uint32_t { kNoNote, kNumbered, kNoteText };
  // What no order file sets: kept aside, for the headers that hold any of it. Order files give
  // dates in whole seconds.
  struct Rest {
    uint32_t orderDateNanos = 0;
    uint32_t deliveryNanos = 0;
    std::string Distributor_code;
    absl::Time Start_executed = kZeroTime;
    absl::Time End_executed = kZeroTime;
    std::string Reason_cancel;
    absl::Time Updated_at = kZeroTime;
    std::string Updated_by;
  };
  // A time as whole seconds since the epoch and the nanoseconds after them: exact for every time
  // the clock gives and for the zero time.
  struct Header {
    uint64_t id = 0;
    int64_t order = 0;
    int64_t total = 0;
    int64_t orderDateSeconds = 0;
    int64_t deliverySeconds = 0;
    int64_t createdSeconds = 0;
    int64_t note = 0;  // the counter, or the place in noteTexts_ (noteKind)
    uint32_t createdNanos = 0;
    uint32_t file : 30 = 0;  // in fileNames_
    uint32_t noteKind : 2 = kNoNote;
    TextBlocks::Ref texts;
    uint32_t rest = 0;  // 1 + its place in rests_, or 0 for none
  };

  static void pack(absl::Time t, int64_t* seconds, uint32_t* nanos);
  static absl::Time unpack(int64_t seconds, uint32_t nanos);
  static bool hasRest(const model::ExtractorVexo& h);
  std::string_view textOf(size_t i, Text t) const { return texts_.at(headers_[i].texts, t); }
  uint32_t fileNumber(std::string_view name);

  std::vector<Header> headers_;
  TextBlocks texts_;
  std::vector<std::string> noteTexts_;
  // The headers of one file share its name.
  std::vector<std::string> fileNames_;
  std::vector<Rest> rests_;
};

}  // namespace orderloader::ingest
