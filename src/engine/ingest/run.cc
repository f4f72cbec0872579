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
      archiving_(cfg, fs, clock, variant),
      held_(fs, cfg.FileParams.Path),
      handedBack_(fs, clock, cfg.FileParams.Path, cfg.FileParams.RejectedOrders) {}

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
      v->handedBack_.TakeBack();
      v->read_.clear();
      v->refusedNow_.clear();
      if (v->mayWork()) v->held_.Save();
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
  held_.Load();
  dropRefused(&picked);
  // The files of a run are one delivery: while one of them is still arriving, none is read, or
  // an order spread over it and a settled file would be stored with part of its lines.
  if (mustWait(&picked)) return {};

  // Every picked file is read before anything is stored or moved: a file leaves the inbox only
  // once its orders are safe in the database.
  Error readErr;
  if (!readPicked(&picked, &readErr)) return readErr;
  if (orders_.ExtractorVexo.empty()) {
    // Nothing to commit: the refusals are made durable before the files leave the inbox.
    if (!log_.entries().empty()) {
      if (!log_.Write().ok()) return kRejectionsNotWritten;
      log_.Keep();
      keepRefusals();
    }
    if (picked.empty()) return {};
    return archiving_.ArchiveListed(picked, orders_.readAs, &stats);
  }

  if (Error refusal = checkOrders(); !refusal.ok()) return refusal;
  // A run that stores nothing (the rejection log included) leaves every file in the inbox.
  if (Error err = saving_.Store(&orders_, &log_, &stats); !err.ok()) return err;
  handedBack_.Keep();
  keepRefusals();
  return archiving_.ArchiveListed(picked, orders_.readAs, &stats);
}

bool Vexo::readPicked(std::vector<std::string>* picked, Error* err) {
  std::vector<std::string> read;
  for (const std::string& name : *picked) {
    if (!mayWork()) {
      *err = lease::kNotActive;
      return false;
    }
    LogText(StrCat("Processing file : ", name));
    FileInfo before;
    const bool stated = fs_.Stat(JoinPath(Config.FileParams.Path, name), &before).ok();
    std::string why;
    Error readErr =
        ReadOrderFile(fs_, clock_, Config.FileParams.Path, name, &orders_, &why, reading_);
    if (readErr.Is(kStillBeingWritten)) {
      if (leaveOut(name, clock_.Now())) continue;
      return false;  // all of them wait for a later run
    }
    if (!readErr.ok()) {
      if (stated) refuseFile(name, before, why);
      continue;
    }
    held_.Read(name);
    read.push_back(name);
  }
  read_ = read;
  *picked = std::move(read);
  return true;
}

void Vexo::refuseFile(const std::string& name, const FileInfo& info, const std::string& why) {
  // The reader has logged why; this says which file, and that it waits in the inbox.
  LogWarning(StrCat("File refused, left in the inbox : ", name));
  log_.Add(StrCat("Error when reading file : ", EscapeControls(name),
                  "\nReason    : ", EscapeControls(why), "\n           \n"));
  refusedNow_.emplace_back(name, info);
  ++stats.filesRefused;
}

void Vexo::keepRefusals() {
  for (const auto& [name, info] : refusedNow_) held_.Refused(name, info);
  refusedNow_.clear();
}

void Vexo::dropRefused(std::vector<std::string>* picked) {
  absl::flat_hash_set<std::string> present;
  for (const DirEntry& e : files) {
    if (e.type == EntryType::kRegular) present.insert(e.name);
  }
  held_.KeepOnly(present);
  std::erase_if(*picked, [&](const std::string& name) {
    FileInfo info;
    return fs_.Stat(JoinPath(Config.FileParams.Path, name), &info).ok() &&
           held_.RefusedUnchanged(name, info);
  });
}

bool Vexo::mustWait(std::vector<std::string>* picked) {
  const absl::Time now = clock_.Now();
  bool wait = false;
  std::erase_if(*picked, [&](const std::string& name) {
    FileInfo info;
    if (!fs_.Stat(JoinPath(Config.FileParams.Path, name), &info).ok() ||
        !MayStillBeWritten(info.modified, now)) {
      held_.Settled(name);
      return false;
    }
    if (leaveOut(name, now)) return true;
    if (!wait) LogText(StrCat("Skipping file still being written : ", name));
    wait = true;
    return false;
  });
  return wait;
}

bool Vexo::leaveOut(const std::string& name, absl::Time now) {
  const absl::Time since = held_.ChangingSince(name, now);
  if (now - since < Config.FileParams.ChangingLimit) return false;
  if (!held_.LeftOutLogged(name)) {
    LogWarning(StrCat("File still changing after ", absl::FormatDuration(now - since),
                      ", the run goes on without it : ", name));
  }
  return true;
}

Error Vexo::readTheCSV(const DirEntry& path) {
  return ReadOrderFile(fs_, clock_, Config.FileParams.Path, path.name, &orders_, nullptr, reading_);
}

Error Vexo::checkOrders() {
  Checked checked;
  if (Error refusal = CheckOrders(Db, dataIngest, variant_, &orders_, &checked); !refusal.ok()) {
    return refusal;
  }
  stats.ordersRejected = checked.ordersRejected;
  log_.Add(std::move(checked.rejections));
  handBack(checked.curable);
  return {};
}

void Vexo::handBack(const absl::flat_hash_set<int64_t>& curable) {
  if (Config.FileParams.RejectedOrders.empty() || curable.empty()) return;
  std::vector<std::string> names;
  if (Error err = handedBack_.Write(read_, orders_.readAs, curable, &names); !err.ok()) {
    // The rejection log still holds every reason, and the files go to the archive whole.
    Errorln("Error writing the rejected orders to deliver again:", err);
    return;
  }
  for (const std::string& name : names) {
    log_.Add(StrCat(kHandedBackLabel, name, "\n\n"));
    LogText(StrCat("Rejected orders to deliver again : ",
                   JoinPath(Config.FileParams.RejectedOrders, name)));
  }
}

Error Vexo::validate(Error* refusal) {
  *refusal = checkOrders();
  if (!refusal->ok()) return {};
  Error err = log_.Write();
  if (err.ok()) {
    log_.Keep();
    handedBack_.Keep();
  }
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

}  // namespace orderloader::ingest
