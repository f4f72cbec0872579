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
    if (RE2::PartialMatch(re2::StringPiece(e.name.data(), e.name.size()), re)) {
      picked.push_back(e.name);
    }
  }
  return picked;
}

Error Vexo::IngestVexoOrder() {
  struct Flush {
    Vexo* v;
    ~Flush() {
      v->flushall();
      v->listedAt_ = absl::InfinitePast();
    }
  } flushOnEveryWayOut{this};
  stats = RunStats{};

  if (Error err = finishInterruptedMoves(); err.Is(kStop)) return err;
  listedAt_ = clock_.Now();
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

  // Every picked file is read before anything is stored or moved: a file leaves the inbox only
  // once its orders are safe in the database.
  std::vector<std::string> read;
  for (const std::string& name : picked) {
    LogText(StrCat("Processing file : ", name));
    Error err = readTheCSV(DirEntry{name, EntryType::kRegular});
    if (err.Is(kStillBeingWritten)) continue;  // left in the inbox for a later run
    if (!err.ok()) return err;
    read.push_back(name);
  }
  picked = std::move(read);
  if (picked.empty()) return {};
  if (ExtractorVexo.empty()) return archive(picked);

  Error refusal;
  Error stored;
  Error validated = validate(&refusal, [&] { return stored = storeAccepted(); });
  if (!refusal.ok()) return refusal;
  if (!stored.ok()) return stored;
  // What is left is a rejection log that could not be written, reported where it failed: the
  // orders are stored, so their files leave the inbox all the same.
  IgnoreError(validated);
  return archiveListed(picked);
}

}  // namespace orderloader::ingest
