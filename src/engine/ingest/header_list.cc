/*
 * Packs each order header into a small fixed record and rebuilds the full model record on request.
 * The fixed part holds numbers that point into side lists: file names, note texts, text blocks and
 * the rarely set fields. push_back fills these lists and operator[] reads them back, so both must
 * cover the same fields. Because headers refer to the side lists by place, entries there may not
 * be moved or removed while a header still uses them.
 */
#include "engine/ingest/header_list.h"

#include <algorithm>
#include <utility>

#include "engine/ingest/names.h"

namespace orderloader::ingest {

// Checked when compiling: if the model record ever shrank to 80 bytes or less, packing would no
// longer pay.
static_assert(sizeof(HeaderList::value_type) > 80, "the packed header must stay the smaller form");

// A quarter second before the epoch becomes -1 seconds and 750000000 nanoseconds, which unpack
// adds up to the same time.
void HeaderList::pack(absl::Time t, int64_t* seconds, uint32_t* nanos) {
  // Floor division, so a time before the epoch (the zero time is in year 1) keeps nanoseconds
  // in [0, 1e9).
  *seconds = absl::ToUnixSeconds(t);
  *nanos = static_cast<uint32_t>(absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(*seconds)));
}

absl::Time HeaderList::unpack(int64_t seconds, uint32_t nanos) {
  return absl::FromUnixSeconds(seconds) + absl::Nanoseconds(nanos);
}

// Must test every field that Rest holds: push_back drops a Rest for which this is false, and a
// field left out here would be lost silently. The nanoseconds of Created_at are not tested because
// Header has room for them itself.
bool HeaderList::hasRest(const model::ExtractorVexo& h) {
  int64_t seconds = 0;
  uint32_t orderDateNanos = 0, deliveryNanos = 0;
  pack(h.Order_date, &seconds, &orderDateNanos);
  pack(h.Delivery_date, &seconds, &deliveryNanos);
  return orderDateNanos != 0 || deliveryNanos != 0 || !h.Distributor_code.empty() ||
         h.Start_executed != kZeroTime || h.End_executed != kZeroTime || !h.Reason_cancel.empty() ||
         h.Updated_at != kZeroTime || !h.Updated_by.empty();
}

// Only the last name is compared, so names arriving as A, B, A take three entries, 0, 1 and 2;
// each header still finds its own name.
uint32_t HeaderList::fileNumber(std::string_view name) {
  // A file's headers come one after the other: one name per file read, never one per header.
  if (fileNames_.empty() || fileNames_.back() != name) fileNames_.emplace_back(name);
  return static_cast<uint32_t>(fileNames_.size() - 1);
}

void HeaderList::push_back(const model::ExtractorVexo& h) {
  Header p{};
  p.id = h.Id;
  p.order = h.Order_vexo_id;
  p.total = h.Total_order;
  Rest rest;
  pack(h.Order_date, &p.orderDateSeconds, &rest.orderDateNanos);
  pack(h.Delivery_date, &p.deliverySeconds, &rest.deliveryNanos);
  pack(h.Created_at, &p.createdSeconds, &p.createdNanos);
  p.file = fileNumber(h.File_name);
  // The order must match enum Text, since textOf fetches a text by its position here.
  p.texts = texts_.append({h.Motorist_code, h.Courier_code, h.Kecamatan, h.Customer_code,
                           h.Customer_name, h.Status_cancel, h.Is_processed});
  if (hasRest(h)) {
    rest.Distributor_code = h.Distributor_code;
    rest.Start_executed = h.Start_executed;
    rest.End_executed = h.End_executed;
    rest.Reason_cancel = h.Reason_cancel;
    rest.Updated_at = h.Updated_at;
    rest.Updated_by = h.Updated_by;
    rests_.push_back(std::move(rest));
    // The size after the push is the place plus one: the first Rest gives 1, leaving 0 to mean
    // none.
    p.rest = static_cast<uint32_t>(rests_.size());
  }
  headers_.push_back(p);
  // Comes after the header is in the list, because setNote writes to headers_[i]. A note from a
  // model record is held as text, even if it looks like a numbered one.
  if (!h.Nomor_nota.empty()) setNote(headers_.size() - 1, h.Nomor_nota);
}

