#pragma once
// The engine object: one ingestion run from inbox listing to stored orders, and the lists it
// works on. Used only by the job body that holds the job guard, so it takes no lock.
// orderloader and orderloader-basic share it; their differences are a Variant chosen when the
// engine is made.

#include <cstdint>
#include <source_location>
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
  bool fatalListing = false;                  // a failed inbox listing ends the process
  bool fatalMove = false;                     // a failed archive move ends the process
  bool fatalInsert = false;                   // a failed insert ends the process
  bool logNothingToInsert = true;             // "Nothing to be inserted, blyat!"

  static Variant Service() { return {}; }
  static Variant Basic();
};

inline constexpr int kSaveAttempts = 4;
inline constexpr absl::Duration kRetryWait = absl::Seconds(5);
// In the archive directory while a run moves its files there: the names, sizes and modification
// times of the files still to move.
inline constexpr std::string_view kMovingListName = ".orderloader-moving";

// A file modified this close to the listing, or changing while it is read, is taken to be still
// arriving (copied or uploaded): it stays in the inbox, untouched, for a later run.
inline constexpr absl::Duration kSettleTime = absl::Seconds(2);
inline constexpr Sentinel kStillBeingWritten{"file still being written"};

class Vexo {
 public:
  // cfg, clock, fs and db must outlive this Vexo; the DataIngest lists too.
  Vexo(const config::Config& cfg, DataIngest cache, database::Db* db, Clock& clock, FileSystem& fs,
       Variant variant = Variant::Service());
  Vexo(const Vexo&) = delete;  // holds references into the process's cache
  Vexo& operator=(const Vexo&) = delete;

  // One ingestion run. Files leave the inbox only once their orders are stored (or nothing of
  // them was to be stored); a run that stores nothing returns why.
  Error IngestVexoOrder();

  // The run's lists: headers in order of first appearance, one line per row read.
  std::vector<model::ExtractorVexo> ExtractorVexo;
  std::vector<model::ExtractorDataVexo> ExtractorDataVexo;
  std::vector<DirEntry> files;

  const config::Config& Config;
  DataIngest dataIngest;
  database::Db* Db;

  // Reads one inbox entry into the run's lists. Returns kStillBeingWritten, with the lists as
  // they were, for a file still arriving (see kSettleTime).
  Error readTheCSV(const DirEntry& path);
  // Position of the header with this order id, and whether there is one.
  std::pair<size_t, bool> cekExist(int64_t orderVexoId) const;
  // Drops every order that fails a check and writes the rejection log: checkOrders, then
  // writeRejectionLog. *refusal is set when the orders cannot be checked at all (reference data
  // never read, or the processed-order refresh failed): then nothing is dropped and the run must
  // not go on.
  Error validate(Error* refusal);
  // The checks of validate; the entries of the orders it drops wait for writeRejectionLog.
  void checkOrders(Error* refusal);
  // Writes the waiting rejection entries, if any, to this second's rejection log.
  Error writeRejectionLog();
  // The stored note with the highest counter under a "VEXO/<date>/" prefix.
  Error getLatestNomorNota(std::string_view nomorNota, std::string* latest);
  // One save attempt: headers and lines in the caller's transaction.
  Error saveExtractorVexo(database::Tx& tx);
  Error assignExtractorDataFK(database::Tx& tx);
  void flushall();

 private:
  Error numberNotes();
  // On a COMMIT that got no answer, *unanswered receives the headers it carried.
  Error saveAttempt(std::vector<model::ExtractorVexo>* unanswered);
  // Whether the server made an unanswered COMMIT durable after all.
  Error commitWasStored(const std::vector<model::ExtractorVexo>& unanswered, bool* stored);
  Error archive(const std::vector<std::string>& picked);
  // archive, with the list of kMovingListName kept while the moves go on.
  Error archiveListed(const std::vector<std::string>& picked);
  // Moves what a run stopped between two moves left in the inbox, before anything is read.
  void finishInterruptedMoves();
  std::vector<std::string> pickFiles(std::string_view pattern, Error* err) const;

  Clock& clock_;
  FileSystem& fs_;
  Variant variant_;
  // Order id -> position in ExtractorVexo, so each row finds its order in constant time.
  absl::flat_hash_map<int64_t, size_t> headerIndex_;
  // Rejection entries of checkOrders not yet written.
  std::string rejections_;
  // When the run listed the inbox; InfinitePast outside a run.
  absl::Time listedAt_ = absl::InfinitePast();
};

// "VEXO/" + <yyyymmdd> + "/" + counter.
std::string NoteNumber(std::string_view dateKey, int64_t counter);
// <yyyymmdd> of a delivery date (UTC, as read); the zero time gives 00010101.
std::string DateKey(absl::Time deliveryDate);
// "<stamp>_<name>", or "<stamp>_<n>_<name>" for the n-th clash.
std::string ArchiveName(std::string_view stamp, std::string_view name, int clash);

}  // namespace orderloader::ingest
