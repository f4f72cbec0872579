#pragma once
// The engine object: one ingestion run from inbox listing to stored orders, and the lists it
// works on. Used only by the job body that holds the job guard, so it takes no lock.
// orderloader and orderloader-basic share it; their differences are a Variant chosen when the
// engine is made.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "database/db.h"
#include "engine/ingest/archiving.h"
#include "engine/ingest/line_list.h"
#include "engine/lease/lease.h"
#include "model/config/config.h"
#include "model/extractor_data_vexo.h"
#include "model/extractor_vexo.h"
#include "model/extractor_vexoCache.h"
#include "model/motorist.h"
#include "model/product.h"
#include "model/store.h"

namespace orderloader::ingest {

// The reference-data cache as the engine sees it: references to the process's lists, never
// copies, so what validation appends to Orders stays for later runs.
struct DataIngest {
  std::vector<model::Motorist>* Motorist = nullptr;
  std::vector<model::Store>* Store = nullptr;
  std::vector<model::Product>* Product = nullptr;
  std::vector<model::ExtractorVexoCache>* Orders = nullptr;
  // Time of the last complete refresh; the zero time while none has completed.
  const absl::Time* latestRefesh = nullptr;
};

// Where the two programs' engines differ.
struct Variant {
  bool checkCourier = false;  // courier code must be registered
  std::string_view productContinuation = "\n           ";
  std::string_view rejectLogSuffix = ".log";  // RejectedData_<stamp><suffix>
  bool readAllOrderColumns = false;           // processed-order refresh selects "*"
  bool writeFailureOwnLine = false;           // "...: <error>\n" instead of "...:<error>"
  bool fatalListing = false;                  // a failed inbox listing stops the program (kStop)
  bool fatalMove = false;                     // a failed archive move stops the program
  bool fatalInsert = false;                   // a failed insert stops the program
  bool logNothingToInsert = true;             // "Nothing to be inserted, blyat!"

  static Variant Service() { return {}; }
  static Variant Basic();
};

inline constexpr int kSaveAttempts = 4;
inline constexpr absl::Duration kRetryWait = absl::Seconds(5);

// A file modified this close to when it is read, or changing while it is read, is taken to be
// still arriving (copied or uploaded). Then the run reads none of its files: an order spread over
// it and a settled one must be stored whole, by a later run that takes them together.
inline constexpr absl::Duration kSettleTime = absl::Seconds(2);
inline constexpr Sentinel kStillBeingWritten{"file still being written"};

// The run's rejection entries could not be written (the failure is logged where it happened):
// the run stores nothing and its files stay in the inbox.
inline constexpr Sentinel kRejectionsNotWritten{"the rejection log could not be written"};

// "This program stops here": orderloader-basic's fatal failures (a listing, a move or an insert
// that fails). The engine has logged the fatal line and left everything as it stood at that
// point; the program ends the process. The engine itself never does.
inline constexpr Sentinel kStop{"the program stops here"};

// What one run did, for the program's status line and metrics.
struct RunStats {
  int64_t files = 0;  // moved to the archive
  int64_t ordersStored = 0;
  int64_t ordersRejected = 0;
  int64_t saveAttemptsFailed = 0;
  int64_t filesRefused = 0;  // could not be read, so left in the inbox
};

// A large file logs how far its reading has got at most this often.
inline constexpr absl::Duration kProgressInterval = absl::Seconds(10);

class Vexo {
 public:
  // cfg, clock, fs and db must outlive this Vexo; the DataIngest lists too.
  Vexo(const config::Config& cfg, DataIngest cache, database::Db* db, Clock& clock, FileSystem& fs,
       Variant variant = Variant::Service());
  Vexo(const Vexo&) = delete;  // holds references into the process's cache
  Vexo& operator=(const Vexo&) = delete;

