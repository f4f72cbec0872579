#include "engine/ingest/saving.h"

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "database/records.h"
#include "engine/ingest/names.h"

namespace orderloader::ingest {

Error Saving::getLatestNomorNota(std::string_view nomorNota, std::string* latest) {
  model::ExtractorVexo found;
  database::Query q;
  q.where = "nomor_nota  LIKE ?";
  q.args = {database::Arg(StrCat(nomorNota, "%"))};
  // By counter length first: in text order VEXO/d/9 sorts after VEXO/d/12, and numbering on
  // from 9 would hand out notes that are stored already.
  q.order = "CHAR_LENGTH(nomor_nota) desc, nomor_nota desc";
  Error err = database::First(*db_, &found, q);
  if (err.Is(database::kRecordNotFound)) {
    Logln("No records found.");
    return err;
  }
  if (!err.ok()) {
    Errorln("Error fetching record:", err);
    return err;
  }
  *latest = found.Nomor_nota;
  return {};
}

Error Saving::numberNotes(Storing& s) {
  absl::flat_hash_map<std::string, int64_t> nomorNotaMap;
  const HeaderList& headers = s.orders.ExtractorVexo;
  for (size_t i = 0; i < headers.size(); ++i) {
    nomorNotaMap.emplace(DateKey(headers.deliveryDateOf(i)), 0);
  }
  for (auto& [dateKey, next] : nomorNotaMap) {
    std::string latest;
    Error err = getLatestNomorNota(StrCat("VEXO/", dateKey, "/"), &latest);
    if (err.Is(database::kRecordNotFound)) {
      next = 1;
    } else if (!err.ok()) {
      Errorln("Error getting LatestNomorNota:", err);
      return err;
    } else {
      const int64_t counter = NoteCounter(latest);
      if (counter == std::numeric_limits<int64_t>::max()) {
        Error full(StrCat("no note number left after ", latest));
        Errorln("Error getting LatestNomorNota:", full);
        return full;
      }
      next = counter + 1;
    }
  }
  s.firstNotes = std::move(nomorNotaMap);
  assignNotes(s);
  return {};
}

void Saving::assignNotes(Storing& s) {
  absl::flat_hash_map<std::string, int64_t> next = s.firstNotes;
  HeaderList& headers = s.orders.ExtractorVexo;
  headers.clearNotes();  // all of them are numbered again: the earlier notes' texts go
  for (size_t i = 0; i < headers.size(); ++i) {
    const std::string dateKey = DateKey(headers.deliveryDateOf(i));
    headers.numberNote(i, next[dateKey]++);
  }
}

namespace {

// Returns what the attempt reports: the error, or kStop where the program ends at a failed
// insert (its fatal line puts the error right after the text, and no count follows).
Error reportHeaderInsertFailure(const Error& err, bool fatal) {
  if (fatal) {
    LogError(StrCat("Error batch saving ExtractorVexo:", err.message()));
    return kStop;
  }
  Errorln("Error batch saving ExtractorVexo:", err);
  Logln("Rows affected:", int64_t{0});
  return err;
}

void noteRefusal(int64_t orderVexoId, std::string_view fileName, std::string_view error,
                 absl::flat_hash_map<int64_t, std::vector<std::string>>* refusals) {
  LogWarning(StrCat("Order refused by the database: ", orderVexoId, " in ", fileName, ": ", error));
  refusals->emplace(orderVexoId, std::vector<std::string>()).first->second.emplace_back(error);
}

// The run's headers as the header insert sends them, made one row at a time; the keys the server
// gives go back into the list.
class HeaderRows final : public database::RowSource {
 public:
  explicit HeaderRows(HeaderList* headers) : headers_(*headers) {}
  size_t size() const override { return headers_.size(); }
  void Get(size_t i, database::Row* row) const override { database::ToRow(headers_[i], row); }
  void SetKey(size_t i, uint64_t key) override { headers_.setId(i, key); }

