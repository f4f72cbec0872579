#pragma once
// The engine object: one ingestion run from inbox listing to stored orders, and the lists it
// works on. Used only by the job body that holds the job guard, so it takes no lock.
// orderloader and orderloader-basic share it; their differences are a Variant chosen when the
// engine is made.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "database/db.h"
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

// A file modified this close to the listing, or changing while it is read, is taken to be still
// arriving (copied or uploaded): it stays in the inbox, untouched, for a later run.
inline constexpr absl::Duration kSettleTime = absl::Seconds(2);
inline constexpr Sentinel kStillBeingWritten{"file still being written"};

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
  std::vector<model::ExtractorDataVexo> ExtractorDataVexo;
  std::vector<DirEntry> files;
  // The counts of the current or last run; a run starts them at zero.
  RunStats stats;

  // Reads one inbox entry into the run's lists. Returns kStillBeingWritten, with the lists as
  // they were, for a file still arriving (see kSettleTime).
  Error readTheCSV(const DirEntry& path);
  // Position of the header with this order id, and whether there is one.
  std::pair<size_t, bool> cekExist(int64_t orderVexoId) const;
  // Drops every order that fails a check, then calls store (the run numbers and saves the
  // accepted orders there), then writes the rejection log. The log is written only when store
  // succeeds: a run that stores nothing leaves its files in the inbox to be checked again, and
  // the same rejections must not be logged (and mailed) once per failed run. No store stands
  // for one that succeeds. Returns store's error, else the rejection log's.
  // *refusal is set when the orders cannot be checked at all (reference data never read, or
  // the processed-order refresh failed): then nothing is dropped, store is not called and the
  // run must not go on.
  Error validate(Error* refusal, const std::function<Error()>& store = {});
  // Empties the three run lists.
  void flushall();

 private:
  // Validation (validate.cc). Returns the rejection entries of the orders it drops.
  std::string checkOrders(Error* refusal);
  // Writes the entries to this second's rejection log.
  Error writeRejectionLog(std::string_view messages);

  // Saving (saving.cc): numbering, the attempts, the unanswered commit.
  // Numbers and stores the accepted orders; success also when none is left.
  Error storeAccepted();
  Error numberNotes();
  // The stored note with the highest counter under a "VEXO/<date>/" prefix.
  Error getLatestNomorNota(std::string_view nomorNota, std::string* latest);
  // Up to kSaveAttempts attempts, kRetryWait apart; kStop ends them at once.
  Error saveAttempts();
  // On a COMMIT that got no answer, *unanswered receives the headers it carried.
  Error saveAttempt(std::vector<model::ExtractorVexo>* unanswered);
  // The two inserts of one attempt, in the attempt's transaction.
  Error saveExtractorVexo(database::Tx& tx);
  Error assignExtractorDataFK(database::Tx& tx);
  // Whether the server made an unanswered COMMIT durable after all.
  Error commitWasStored(const std::vector<model::ExtractorVexo>& unanswered, bool* stored);

  // Archiving (archiving.cc). Each returns kStop at a failed move where the program ends there.
  Error archive(const std::vector<std::string>& picked);
  // archive, with the list of kMovingListName kept while the moves go on.
  Error archiveListed(const std::vector<std::string>& picked);
  // Moves what a run stopped between two moves left in the inbox, before anything is read.
  Error finishInterruptedMoves();

  std::vector<std::string> pickFiles(std::string_view pattern, Error* err) const;

  const config::Config& Config;
  DataIngest dataIngest;
  database::Db* Db;
  Clock& clock_;
  FileSystem& fs_;
  Variant variant_;
  // Order id -> position in ExtractorVexo, so each row finds its order in constant time.
  absl::flat_hash_map<int64_t, size_t> headerIndex_;
  // When the run listed the inbox; InfinitePast outside a run.
  absl::Time listedAt_ = absl::InfinitePast();
};

}  // namespace orderloader::ingest
