#pragma once
// The ingestion run: one delivery from inbox listing to stored orders and archived files, told
// as the steps of its parts (the order file, validation, the rejection log, saving, archiving)
// over one value, the run's orders. Used only by the job body that holds the job guard, so it
// takes no lock. orderloader and orderloader-basic share it; their differences are a Variant
// chosen when the engine is made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "database/db.h"
#include "engine/ingest/archiving.h"
#include "engine/ingest/data_ingest.h"
#include "engine/ingest/handed_back.h"
#include "engine/ingest/header_list.h"
#include "engine/ingest/held_back.h"
#include "engine/ingest/line_list.h"
#include "engine/ingest/order_file.h"
#include "engine/ingest/orders.h"
#include "engine/ingest/rejection_log.h"
#include "engine/ingest/run_stats.h"
#include "engine/ingest/saving.h"
#include "engine/ingest/variant.h"
#include "engine/lease/lease.h"
#include "model/config/config.h"
#include "model/extractor_vexo.h"

namespace orderloader::ingest {

class Vexo {
 private:
  Orders orders_;  // first: the run's lists below name its fields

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

  // The run's lists: headers in order of first appearance, one line per row read (the fields of
  // the run's orders), and the inbox listing.
  HeaderList& ExtractorVexo = orders_.ExtractorVexo;
  LineList& ExtractorDataVexo = orders_.ExtractorDataVexo;
  std::vector<DirEntry> files;
  // The counts of the current or last run; a run starts them at zero.
  RunStats stats;

  // Reads one inbox entry into the run's orders (ReadOrderFile), as options say.
  Error readTheCSV(const DirEntry& path);
  void ReadFilesWith(const FileReadingOptions& options) { reading_ = options; }
  // Position of the header with this order id, and whether there is one.
  std::pair<size_t, bool> cekExist(int64_t orderVexoId) const { return orders_.find(orderVexoId); }
  // Validation for a run with nothing to commit: drops every order that fails a check and writes
  // their entries to the rejection log at once. Returns the rejection log's error. *refusal is
  // set when the orders cannot be checked at all; then nothing is dropped or written.
  Error validate(Error* refusal);
  // Empties the three run lists.
  void flushall();

  // With several instances on one inbox: the lease this one works under. Each file and database
  // step of a run starts only while lease->MayWork(), and each save transaction ends with the
  // lease's check (the fence) before its COMMIT; a step that may not start makes the run return
  // lease::kNotActive. Null, the default, for a single instance. lease must outlive this Vexo.
  void UseLease(lease::Lease* lease);

 private:
  // Validation of the run's orders; the entries of those dropped join the rejection log, and
  // the rows of those that registering a code cures are handed back. Returns the refusal.
  Error checkOrders();
  // Writes the rows of the orders in `curable` to deliver again, named in the rejection log.
  void handBack(const absl::flat_hash_set<int64_t>& curable);
  // Lists the inbox into `files`; kStop where a failed listing ends the program.
  Error listInbox();
  std::vector<std::string> pickFiles(std::string_view pattern, Error* err) const;
  // Drops from *picked the files refused before and unchanged since: their refusal was reported.
  void dropRefused(std::vector<std::string>* picked);
  // Whether the run must wait because a picked file is still being written now; logs the first
  // one found. A file that has been changing for longer than the limit is dropped from *picked
  // instead, so that one busy sender cannot keep every other file out of every run.
  bool mustWait(std::vector<std::string>* picked);
  // Whether the run goes on without `name`, still being written at `now`: once it has been so
  // for the limit. Logged once.
  bool leaveOut(const std::string& name, absl::Time now);
  // Reads each picked file into the run's orders. A file that cannot be read is refused: it stays
  // in the inbox, its refusal joins the rejection log, and the other files go on. False when the
  // run must wait for a file still being written; *picked then keeps only the files read.
  bool readPicked(std::vector<std::string>* picked, Error* err);
  void refuseFile(const std::string& name, const FileInfo& info, const std::string& why);
  // The run's commit (or, with nothing to store, the rejection log) is made: the files refused
  // in it are remembered, so that each refusal is reported once.
  void keepRefusals();
  // Whether a new step may start: always without a lease.
  bool mayWork() { return lease_ == nullptr || lease_->MayWork(); }

  const config::Config& Config;
  DataIngest dataIngest;
  database::Db* Db;
  Clock& clock_;
  FileSystem& fs_;
  Variant variant_;
  RejectionLog log_;
  Saving saving_;
  Archiving archiving_;
  HeldBack held_;
  HandedBack handedBack_;
  std::vector<std::string> read_;  // the files read whole this run, in reading order
  // The files this run refused, as they were when read, to be remembered once reported.
  std::vector<std::pair<std::string, FileInfo>> refusedNow_;
  lease::Lease* lease_ = nullptr;
  FileReadingOptions reading_;
};

}  // namespace orderloader::ingest