 private:
  HeaderList& headers_;
};

}  // namespace

Error Saving::saveExtractorVexo(Storing& s, database::Tx& tx, Refusals* refusals) {
  int64_t affected = 0;
  HeaderRows rows(&s.orders.ExtractorVexo);
  std::vector<database::RefusedRow> refused;
  Error err =
      tx.InsertSeparating(database::Describe<model::ExtractorVexo>(), &rows, &affected, &refused);
  for (const database::RefusedRow& r : refused) {
    const HeaderList& headers = s.orders.ExtractorVexo;
    noteRefusal(headers.orderOf(r.row), headers.fileNameOf(r.row), r.error, refusals);
  }
  // A refusal that cost the transaction (the server hung up on a packet over its limit): the
  // pass is made again without the refused orders, and a real outage shows there.
  if (!err.ok() && !refused.empty()) return err;
  if (!err.ok()) return reportHeaderInsertFailure(err, variant_.fatalInsert);
  Logln("Rows affected:", affected);
  return {};
}

namespace {

// The run's lines as the line insert sends them (those at the given positions), each linked to
// its header's key: made one row at a time, so the list is never copied whole, and the link
// looked up in the orders' index as the row is made, so a large run holds no list or map of
// links beside its lines.
class LinkedLines final : public database::RowSource {
 public:
  LinkedLines(const Orders& orders, const std::vector<uint32_t>& positions)
      : orders_(orders), positions_(positions) {}
  size_t size() const override { return positions_.size(); }
  void Get(size_t i, database::Row* row) const override {
    const size_t at = positions_[i];
    database::ToRow(orders_.ExtractorDataVexo[at], row);
    const size_t header = orders_.find(orders_.ExtractorDataVexo.orderOf(at)).first;
    (*row)[extractorIdColumn()] = static_cast<int64_t>(orders_.ExtractorVexo.idOf(header));
  }
  // The run's lines keep the order ids as read; the inserted copies and their keys are not kept.
  void SetKey(size_t, uint64_t) override {}
  // So the bulk mode may send them by LOAD DATA.
  bool KeysWanted() const override { return false; }