  // One ingestion run. Files leave the inbox only once their orders are stored (or nothing of
  // them was to be stored); a run that stores nothing returns why. kStop where the program
  // must end (Variant's fatal stops).
  Error IngestVexoOrder();

  // The run's lists: headers in order of first appearance, one line per row read.
  std::vector<model::ExtractorVexo> ExtractorVexo;
  LineList ExtractorDataVexo;
  std::vector<DirEntry> files;
  // The counts of the current or last run; a run starts them at zero.
  RunStats stats;

  // Reads one inbox entry into the run's lists and keeps what file it read (FileInfo), to be
  // compared before the file is archived. Returns kStillBeingWritten, with the lists as they
  // were, for a file still arriving (see kSettleTime).
  Error readTheCSV(const DirEntry& path);
  // Position of the header with this order id, and whether there is one.
  std::pair<size_t, bool> cekExist(int64_t orderVexoId) const;
  // Drops every order that fails a check and keeps their entries in rejections, then calls
  // store (the run numbers and saves the accepted orders there, writing the rejection log
  // before its commit). No store stands for a run with nothing to commit: the log is written
  // at once. Returns store's error, else the rejection log's.
  // *refusal is set when the orders cannot be checked at all (reference data never read, or
  // the processed-order refresh failed): then nothing is dropped, store is not called and the
  // run must not go on.
  Error validate(Error* refusal, const std::function<Error()>& store = {});
  // Empties the three run lists.
  void flushall();

  // The run's rejection entries, each followed by a line feed: validation's, and any the save
  // adds. Written to the rejection log, and made durable, before the run's commit.
  std::string rejections;
  // With several instances on one inbox: the lease this one works under. Each file and database
  // step of a run starts only while lease->MayWork(), and each save transaction ends with the
  // lease's check (the fence) before its COMMIT; a step that may not start makes the run return
  // lease::kNotActive. Null, the default, for a single instance. lease must outlive this Vexo.
  void UseLease(lease::Lease* lease) { lease_ = lease; }

 private:
  // Validation (validate.cc). Returns the rejection entries of the orders it drops.
  std::string checkOrders(Error* refusal);
  // Writes what of `rejections` is not yet in this run's rejection log, and makes it durable.
  // On failure nothing of this call is left in the log, which the caller must not commit past.
  Error writeRejections();
  // The run stores nothing after all: what writeRejections wrote is taken back, so the run
  // that later stores these files logs (and mails) each rejection once.
  void undoRejections();
  // The run's commit is made: the log keeps what was written.
  void keepRejections();

  // Saving (saving.cc): numbering, the attempts, the unanswered commit.
  // Numbers and stores the accepted orders; success also when none is left.
  Error storeAccepted();
  Error numberNotes();
  // The stored note with the highest counter under a "VEXO/<date>/" prefix.
  Error getLatestNomorNota(std::string_view nomorNota, std::string* latest);
  // Up to kSaveAttempts attempts, kRetryWait apart; kStop ends them at once.
  Error saveAttempts();
  // On a COMMIT that got no answer, *unanswered receives the headers it carried. Orders the
  // database refuses for their data are rejected (their entries join `rejections`) and the rest
  // saved.
  Error saveAttempt(std::vector<model::ExtractorVexo>* unanswered);
  // Order id -> the database's messages for its refused header or lines, in the order found.
  using Refusals = absl::flat_hash_map<int64_t, std::vector<std::string>>;
  // One transaction of an attempt: both inserts, then COMMIT, unless an order was refused; then
  // it is rolled back and *refusals says which, also when the pass failed for another reason.
  Error savePass(Refusals* refusals, std::vector<model::ExtractorVexo>* unanswered);
  // The two inserts of one pass, in its transaction; orders refused go to *refusals, and the
  // lines of an order whose header was refused are not sent.
  Error saveExtractorVexo(database::Tx& tx, Refusals* refusals);
  Error assignExtractorDataFK(database::Tx& tx, Refusals* refusals);
  void noteRefusal(int64_t orderVexoId, std::string_view fileName, std::string_view error,
                   Refusals* refusals);
  // Writes the rejection entries of the refused orders, drops them from the lists and numbers
  // the notes of the rest again.
  void rejectRefused(const Refusals& refusals);
  // Removes the orders for which gone(order id) holds, header and lines, from the run's lists.
  void dropOrders(absl::FunctionRef<bool(int64_t orderVexoId)> gone);
  // Sets every header's Nomor_nota from firstNotes_, in list order.
  void assignNotes();
  // The lease check, the last statement of a save transaction: kNotActive, after telling the
  // lease, when another instance holds it. Success at once without a lease.
  Error fence(database::Tx& tx);
  // Whether a new step may start: always without a lease.
  bool mayWork() { return lease_ == nullptr || lease_->MayWork(); }
  // Whether the server made an unanswered COMMIT durable after all.
  Error commitWasStored(const std::vector<model::ExtractorVexo>& unanswered, bool* stored);

