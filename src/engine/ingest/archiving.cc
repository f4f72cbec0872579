// Archiving: a stored run's files move from the inbox into the archive directory under stamped
// names, with the moving list kept while they go.

#include "engine/ingest/archiving.h"

#include <charconv>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/names.h"
#include "engine/ingest/vexo.h"

namespace orderloader::ingest {

std::string MovingLine(std::string_view name, const FileInfo& info) {
  return StrCat(info.size, " ", absl::ToUnixNanos(info.modified), " ", name.size(), ":", name,
                "\n");
}

bool ParseMovingList(std::string_view text, std::vector<MovingEntry>* entries) {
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
    if (err.ok()) {
      ++stats.files;
      continue;
    }
    if (variant_.fatalMove) {
      // The program ends here: the files not yet moved stay where they are, and so does the
      // moving list, as after a kill.
      LogText(StrCat("Error moving file:", err.message()));
      return kStop;
    }
    Logln("Error moving file:", err);
    if (first.ok()) first = err;
  }
  return first;
}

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
      list += MovingLine(name, info);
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
  if (moved.Is(kStop)) return moved;  // the next run finishes the moves from the list
  if (err.ok()) IgnoreError(fs_.Remove(listPath));
  return moved;
}

Error Vexo::finishInterruptedMoves() {
  const std::string listPath = JoinPath(Config.FileParams.Archive, kMovingListName);
  FileInfo listInfo;
  if (const std::string partPath = StrCat(listPath, ".part"); fs_.Stat(partPath, &listInfo).ok()) {
    IgnoreError(fs_.Remove(partPath));  // a run stopped while writing its list had moved nothing
  }
  if (!fs_.Stat(listPath, &listInfo).ok()) return {};  // the usual case: no run was stopped there
  std::string text;
  std::vector<MovingEntry> entries;
  Error err = fs_.ReadFile(listPath, &text);
  if (err.ok() && !ParseMovingList(text, &entries)) {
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
      // A move that fails is logged there; only a stop ends the run, with the list kept.
      if (Error moved = archive(left); moved.Is(kStop)) return moved;
    }
  }
  if (Error removed = fs_.Remove(listPath); !removed.ok()) {
    Logln("Error removing the list of files being archived:", removed);
  }
  return {};
}

}  // namespace orderloader::ingest
