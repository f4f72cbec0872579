#include "engine/ingest/vexo.h"

#include <charconv>
#include <limits>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/records.h"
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

std::string NoteNumber(std::string_view dateKey, int64_t counter) {
  return StrCat("VEXO/", dateKey, "/", counter);
}

std::string DateKey(absl::Time deliveryDate) {
  // Zero-padded by hand: FormatTime's %Y writes year 1 as "1", and the zero time (a date that
  // did not parse) must give 00010101.
  const absl::CivilDay day = absl::ToCivilDay(deliveryDate, absl::UTCTimeZone());
  return absl::StrFormat("%04d%02d%02d", day.year(), day.month(), day.day());
}

std::string ArchiveName(std::string_view stamp, std::string_view name, int clash) {
  if (clash == 0) return StrCat(stamp, "_", name);
  return StrCat(stamp, "_", clash, "_", name);
}

std::pair<size_t, bool> Vexo::cekExist(int64_t orderVexoId) const {
  auto it = headerIndex_.find(orderVexoId);
  if (it == headerIndex_.end()) return {0, false};
  return {it->second, true};
}

void Vexo::flushall() {
  ExtractorVexo.clear();
  ExtractorVexo.shrink_to_fit();
  rejections_.clear();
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

Error Vexo::getLatestNomorNota(std::string_view nomorNota, std::string* latest) {
  model::ExtractorVexo found;
  database::Query q;
  q.where = "nomor_nota  LIKE ?";
  q.args = {database::Arg(StrCat(nomorNota, "%"))};
  // By counter length first: in text order VEXO/d/9 sorts after VEXO/d/12, and numbering on
  // from 9 would hand out notes that are stored already.
  q.order = "CHAR_LENGTH(nomor_nota) desc, nomor_nota desc";
  Error err = database::First(*Db, &found, q);
  if (err.Is(database::kRecordNotFound)) {
    Logln("No records found.");
    return err;
  }
  if (!err.ok()) {
    Logln("Error fetching record:", err);
    return err;
  }
  *latest = found.Nomor_nota;
  return {};
}

namespace {

// The counter piece of a stored note; anything that is no decimal integer counts as 0.
int64_t noteCounter(std::string_view note) {
  // The third piece when split at every "/".
  size_t first = note.find('/');
  if (first == std::string_view::npos) return 0;
  size_t second = note.find('/', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view digits = note.substr(second + 1);
  digits = digits.substr(0, digits.find('/'));
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars takes a minus of its own; "+-5" is no integer and must not count as -5.
    if (!digits.empty() && digits.front() == '-') return 0;
  }
  int64_t n = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size() || digits.empty()) {
    return 0;
  }
  return n;
}

}  // namespace

Error Vexo::numberNotes() {
  absl::flat_hash_map<std::string, int64_t> nomorNotaMap;
  std::vector<std::string> headerKeys;
  headerKeys.reserve(ExtractorVexo.size());
  for (const model::ExtractorVexo& h : ExtractorVexo) {
    headerKeys.push_back(DateKey(h.Delivery_date));
    nomorNotaMap.emplace(headerKeys.back(), 0);
  }
  for (auto& [dateKey, next] : nomorNotaMap) {
    std::string latest;
    Error err = getLatestNomorNota(StrCat("VEXO/", dateKey, "/"), &latest);
    if (err.Is(database::kRecordNotFound)) {
      next = 1;
    } else if (!err.ok()) {
      Logln("Error getting LatestNomorNota:", err);
      return err;
    } else {
      const int64_t counter = noteCounter(latest);
      if (counter == std::numeric_limits<int64_t>::max()) {
        Error full(StrCat("no note number left after ", latest));
        Logln("Error getting LatestNomorNota:", full);
        return full;
      }
      next = counter + 1;
    }
  }
  for (size_t i = 0; i < ExtractorVexo.size(); ++i) {
    int64_t& next = nomorNotaMap[headerKeys[i]];
    ExtractorVexo[i].Nomor_nota = NoteNumber(headerKeys[i], next);
    ++next;
  }
  return {};
}

namespace {

void reportHeaderInsertFailure(const Error& err, bool fatal) {
  if (fatal) Fatal("Error batch saving ExtractorVexo:", err);
  Logln("Error batch saving ExtractorVexo:", err);
  Logln("Rows affected:", int64_t{0});
}

}  // namespace