  // Archiving (archiving.cc).
  // Moves the stored run's files with the moving list kept while they go, and kept after them
  // for every file whose move failed. kStop at a failed move where the program ends there.
  Error archiveListed(const std::vector<std::string>& picked);
  // Before anything is read: moves what the moving list holds (a stopped run's files, or files
  // whose move failed); those still not moved are held out of this run, never read again.
  Error finishInterruptedMoves();
  // Moves each file that is still the one read; those whose move failed go to *failed.
  Error moveFiles(const std::vector<MovingEntry>& entries, bool fatal,
                  std::vector<MovingEntry>* failed);
  // Writes the moving list whole and durably, in place of the one there.
  Error writeMovingList(const std::vector<MovingEntry>& entries);
  // After the moves: the list goes when nothing is left, or is rewritten to what is left.
  void settleMovingList(const std::vector<MovingEntry>& left, bool rewrite);

  std::vector<std::string> pickFiles(std::string_view pattern, Error* err) const;
  // Whether any picked file is still being written now; logs the first one found.
  bool anyStillBeingWritten(const std::vector<std::string>& picked);

  // What the reader found wrong with an order that only its rejection can report: texts that are
  // not UTF-8 (the column names, in the order found, each once) and a Total_order that left the
  // signed 64-bit range. The sum wraps as it is added; wraps counts the wraps upwards less those
  // downwards, so an order whose later rows bring the sum back into range is not rejected.
  struct ReadFaults {
    std::vector<std::string_view> notUtf8;
    int64_t wraps = 0;
  };
  absl::flat_hash_map<int64_t, ReadFaults> readFaults_;  // by order id; only orders with a fault

  const config::Config& Config;
  DataIngest dataIngest;
  database::Db* Db;
  Clock& clock_;
  FileSystem& fs_;
  Variant variant_;
  // Order id -> position in ExtractorVexo, so each row finds its order in constant time.
  absl::flat_hash_map<int64_t, size_t> headerIndex_;
  // Each file the run read, as it was when read: a file found changed at archiving time is a new
  // delivery, left in the inbox.
  absl::flat_hash_map<std::string, FileInfo> readAs_;
  // Files of stored orders whose move failed (the moving list's), held out of every run.
  std::vector<std::pair<std::string, FileInfo>> unmoved_;
  absl::flat_hash_set<std::string> held_;
  bool movedAny_ = false;  // a rename into the archive since the last settleMovingList
  // This run's rejection log while written but not yet committed past (validate.cc).
  std::unique_ptr<WritableFile> rejectionLog_;
  std::string rejectionLogPath_;
  size_t rejectionsWritten_ = 0;  // bytes of `rejections` in the log
  // Date key -> the first note number of this run for the date, from the stored notes.
  absl::flat_hash_map<std::string, int64_t> firstNotes_;
  lease::Lease* lease_ = nullptr;
};

}  // namespace orderloader::ingest