 private:
  static size_t extractorIdColumn() {
    static const size_t column = [] {
      const database::TableDesc& desc = database::Describe<model::ExtractorDataVexo>();
      for (size_t c = 0; c < desc.columns.size(); ++c) {
        if (desc.columns[c].field == "Extractor_id") return c;
      }
      return size_t{0};
    }();
    return column;
  }
  const Orders& orders_;
  const std::vector<uint32_t>& positions_;  // a run never holds 2^32 lines
};

}  // namespace

Error Saving::assignExtractorDataFK(Storing& s, database::Tx& tx, Refusals* refusals) {
  // Each line links to the header of its own order in this run: the keys the header insert of
  // this same transaction just gave, never an older header that shares the order id.
  std::vector<uint32_t> positions;
  positions.reserve(s.orders.ExtractorDataVexo.size());
  for (size_t i = 0; i < s.orders.ExtractorDataVexo.size(); ++i) {
    const int64_t order = s.orders.ExtractorDataVexo.orderOf(i);
    // An order whose header was refused goes whole; its lines are not tried.
    if (refusals->contains(order)) continue;
    auto [header, found] = s.orders.find(order);
    if (!found || s.orders.ExtractorVexo.idOf(header) == 0) {
      return Error(StrCat("order ", order, " has no stored header in this run"));
    }
    positions.push_back(static_cast<uint32_t>(i));
  }
  if (positions.empty()) return {};  // every order refused already: this pass is done
  LinkedLines linked(s.orders, positions);
  int64_t affected = 0;
  std::vector<database::RefusedRow> refused;
  Error err = tx.InsertSeparating(database::Describe<model::ExtractorDataVexo>(), &linked,
                                  &affected, &refused);
  if (!refused.empty()) {
    // The file of each order, for the reason lines.
    for (const database::RefusedRow& r : refused) {
      const int64_t order = s.orders.ExtractorDataVexo.orderOf(positions[r.row]);
      noteRefusal(order, s.orders.ExtractorVexo.fileNameOf(s.orders.find(order).first), r.error,
                  refusals);
    }
  }
  if (!err.ok() && !refused.empty()) return err;  // as for the headers: the pass is made again
  if (!err.ok()) {
    if (variant_.fatalInsert) {
      LogError(StrCat("Error batch saving ExtractorDataVexo: ", err.message()));
      return kStop;
    }
    Errorln("Error batch saving ExtractorDataVexo: ", err);
    return err;
  }
  Logln("Rows affected:", affected);
  return {};
}

Error Saving::fence(database::Tx& tx) {
  if (lease_ == nullptr) return {};
  const lease::Fence f = lease_->CurrentFence();
  int64_t changed = 0;
  Error err = tx.Exec(f.sql, {f.lifeMicros, f.name, f.holder, f.epoch}, &changed);
  if (!err.ok()) {
    Errorln("Error checking the lease before commit:", err);
    return err;
  }
  if (changed == 0) {
    // Another instance took the lease while this one was paused or cut off: whatever it
    // stored since must not be stored a second time.
    lease_->Lost();
    return lease::kNotActive;
  }
  return {};
}

namespace {

// A COMMIT refused with a deadlock is known to be rolled back, unlike one that got no answer:
// on a Galera cluster this is the certification conflict with a write on another node.
bool rolledBackAtCommit(const Error& err) { return err.message().starts_with("Error 1213 "); }

}  // namespace

Error Saving::saveAttempt(Storing& s, Unanswered* unanswered) {
  // Every pass that finds refused orders drops at least one of them, so this ends; the pass
  // after the refusals stores the rest.
  while (true) {
    Refusals refusals;
    Error err = savePass(s, &refusals, unanswered);
    // A fatal stop of orderloader-basic came from a failure that is not the data's: it ends
    // the program all the same, and the refusals are found again on the next start.
    if (refusals.empty() || err.Is(kStop)) return err;
    rejectRefused(s, refusals);
    if (s.orders.ExtractorVexo.empty()) {
      // Nothing left to store, which is no failure; with no commit to come, the reasons are made
      // durable before the files leave the inbox.
      if (!s.log.Write().ok()) return kRejectionsNotWritten;
      s.log.Keep();
      return {};
    }
    Logln("Saving again without the orders the database refused:", refusals.size());
  }
}

void Saving::rejectRefused(Storing& s, const Refusals& refusals) {
  // In list order, as validation writes its entries; one entry per order, every refusal of it.
  std::string entries;
  const HeaderList& headers = s.orders.ExtractorVexo;
  for (size_t h = 0; h < headers.size(); ++h) {
    auto it = refusals.find(headers.orderOf(h));
    if (it == refusals.end()) continue;
    StrAppend(&entries, "Error when processing transaction VEXO : ", headers.orderOf(h),
              "\nFile name : ", EscapeControls(headers.fileNameOf(h)), "\nReason    :");
    for (const std::string& error : it->second) {
      StrAppend(&entries, " refused by the database: ", EscapeControls(error), "\n           ");
    }
    entries.push_back('\n');
    ++s.stats.ordersRejected;
  }
  s.log.Add(std::move(entries));
  s.orders.dropOrders([&](int64_t order) { return refusals.contains(order); });
  // The accepted orders of each date stay numbered without gaps.
  assignNotes(s);
}

Error Saving::savePass(Storing& s, Refusals* refusals, Unanswered* unanswered) {
  std::unique_ptr<database::Tx> tx;
  if (!mayWork()) return lease::kNotActive;
  Error err = db_->Begin(&tx);
  if (!err.ok()) {
    // No transaction (the database unreachable, say) means the headers could not be inserted:
    // it is reported as the header insert's failure, not passed over in silence.
    err = reportHeaderInsertFailure(err, variant_.fatalInsert);
  }
  if (err.ok()) err = saveExtractorVexo(s, *tx, refusals);
  if (err.ok()) err = assignExtractorDataFK(s, *tx, refusals);
  // What was stored around refused orders carries note numbers with gaps: the pass is taken
  // back (below, whatever else happened), and the caller saves the rest again, renumbered.
  const bool refused = !refusals->empty();
  // The reasons of the run's rejected orders are durable before its orders are: after the commit
  // the files leave the inbox, and nothing would tell of those orders any more.
  if (err.ok() && !refused && !s.log.Write().ok()) err = kRejectionsNotWritten;
  // The lease check is the last statement before the COMMIT.
  if (err.ok() && !refused) err = fence(*tx);
  if (err.ok() && !refused) {
    err = tx->Commit();
    if (err.ok()) s.log.Keep();
    if (!err.ok()) {
      Errorln("Error committing the saved orders:", err);
      // The server may have made the transaction durable and lost only its answer (stopped or
      // cut off right then): inserting again would store every order twice. A refusal is no
      // such doubt: the next attempt inserts again.
      if (!rolledBackAtCommit(err)) *unanswered = Unanswered::Of(s.orders.ExtractorVexo);
    }
  }
  if (!err.ok() || refused) {
    if (tx) IgnoreError(tx->Rollback());  // the attempt's error is what counts
    // Keys of a rolled-back insert point at rows that do not exist: the next attempt starts
    // from scratch.
    for (size_t h = 0; h < s.orders.ExtractorVexo.size(); ++h) s.orders.ExtractorVexo.setId(h, 0);
  }
  return err;
}

Error Saving::commitWasStored(const Unanswered& unanswered, bool* stored) {
  // One transaction: all of its headers are there, or none. So the first and the last header
  // tell, and the check stays one small statement however large the run (a list of every id
  // would pass the server's placeholder limit on a large run and never get an answer).
  const std::vector<model::ExtractorVexo>& probes = unanswered.probes;
  std::vector<database::Value> ids;
  for (const model::ExtractorVexo& h : probes) ids.emplace_back(h.Id);
  database::Query q;
  q.select = {"id", "order_vexo_id", "nomor_nota"};
  q.where = "id IN ?";
  q.args = {database::Arg(std::move(ids))};
  std::vector<model::ExtractorVexo> found;
  if (Error err = database::Find(*db_, &found, q); !err.ok()) {
    Errorln("Error checking the unanswered commit:", err);
    return err;
  }
  // A key alone could have been handed out again after a crash, so the order and its note must
  // match too.
  size_t matching = 0;
  for (const model::ExtractorVexo& h : probes) {
    for (const model::ExtractorVexo& row : found) {
      if (row.Id == h.Id && row.Order_vexo_id == h.Order_vexo_id &&
          row.Nomor_nota == h.Nomor_nota) {
        ++matching;
        break;
      }
    }
  }
  if (matching != 0 && matching != probes.size()) {
    Error unclear(
        StrCat("unanswered commit: ", matching, " of ", probes.size(), " probed headers found"));
    Errorln("Error checking the unanswered commit:", unclear);
    return unclear;
  }
  *stored = matching != 0;
  if (*stored) Logln("Orders of the unanswered commit are stored:", unanswered.size());
  return {};
}

Error Saving::saveAttempts(Storing& s) {
  Error last;
  Unanswered unanswered;  // of a COMMIT that got no answer
  for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
    Logln("Attempt to save data no: ", attempt);
    // Before anything is inserted again, find out what became of an unanswered COMMIT; while
    // that cannot be told, nothing is inserted.
    if (!mayWork()) return lease::kNotActive;
    if (!unanswered.empty()) {
      bool stored = false;
      last = commitWasStored(unanswered, &stored);
      if (last.ok() && stored) {
        s.log.Keep();
        return {};
      }
      if (last.ok()) unanswered.clear();
    }
    if (unanswered.empty()) last = saveAttempt(s, &unanswered);
    if (last.ok()) return {};
    ++s.stats.saveAttemptsFailed;
    // The program ends at once, or another instance works the inbox now: no wait, no further
    // attempt. Neither while the rejection log cannot be written: the run stores nothing and its
    // files wait in the inbox.
    if (last.Is(kStop) || last.Is(lease::kNotActive) || last.Is(kRejectionsNotWritten)) {
      return last;
    }
    clock_.Sleep(kRetryWait);
  }
  return last;
}

Error Saving::Store(Orders* orders, RejectionLog* log, RunStats* stats) {
  Storing s{*orders, *log, *stats, {}};
  if (s.orders.ExtractorVexo.empty()) {
    if (variant_.logNothingToInsert) Logln("Nothing to be inserted, blyat!");
    // No commit to come: the reasons are made durable before the files leave the inbox.
    if (!s.log.Write().ok()) return kRejectionsNotWritten;
    s.log.Keep();
    return {};
  }
  if (!mayWork()) return lease::kNotActive;
  if (Error err = numberNotes(s); !err.ok()) return err;
  Error err = saveAttempts(s);
  if (err.ok()) s.stats.ordersStored = static_cast<int64_t>(s.orders.ExtractorVexo.size());
  return err;
}

}  // namespace orderloader::ingest