Error Vexo::saveExtractorVexo(database::Tx& tx) {
  int64_t affected = 0;
  Error err = database::Insert(tx, &ExtractorVexo, &affected);
  if (!err.ok()) {
    reportHeaderInsertFailure(err, variant_.fatalInsert);
    return err;
  }
  Logln("Rows affected:", affected);
  return {};
}

namespace {

// The run's lines as the line insert sends them, each linked to its header's key: made one row
// at a time, so the list is never copied whole.
class LinkedLines final : public database::RowSource {
 public:
  LinkedLines(const std::vector<model::ExtractorDataVexo>& lines, const std::vector<int64_t>& links)
      : lines_(lines), links_(links) {}
  size_t size() const override { return lines_.size(); }
  void Get(size_t i, database::Row* row) const override {
    database::ToRow(lines_[i], row);
    (*row)[extractorIdColumn()] = links_[i];
  }
  // The run's lines keep the order ids as read; the inserted copies and their keys are not kept.
  void SetKey(size_t, uint64_t) override {}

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
  const std::vector<model::ExtractorDataVexo>& lines_;
  const std::vector<int64_t>& links_;
};

}  // namespace

Error Vexo::assignExtractorDataFK(database::Tx& tx) {
  // Each line links to the header of its own order in this run: the keys the header insert of
  // this same transaction just gave, never an older header that shares the order id.
  absl::flat_hash_map<int64_t, int64_t> extractorVexoFKMap;
  extractorVexoFKMap.reserve(ExtractorVexo.size());
  for (const model::ExtractorVexo& h : ExtractorVexo) {
    extractorVexoFKMap[h.Order_vexo_id] = static_cast<int64_t>(h.Id);
  }
  std::vector<int64_t> links;
  links.reserve(ExtractorDataVexo.size());
  for (const model::ExtractorDataVexo& line : ExtractorDataVexo) {
    auto it = extractorVexoFKMap.find(line.Extractor_id);
    if (it == extractorVexoFKMap.end() || it->second == 0) {
      return Error(StrCat("order ", line.Extractor_id, " has no stored header in this run"));
    }
    links.push_back(it->second);
  }
  LinkedLines linked(ExtractorDataVexo, links);
  int64_t affected = 0;
  Error err = tx.Insert(database::Describe<model::ExtractorDataVexo>(), &linked, &affected);
  if (!err.ok()) {
    if (variant_.fatalInsert) Fatal("Error batch saving ExtractorDataVexo: ", err);
    Logln("Error batch saving ExtractorDataVexo: ", err);
    return err;
  }
  Logln("Rows affected:", affected);
  return {};
}

Error Vexo::saveAttempt(std::vector<model::ExtractorVexo>* unanswered) {
  std::unique_ptr<database::Tx> tx;
  Error err = Db->Begin(&tx);
  if (!err.ok()) {
    // No transaction (the database unreachable, say) means the headers could not be inserted:
    // it is reported as the header insert's failure, not passed over in silence.
    reportHeaderInsertFailure(err, variant_.fatalInsert);
  }
  if (err.ok()) err = saveExtractorVexo(*tx);
  if (err.ok()) err = assignExtractorDataFK(*tx);
  if (err.ok()) {
    err = tx->Commit();
    if (!err.ok()) {
      Logln("Error committing the saved orders:", err);
      // The server may have made the transaction durable and lost only its answer (stopped or
      // cut off right then): inserting again would store every order twice.
      *unanswered = ExtractorVexo;
    }
  }
  if (!err.ok()) {
    if (tx) IgnoreError(tx->Rollback());  // the attempt's error is what counts
    // Keys of a rolled-back insert point at rows that do not exist: the next attempt starts
    // from scratch.
    for (model::ExtractorVexo& h : ExtractorVexo) h.Id = 0;
  }
  return err;
}

