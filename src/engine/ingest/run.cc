// The run: listing and picking the inbox's order files, reading them, then validation, saving
// and archiving in the order that keeps a file in the inbox until its orders are stored.

#include "engine/ingest/run.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/validation.h"
#include "re2/re2.h"

namespace orderloader::ingest {

Vexo::Vexo(const config::Config& cfg, DataIngest cache, database::Db* db, Clock& clock,
           FileSystem& fs, Variant variant)
    : Config(cfg),
      dataIngest(cache),
      Db(db),
      clock_(clock),
      fs_(fs),
      variant_(variant),
      log_(fs, clock, cfg.FileParams.Path, variant),
      saving_(db, clock, variant),
      archiving_(cfg, fs, clock, variant) {}

void Vexo::UseLease(lease::Lease* lease) {
  lease_ = lease;
  saving_.UseLease(lease);
  archiving_.UseLease(lease);
}

Error Vexo::IngestVexoOrder() {
  struct Flush {
    Vexo* v;
    ~Flush() {
      v->flushall();
      v->log_.TakeBack();  // nothing, once the run's commit kept them
    }
  } flushOnEveryWayOut{this};
  stats = RunStats{};

  if (!mayWork()) return lease::kNotActive;
  if (Error err = archiving_.FinishInterruptedMoves(&stats); err.Is(lease::kNotActive)) return err;
  if (Error err = listInbox(); !err.ok()) return err;
  Error patternErr;
  std::vector<std::string> picked = pickFiles(Config.FileParams.FileExp, &patternErr);
  if (!patternErr.ok()) {
    Errorln("Error compiling fileExp:", patternErr);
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
  if (orders_.ExtractorVexo.empty())
    return archiving_.ArchiveListed(picked, orders_.readAs, &stats);

  if (Error refusal = checkOrders(); !refusal.ok()) return refusal;
  // A run that stores nothing (the rejection log included) leaves every file in the inbox.
  if (Error err = saving_.Store(&orders_, &log_, &stats); !err.ok()) return err;
  return archiving_.ArchiveListed(picked, orders_.readAs, &stats);
}

Error Vexo::readTheCSV(const DirEntry& path) {
  return ReadOrderFile(fs_, clock_, Config.FileParams.Path, path.name, &orders_, reading_);
}

Error Vexo::checkOrders() {
  Checked checked;
  if (Error refusal = CheckOrders(Db, dataIngest, variant_, &orders_, &checked); !refusal.ok()) {
    return refusal;
  }
  stats.ordersRejected = checked.ordersRejected;
  log_.Add(std::move(checked.rejections));
  return {};
}

Error Vexo::validate(Error* refusal) {
  *refusal = checkOrders();
  if (!refusal->ok()) return {};
  Error err = log_.Write();
  if (err.ok()) log_.Keep();
  return err;
}

void Vexo::flushall() {
  orders_.clear();
  files.clear();
}

Error Vexo::listInbox() {
  Error listErr = fs_.List(Config.FileParams.Path, &files);
  if (listErr.ok()) return {};
  if (variant_.fatalListing) {
    LogError(StrCat("Error reading directory:", listErr.message()));
    return kStop;
  }
  Errorln("Error reading directory:", listErr);
  return {};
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
    if (e.name.starts_with('.') || archiving_.held().contains(e.name)) continue;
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
        MayStillBeWritten(info.modified, now)) {
      LogText(StrCat("Skipping file still being written : ", name));
      return true;
    }
  }
  return false;
}

}  // namespace orderloader::ingest