model::ExtractorVexo HeaderList::operator[](size_t i) const {
  const Header& p = headers_[i];
  model::ExtractorVexo h;
  h.Id = p.id;
  h.File_name = std::string(fileNames_[p.file]);
  h.Order_vexo_id = p.order;
  h.Motorist_code = std::string(textOf(i, kMotorist));
  h.Courier_code = std::string(textOf(i, kCourier));
  h.Kecamatan = std::string(textOf(i, kKecamatan));
  h.Customer_code = std::string(textOf(i, kCustomerCode));
  h.Customer_name = std::string(textOf(i, kCustomerName));
  const Rest* r = p.rest != 0 ? &rests_[p.rest - 1] : nullptr;
  h.Order_date = unpack(p.orderDateSeconds, r != nullptr ? r->orderDateNanos : 0);
  h.Delivery_date = deliveryDateOf(i);
  h.Nomor_nota = noteOf(i);
  h.Total_order = p.total;
  h.Status_cancel = std::string(textOf(i, kStatus));
  h.Is_processed = std::string(textOf(i, kProcessed));
  h.Created_at = unpack(p.createdSeconds, p.createdNanos);
  if (r != nullptr) {
    h.Distributor_code = r->Distributor_code;
    h.Start_executed = r->Start_executed;
    h.End_executed = r->End_executed;
    h.Reason_cancel = r->Reason_cancel;
    h.Updated_at = r->Updated_at;
    h.Updated_by = r->Updated_by;
  }
  return h;
}

absl::Time HeaderList::deliveryDateOf(size_t i) const {
  const Header& p = headers_[i];
  return unpack(p.deliverySeconds, p.rest != 0 ? rests_[p.rest - 1].deliveryNanos : 0);
}

// A numbered note is built anew on each call from the delivery date and the counter. The kind is
// looked at first, since note may hold a stale value when there is no note.
std::string HeaderList::noteOf(size_t i) const {
  const Header& p = headers_[i];
  switch (p.noteKind) {
    case kNumbered:
      return NoteNumber(DateKey(deliveryDateOf(i)), p.note);
    case kNoteText:
      return noteTexts_[static_cast<size_t>(p.note)];
    default:
      return {};
  }
}

void HeaderList::numberNote(size_t i, int64_t counter) {
  headers_[i].noteKind = kNumbered;
  headers_[i].note = counter;
}

void HeaderList::setNote(size_t i, std::string_view note) {
  Header& p = headers_[i];
  if (note.empty()) {
    p.noteKind = kNoNote;
    return;
  }
  // The text is always added at the end, even when it replaces another, so the places held by
  // other headers stay valid.
  noteTexts_.emplace_back(note);
  p.noteKind = kNoteText;
  p.note = static_cast<int64_t>(noteTexts_.size() - 1);
}

// The kinds are reset along with the texts; a header left as kNoteText would point into an emptied
// list. Numbered notes are cleared too.
void HeaderList::clearNotes() {
  for (Header& p : headers_) p.noteKind = kNoNote;
  noteTexts_.clear();
}

void HeaderList::truncate(size_t n) {
  if (n >= headers_.size()) return;
  // Must run before the resize, while headers_[n] still exists: its texts mark where the dropped
  // part begins, as texts are appended in header order. File names, note texts and rests of
  // dropped headers remain until clear, or clearNotes for the notes.
  texts_.truncate(headers_[n].texts);
  headers_.resize(n);
}

// Later headers move down, so an index taken before this call may name another header afterwards.
void HeaderList::eraseOrders(absl::FunctionRef<bool(int64_t orderId)> gone) {
  // The texts of the erased headers stay where they are until the list is cleared: they are
  // never more than the file they came from.
  std::erase_if(headers_, [&](const Header& p) { return gone(p.order); });
}

// All five lists go together, as a header's numbers mean nothing without the lists they point
// into.
void HeaderList::clear() {
  headers_.clear();
  texts_.clear();
  noteTexts_.clear();
  fileNames_.clear();
  rests_.clear();
}

}  // namespace orderloader::ingest