Error Vexo::commitWasStored(const std::vector<model::ExtractorVexo>& unanswered, bool* stored) {
  // One transaction: all of its headers are there, or none. So the first and the last header
  // tell, and the check stays one small statement however large the run (a list of every id
  // would pass the server's placeholder limit on a large run and never get an answer).
  std::vector<const model::ExtractorVexo*> probes = {&unanswered.front()};
  if (unanswered.size() > 1) probes.push_back(&unanswered.back());
  std::vector<database::Value> ids;
  for (const model::ExtractorVexo* h : probes) ids.emplace_back(h->Id);
  database::Query q;
  q.select = {"id", "order_vexo_id", "nomor_nota"};
  q.where = "id IN ?";
  q.args = {database::Arg(std::move(ids))};
  std::vector<model::ExtractorVexo> found;
  if (Error err = database::Find(*Db, &found, q); !err.ok()) {
    Logln("Error checking the unanswered commit:", err);
    return err;
  }
  // A key alone could have been handed out again after a crash, so the order and its note must
  // match too.
  size_t matching = 0;
  for (const model::ExtractorVexo* h : probes) {
    for (const model::ExtractorVexo& row : found) {
      if (row.Id == h->Id && row.Order_vexo_id == h->Order_vexo_id &&
          row.Nomor_nota == h->Nomor_nota) {
        ++matching;
        break;
      }
    }
  }
  if (matching != 0 && matching != probes.size()) {
    Error unclear(
        StrCat("unanswered commit: ", matching, " of ", probes.size(), " probed headers found"));
    Logln("Error checking the unanswered commit:", unclear);
    return unclear;
  }
  *stored = matching != 0;
  if (*stored) Logln("Orders of the unanswered commit are stored:", unanswered.size());
  return {};
}

Error Vexo::archive(const std::vector<std::string>& picked) {
  Error first;
  for (const std::string& name : picked) {
    const std::string from = JoinPath(Config.FileParams.Path, name);
    const std::string stamp = FileStamp(clock_.Now());
    Error err;
    for (int clash = 0;; ++clash) {
      bool exists = false;
      err = fs_.RenameNoReplace(
          from, JoinPath(Config.FileParams.Archive, ArchiveName(stamp, name, clash)), &exists);
      if (err.ok() || !exists) break;  // an archived file is never replaced: try the next name
    }
    if (err.ok()) continue;
    if (variant_.fatalMove) Fatal("Error moving file:", err);
    Logln("Error moving file:", err);
    if (first.ok()) first = err;
  }
  return first;
}

namespace {

// One line a file: "<size> <modified, ns since 1970> <name length>:<name>". The length keeps
// names with blanks or line feeds whole.
std::string movingLine(std::string_view name, const FileInfo& info) {
  return StrCat(info.size, " ", absl::ToUnixNanos(info.modified), " ", name.size(), ":", name,
                "\n");
}

struct MovingEntry {
  std::string name;
  int64_t size = 0;
  int64_t modifiedNanos = 0;
};

bool parseMoving(std::string_view text, std::vector<MovingEntry>* entries) {
  while (!text.empty()) {
    MovingEntry e;
    int64_t length = 0;
    for (int64_t* field : {&e.size, &e.modifiedNanos, &length}) {
      const char stop = field == &length ? ':' : ' ';
      const size_t end = text.find(stop);
      if (end == std::string_view::npos) return false;
      auto res = std::from_chars(text.data(), text.data() + end, *field);
      if (res.ec != std::errc() || res.ptr != text.data() + end) return false;
      text.remove_prefix(end + 1);
    }
    if (length < 0 || static_cast<size_t>(length) + 1 > text.size() ||
        text[static_cast<size_t>(length)] != '\n') {
      return false;
    }
    e.name = std::string(text.substr(0, static_cast<size_t>(length)));
    text.remove_prefix(static_cast<size_t>(length) + 1);
    entries->push_back(std::move(e));
  }
  return true;
}

}  // namespace

