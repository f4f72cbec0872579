// The run: listing and picking the inbox's order files, reading them, then validation, saving
// and archiving in the order that keeps a file in the inbox until its orders are stored.

#include "engine/ingest/vexo.h"

#include "base/log.h"
#include "base/strings.h"
#include "re2/re2.h"

namespace orderloader::ingest {

Variant Variant::Basic() {
  Variant v;
  v.checkCourier = true;
  v.productContinuation = "\n\t\t   ";
  v.rejectLogSuffix = "_.log";
  v.readAllOrderColumns = true;
  v.writeFailureOwnLine = true;
  v.fatalListing = true;
  v.fatalMove = true;
  v.fatalInsert = true;
  v.logNothingToInsert = false;
  return v;
}

Vexo::Vexo(const config::Config& cfg, DataIngest cache, database::Db* db, Clock& clock,
           FileSystem& fs, Variant variant)
    : Config(cfg), dataIngest(cache), Db(db), clock_(clock), fs_(fs), variant_(variant) {}

std::pair<size_t, bool> Vexo::cekExist(int64_t orderVexoId) const {
  auto it = headerIndex_.find(orderVexoId);
  if (it == headerIndex_.end()) return {0, false};
  return {it->second, true};
}

void Vexo::flushall() {
  ExtractorVexo.clear();
  ExtractorVexo.shrink_to_fit();
  ExtractorDataVexo.clear();
  ExtractorDataVexo.shrink_to_fit();
  files.clear();
  headerIndex_.clear();
  readFaults_.clear();
  readAs_.clear();
  firstNotes_.clear();
}

void Vexo::dropOrders(absl::FunctionRef<bool(int64_t orderVexoId)> gone) {
  // One pass over each list, whatever the number of orders dropped; the rest keep their order.
  std::erase_if(ExtractorVexo,
                [&](const model::ExtractorVexo& h) { return gone(h.Order_vexo_id); });
  ExtractorDataVexo.eraseOrders(gone);
  headerIndex_.clear();
  for (size_t i = 0; i < ExtractorVexo.size(); ++i) {
    headerIndex_.emplace(ExtractorVexo[i].Order_vexo_id, i);
  }
}

std::vector<std::string> Vexo::pickFiles(std::string_view pattern, Error* err) const {
  std::vector<std::string> picked;
  RE2::Options options;
  options.set_log_errors(false);  // its parse errors would land in our log unasked
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) {
    *err = Error(StrCat("error parsing regexp ", Quote(pattern), ": ", re.error()));
    return picked;
  }
  for (const DirEntry& e : files) {
    if (e.type != EntryType::kRegular) continue;  // the entry's own type: links are not followed
    // The service's own files (the lock, the moving list) and hidden ones are never orders,
    // whatever the pattern; nor are files of stored orders that wait for their move.
    if (e.name.starts_with('.') || held_.contains(e.name)) continue;
    if (RE2::PartialMatch(re2::StringPiece(e.name.data(), e.name.size()), re)) {
      picked.push_back(e.name);
    }
  }
  return picked;
}

bool Vexo::anyStillBeingWritten(const std::vector<std::string>& picked) {
  const absl::Time now = clock_.Now();
  for (const std::string& name : picked) {
    FileInfo info;
    if (fs_.Stat(JoinPath(Config.FileParams.Path, name), &info).ok() &&
        info.modified > now - kSettleTime && info.modified < now + kSettleTime) {
      LogText(StrCat("Skipping file still being written : ", name));
      return true;
    }
  }
  return false;
}

Error Vexo::IngestVexoOrder() {
  struct Flush {
    Vexo* v;
    ~Flush() {
      v->flushall();
      v->rejections.clear();
      v->undoRejections();  // nothing, once the run's commit kept them
    }
  } flushOnEveryWayOut{this};
  stats = RunStats{};

  if (!mayWork()) return lease::kNotActive;
  if (Error err = finishInterruptedMoves(); err.Is(lease::kNotActive)) return err;
  Error listErr = fs_.List(Config.FileParams.Path, &files);
  if (!listErr.ok()) {
    if (variant_.fatalListing) {
      LogText(StrCat("Error reading directory:", listErr.message()));
      return kStop;
    }
    Logln("Error reading directory:", listErr);
  }
  Error patternErr;
  std::vector<std::string> picked = pickFiles(Config.FileParams.FileExp, &patternErr);
  if (!patternErr.ok()) {
    Logln("Error compiling fileExp:", patternErr);
    return patternErr;
  }

  if (picked.empty()) return {};
  // The files of a run are one delivery: while one of them is still arriving, none is read, or
  // an order spread over it and a settled file would be stored with part of its lines.
  if (anyStillBeingWritten(picked)) return {};

  // Every picked file is read before anything is stored or moved: a file leaves the inbox only
  // once its orders are safe in the database.
  for (const std::string& name : picked) {
    if (!mayWork()) return lease::kNotActive;
    LogText(StrCat("Processing file : ", name));
    Error err = readTheCSV(DirEntry{name, EntryType::kRegular});
    if (err.Is(kStillBeingWritten)) return {};  // all of them wait for a later run
    if (!err.ok()) return err;
  }
  if (ExtractorVexo.empty()) return archiveListed(picked);

  Error refusal;
  Error stored = validate(&refusal, [&] { return storeAccepted(); });
  if (!refusal.ok()) return refusal;
  // A run that stores nothing (the rejection log included) leaves every file in the inbox.
  if (!stored.ok()) return stored;
  return archiveListed(picked);
}

}  // namespace orderloader::ingest
