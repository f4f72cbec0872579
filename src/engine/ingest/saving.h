#pragma once
// Saving: the accepted orders numbered and stored in one transaction, in up to kSaveAttempts
// attempts; orders the database refuses for their data are rejected and the rest stored; a
// COMMIT that got no answer is looked up before anything is inserted again. Holds the database,
// the clock and, with several instances, the lease whose check ends every save transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "base/error.h"
#include "database/db.h"
#include "engine/ingest/header_list.h"
#include "engine/ingest/orders.h"
#include "engine/ingest/rejection_log.h"
#include "engine/ingest/run_stats.h"
#include "engine/ingest/variant.h"
#include "engine/lease/lease.h"
#include "model/extractor_vexo.h"

namespace orderloader::ingest {

inline constexpr int kSaveAttempts = 4;
inline constexpr absl::Duration kRetryWait = absl::Seconds(5);

class Saving {
 public:
  // db and clock must outlive this Saving.
  Saving(database::Db* db, Clock& clock, const Variant& variant)
      : db_(db), clock_(clock), variant_(variant) {}

  // The lease this instance works under, or null (the default) for a single instance. Each
  // save step starts only while lease->MayWork(), and each save transaction ends with the
  // lease's check (the fence) before its COMMIT. lease must outlive this Saving.
  void UseLease(lease::Lease* lease) { lease_ = lease; }

  // Numbers and stores the accepted orders of *orders. The entries of *log are written, and
  // made durable, before the commit, and kept after it; orders the database refuses leave
  // *orders, their entries join *log. Success also when no order is left, once the log is
  // written. kStop where the program ends at a failed insert, lease::kNotActive where the lease
  // forbids a step, kRejectionsNotWritten when the log cannot be written.
  Error Store(Orders* orders, RejectionLog* log, RunStats* stats);

  // The stored note with the highest counter under a "VEXO/<date>/" prefix.
  Error getLatestNomorNota(std::string_view nomorNota, std::string* latest);

 private:
  // Order id -> the database's messages for its refused header or lines, in the order found.
  using Refusals = absl::flat_hash_map<int64_t, std::vector<std::string>>;
  // The headers of a COMMIT that got no answer, as far as telling whether it was stored needs
  // them: the first and the last, and how many it carried.
  struct Unanswered {
    std::vector<model::ExtractorVexo> probes;
    size_t count = 0;
    static Unanswered Of(const HeaderList& headers) {
      Unanswered u{{headers[0]}, headers.size()};
      if (headers.size() > 1) u.probes.push_back(headers[headers.size() - 1]);
      return u;
    }
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    void clear() { *this = Unanswered(); }
  };
  // What one Store works on.
  struct Storing {
    Orders& orders;
    RejectionLog& log;
    RunStats& stats;
    // Date key -> the first note number of this run for the date, from the stored notes.
    absl::flat_hash_map<std::string, int64_t> firstNotes;
  };

  Error numberNotes(Storing& s);
  // Sets every header's Nomor_nota from s.firstNotes, in list order.
  void assignNotes(Storing& s);
  // Up to kSaveAttempts attempts, kRetryWait apart; kStop ends them at once.
  Error saveAttempts(Storing& s);
  // On a COMMIT that got no answer, *unanswered receives the headers it carried. Orders the
  // database refuses for their data are rejected and the rest saved.
  Error saveAttempt(Storing& s, Unanswered* unanswered);
  // One transaction of an attempt: both inserts, then COMMIT, unless an order was refused; then
  // it is rolled back and *refusals says which, also when the pass failed for another reason.
  Error savePass(Storing& s, Refusals* refusals, Unanswered* unanswered);
  // The two inserts of one pass, in its transaction; orders refused go to *refusals, and the
  // lines of an order whose header was refused are not sent.
  Error saveExtractorVexo(Storing& s, database::Tx& tx, Refusals* refusals);
  Error assignExtractorDataFK(Storing& s, database::Tx& tx, Refusals* refusals);
  // Writes the rejection entries of the refused orders, drops them from the orders and numbers
  // the notes of the rest again.
  void rejectRefused(Storing& s, const Refusals& refusals);
  // The lease check, the last statement of a save transaction: kNotActive, after telling the
  // lease, when another instance holds it. Success at once without a lease.
  Error fence(database::Tx& tx);
  // Whether a new step may start: always without a lease.
  bool mayWork() { return lease_ == nullptr || lease_->MayWork(); }
  // Whether the server made an unanswered COMMIT durable after all.
  Error commitWasStored(const Unanswered& unanswered, bool* stored);

  database::Db* db_;
  Clock& clock_;
  Variant variant_;
  lease::Lease* lease_ = nullptr;
};

}  // namespace orderloader::ingest
