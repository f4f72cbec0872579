#include "engine/ingest/archiving.h"

#include <charconv>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/names.h"

namespace orderloader::ingest {

Error LockInbox(FileSystem& fs, const std::string& inbox, LockMode mode,
                std::unique_ptr<FileLock>* lock) {
  std::string replaced;
  Error err = fs.Lock(JoinPath(inbox, kLockFileName), mode, lock, &replaced);
  if (!replaced.empty()) Warnln("Inbox lock replaced:", replaced);
  if (err.Is(kLockHeld)) {
    Errorln(mode == LockMode::kShared ? "Inbox locked by a process without ha.lease:"
                                      : "Inbox locked by another process:",
            inbox);
  } else if (err.Is(kLockHeldShared)) {
    Errorln("Inbox locked by instances with ha.lease:", inbox);
  } else if (!err.ok()) {
    Errorln("Error locking the inbox:", err);
  }
  return err;
}

std::string MovingLine(std::string_view name, const FileInfo& info) {
  return StrCat(info.device, " ", info.inode, " ", info.size, " ", absl::ToUnixNanos(info.modified),
                " ", name.size(), ":", name, "\n");
}

bool ParseMovingList(std::string_view text, std::vector<MovingEntry>* entries) {
  while (!text.empty()) {
    MovingEntry e;
    int64_t modifiedNanos = 0;
    int64_t length = 0;
    auto number = [&](auto* field, char stop) {
      const size_t end = text.find(stop);
      if (end == std::string_view::npos) return false;
      auto res = std::from_chars(text.data(), text.data() + end, *field);
      if (res.ec != std::errc() || res.ptr != text.data() + end) return false;
      text.remove_prefix(end + 1);
      return true;
    };
    if (!number(&e.info.device, ' ') || !number(&e.info.inode, ' ') || !number(&e.info.size, ' ') ||
        !number(&modifiedNanos, ' ') || !number(&length, ':')) {
      return false;
    }
    if (length < 0 || static_cast<size_t>(length) + 1 > text.size() ||
        text[static_cast<size_t>(length)] != '\n') {
      return false;
    }
    e.info.modified = absl::FromUnixNanos(modifiedNanos);
    e.name = std::string(text.substr(0, static_cast<size_t>(length)));
    text.remove_prefix(static_cast<size_t>(length) + 1);
    entries->push_back(std::move(e));
  }
  return true;
}

Error Archiving::moveFiles(const std::vector<MovingEntry>& entries, bool fatal,
                           std::vector<MovingEntry>* failed, RunStats* stats) {
  Error first;
  for (const MovingEntry& e : entries) {
    // The moves of a fenced commit are left to the next holder of the lease, which finishes
    // the moving list before anything else: two instances never move at the same time.
    if (!mayWork()) return lease::kNotActive;
    const std::string from = JoinPath(cfg_.FileParams.Path, e.name);
    // Archive exactly the file that was read. Another file at the name (a delivery renamed over
    // it) or the same file written to since holds bytes whose orders were not stored: it stays
    // for the next run. A file no longer there has nothing to move.
    FileInfo now;
    if (!fs_.Stat(from, &now).ok()) continue;
    if (!SameFile(now, e.info)) {
      LogWarning(StrCat("File changed since it was read, left in the inbox : ", e.name));
      continue;
    }
    const std::string stamp = FileStamp(clock_.Now());
    std::string to;
    Error err;
    for (int clash = 0;; ++clash) {
      bool exists = false;
      to = JoinPath(cfg_.FileParams.Archive, ArchiveName(stamp, e.name, clash));
      err = fs_.RenameNoReplace(from, to, &exists);
      if (err.ok() || !exists) break;  // an archived file is never replaced: try the next name
    }
    if (err.ok()) {
      movedAny_ = true;
      // A delivery renamed over the name between the look above and the rename went to the
      // archive instead: it goes back, unread bytes must never end up archived.
      FileInfo moved;
      if (!fs_.Stat(to, &moved).ok() || SameFile(moved, e.info)) {
        ++stats->files;
        continue;
      }
      bool exists = false;
      if (Error back = fs_.RenameNoReplace(to, from, &exists); !back.ok()) {
        Errorln("Error returning a changed file to the inbox:", back);
      } else {
        LogWarning(StrCat("File changed since it was read, left in the inbox : ", e.name));
      }
      continue;
    }
    if (fatal) {
      // The program ends here: the files not yet moved stay where they are, and so does the
      // moving list, as after a kill.
      LogError(StrCat("Error moving file:", err.message()));
      return kStop;
    }
    Errorln("Error moving file:", err);
    failed->push_back(e);
    if (first.ok()) first = err;
  }
  return first;
}

Error Archiving::writeMovingList(const std::vector<MovingEntry>& entries) {
  const std::string listPath = JoinPath(cfg_.FileParams.Path, kMovingListName);
  std::string list;
  for (const MovingEntry& e : entries) list += MovingLine(e.name, e.info);
  // Written aside and renamed into place: a list is there whole or not at all, and made durable
  // before any file moves, since it is all that keeps a stored file from being read again.
  // 0600 and never through a link: a list a sender could write or point elsewhere would steer
  // the moves.
  Error err = fs_.WriteReplacing(listPath, list, 0600, /*sync=*/true);
  if (err.ok()) err = fs_.SyncDir(cfg_.FileParams.Path);
  return err;
}

void Archiving::settleMovingList(const std::vector<MovingEntry>& left, bool rewrite) {
  // The renames must be durable before the list goes: a file that comes back to the inbox
  // after a crash, with no list, would be read again.
  for (const std::string& dir : {cfg_.FileParams.Archive, cfg_.FileParams.Path}) {
    if (!movedAny_) break;
    if (Error err = fs_.SyncDir(dir); !err.ok()) Errorln("Error syncing the archive moves:", err);
  }
  movedAny_ = false;
  const std::string listPath = JoinPath(cfg_.FileParams.Path, kMovingListName);
  if (left.empty()) {
    FileInfo info;
    if (!fs_.Stat(listPath, &info).ok()) return;
    if (Error err = fs_.Remove(listPath); !err.ok()) {
      Errorln("Error removing the list of files being archived:", err);
    }
    return;
  }
  if (!rewrite) return;
  if (Error err = writeMovingList(left); !err.ok()) {
    Errorln("Error writing the list of files being archived:", err);
  }
}

// The files of a stored run leave the inbox one rename at a time. A run stopped between two
// renames (a kill, a fatal stop) must not leave the rest to be read again on their own: an order
// spread over two files and rejected for a line of the first would come back, in part, from the
// second. A move that fails (archive missing or read-only, another file system) must not have
// the file read again either: its orders would be rejected as loaded before on every run, and
// stored a second time once they are older than the cache's window. So the list of the run's
// files is written before the first move and kept for as long as one of them is not moved.
Error Archiving::ArchiveListed(const std::vector<std::string>& picked,
                               const absl::flat_hash_map<std::string, FileInfo>& readAs,
                               RunStats* stats) {
  std::vector<MovingEntry> entries;
  for (const std::string& name : picked) {
    if (auto it = readAs.find(name); it != readAs.end()) entries.push_back({name, it->second});
  }
  std::vector<MovingEntry> listed = entries;
  for (const auto& [name, info] : unmoved_) listed.push_back({name, info});
  const Error listErr = writeMovingList(listed);
  if (!listErr.ok()) {
    // The moves go on without it, as they would have before there was such a list.
    Errorln("Error writing the list of files being archived:", listErr);
  }
  std::vector<MovingEntry> failed;
  Error moved = moveFiles(entries, fatalMove_, &failed, stats);
  // The next run, here or on the next holder of the lease, finishes the moves from the list.
  if (moved.Is(kStop) || moved.Is(lease::kNotActive)) return moved;
  for (const auto& [name, info] : unmoved_) failed.push_back({name, info});
  settleMovingList(failed, !listErr.ok() || failed.size() != listed.size());
  return moved;
}

ListRead ReadMovingList(FileSystem& fs, const std::string& path, std::string_view what,
                        std::vector<MovingEntry>* entries) {
  FileInfo info;
  if (!fs.Stat(path, &info).ok()) return ListRead::kAbsent;
  std::string text;
  Error err = fs.ReadOwnFile(path, &text, &info);
  if (err.ok() && !ParseMovingList(text, entries)) err = Error(StrCat(path, ": not a ", what));
  if (err.ok()) return ListRead::kRead;
  if (err.Is(kNotOwnFile)) {
    Warnln(StrCat("Not reading the ", what, ", removed:"), err);
  } else {
    Errorln(StrCat("Error reading the ", what, ":"), err);
  }
  if (Error removed = fs.Remove(path); !removed.ok()) {
    Errorln(StrCat("Error removing the ", what, ":"), removed);
  }
  return ListRead::kRemoved;
}

Error Archiving::FinishInterruptedMoves(RunStats* stats) {
  unmoved_.clear();
  held_.clear();
  const std::string listPath = JoinPath(cfg_.FileParams.Path, kMovingListName);
  std::vector<MovingEntry> entries;
  // Only a list of the service's own: a sender's list (or a link to one, or a directory at its
  // name) would have another sender's files archived unread, their orders lost.
  if (ReadMovingList(fs_, listPath, "list of files being archived", &entries) != ListRead::kRead) {
    return {};  // the usual case: every stored file moved
  }
  // Only a file that is still the one read is moved; anything else in the inbox under that name
  // is a new delivery and is read as usual.
  std::vector<MovingEntry> left;
  for (const MovingEntry& e : entries) {
    FileInfo info;
    if (fs_.Stat(JoinPath(cfg_.FileParams.Path, e.name), &info).ok() && SameFile(info, e.info)) {
      left.push_back(e);
    }
  }
  std::vector<MovingEntry> failed;
  if (!left.empty()) {
    Warnln("Archiving the files of a stored run that stopped while archiving them:", left.size());
    // Never a stop here, also in orderloader-basic: a move that keeps failing would otherwise
    // stop every run before it reads anything. The file is held out instead, and new files go on.
    // Another instance holds the lease now: it finishes the list, which stays as it is.
    if (Error moved = moveFiles(left, /*fatal=*/false, &failed, stats);
        moved.Is(lease::kNotActive)) {
      return moved;
    }
  }
  settleMovingList(failed, failed.size() != entries.size());
  for (const MovingEntry& e : failed) {
    unmoved_.emplace_back(e.name, e.info);
    held_.insert(e.name);
  }
  return {};
}

}  // namespace orderloader::ingest