// The files of a stored run leave the inbox one rename at a time. A run stopped between two
// renames (a kill, a fatal stop) must not leave the rest to be read again on their own: an order
// spread over two files and rejected for a line of the first would come back, in part, from the
// second. So the list of the run's files is written before the first move, removed after the
// last, and a list found at the start of a run is finished first. Only a file with the size and
// modification time it had when listed is moved; anything else in the inbox under that name is a
// new delivery and is read as usual.
Error Vexo::archiveListed(const std::vector<std::string>& picked) {
  const std::string listPath = JoinPath(Config.FileParams.Archive, kMovingListName);
  const std::string partPath = StrCat(listPath, ".part");
  std::string list;
  for (const std::string& name : picked) {
    FileInfo info;
    if (Error err = fs_.Stat(JoinPath(Config.FileParams.Path, name), &info); err.ok()) {
      list += movingLine(name, info);
    }
  }
  IgnoreError(fs_.Remove(partPath));  // left by a run stopped while writing it
  std::unique_ptr<WritableFile> file;
  bool exists = false;
  Error err = fs_.OpenForAppend(partPath, &file);
  if (err.ok()) err = file->Write(list);
  if (file != nullptr) {
    if (Error closed = file->Close(); err.ok()) err = closed;
  }
  if (err.ok()) err = fs_.RenameNoReplace(partPath, listPath, &exists);
  if (!err.ok()) {
    // The moves go on without it, as they would have before there was such a list.
    Logln("Error writing the list of files being archived:", err);
    IgnoreError(fs_.Remove(partPath));
  }
  Error moved = archive(picked);
  if (err.ok()) IgnoreError(fs_.Remove(listPath));
  return moved;
}

void Vexo::finishInterruptedMoves() {
  const std::string listPath = JoinPath(Config.FileParams.Archive, kMovingListName);
  FileInfo listInfo;
  if (const std::string partPath = StrCat(listPath, ".part"); fs_.Stat(partPath, &listInfo).ok()) {
    IgnoreError(fs_.Remove(partPath));  // a run stopped while writing its list had moved nothing
  }
  if (!fs_.Stat(listPath, &listInfo).ok()) return;  // the usual case: no run was stopped there
  std::string text;
  std::vector<MovingEntry> entries;
  Error err = fs_.ReadFile(listPath, &text);
  if (err.ok() && !parseMoving(text, &entries)) {
    err = Error(StrCat(listPath, ": not a list of files being archived"));
  }
  if (!err.ok()) {
    Logln("Error reading the list of files being archived:", err);
  } else {
    std::vector<std::string> left;
    for (const MovingEntry& e : entries) {
      FileInfo info;
      if (fs_.Stat(JoinPath(Config.FileParams.Path, e.name), &info).ok() && info.size == e.size &&
          absl::ToUnixNanos(info.modified) == e.modifiedNanos) {
        left.push_back(e.name);
      }
    }
    if (!left.empty()) {
      Logln("Archiving the files of a stored run that stopped while archiving them:", left.size());
      IgnoreError(archive(left));  // a move that fails is logged there
    }
  }
  if (Error removed = fs_.Remove(listPath); !removed.ok()) {
    Logln("Error removing the list of files being archived:", removed);
  }
}

Error Vexo::IngestVexoOrder() {
  struct Flush {
    Vexo* v;
    ~Flush() {
      v->flushall();
      v->listedAt_ = absl::InfinitePast();
    }
  } flushOnEveryWayOut{this};

  finishInterruptedMoves();
  listedAt_ = clock_.Now();
  Error listErr = fs_.List(Config.FileParams.Path, &files);
  if (!listErr.ok()) {
    if (variant_.fatalListing) Fatal("Error reading directory:", listErr);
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
  checkOrders(&refusal);
  if (!refusal.ok()) return refusal;
  // The rejection log is written only when the run's files leave the inbox: a run that stores
  // nothing leaves them to be checked again, and the same rejections must not be logged (and
  // mailed) once per failed run.
  auto finish = [&] {
    IgnoreError(writeRejectionLog());  // a log that could not be written is reported there
    return archiveListed(picked);
  };

  if (ExtractorVexo.empty()) {
    if (variant_.logNothingToInsert) Logln("Nothing to be inserted, blyat!");
    return finish();
  }
  if (Error err = numberNotes(); !err.ok()) return err;

  Error last;
  std::vector<model::ExtractorVexo> unanswered;  // headers of a COMMIT that got no answer
  for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
    Logln("Attempt to save data no: ", attempt);
    // Before anything is inserted again, find out what became of an unanswered COMMIT; while
    // that cannot be told, nothing is inserted.
    if (!unanswered.empty()) {
      bool stored = false;
      last = commitWasStored(unanswered, &stored);
      if (last.ok() && stored) return finish();
      if (last.ok()) unanswered.clear();
    }
    if (unanswered.empty()) last = saveAttempt(&unanswered);
    if (last.ok()) return finish();
    clock_.Sleep(kRetryWait);
  }
  return last;
}

}  // namespace orderloader::ingest
