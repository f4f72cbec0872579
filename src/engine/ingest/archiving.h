#pragma once
// Archiving: how a stored run's files leave the inbox for the archive under stamped names, with
// the moving list kept in the inbox while they move and for as long as a move fails, so that no
// stored file is ever read as new again. The list's line format is pure.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "engine/ingest/run_stats.h"
#include "engine/ingest/variant.h"
#include "engine/lease/lease.h"
#include "model/config/config.h"

namespace orderloader::ingest {

// In the inbox, so that it belongs to that inbox alone (inboxes may share an archive): the files
// of stored orders still to move, each as it was when read. Names that start with a dot are
// never picked as order files, nor mailed.
inline constexpr std::string_view kMovingListName = ".orderloader-moving";
// In the inbox: the lock that keeps one process per inbox (LockInbox).
inline constexpr std::string_view kLockFileName = ".orderloader.lock";

// Takes the lock of the inbox, held while *lock lives: two processes on one inbox would store
// every order twice. Exclusive for a process on its own; shared for the instances of
// several-instances mode (ha.lease), whose lease keeps them from working at once, so that
// neither kind starts beside the other. A lock file that is not the service's own is replaced
// ("Inbox lock replaced: ..."). Logs and returns kLockHeld ("Inbox locked by another process:
// <inbox>", or "Inbox locked by a process without ha.lease: <inbox>" when asked shared) or
// kLockHeldShared ("Inbox locked by instances with ha.lease: <inbox>"); logs and returns any
// other failure.
Error LockInbox(FileSystem& fs, const std::string& inbox, LockMode mode,
                std::unique_ptr<FileLock>* lock);

// One file of the moving list, as it was when the run read it.
struct MovingEntry {
  std::string name;
  FileInfo info;
  bool operator==(const MovingEntry&) const = default;
};

// One line of the list: "<device> <inode> <size> <modified, ns since 1970> <name length>:<name>\n".
// The length keeps names with blanks or line feeds whole.
std::string MovingLine(std::string_view name, const FileInfo& info);
// Appends the entries of a whole list, in order. False when the text is not such a list (a line
// cut short, a field that is no number); *entries then holds the lines before the fault.
bool ParseMovingList(std::string_view text, std::vector<MovingEntry>* entries);

// How reading one of the service's own lists of files went.
enum class ListRead { kAbsent, kRemoved, kRead };
// Reads the list at path into *entries: kAbsent when there is none (the usual case); kRemoved
// when it is not the service's own file, cannot be read or is no such list: then it is logged
// ("Not reading the <what>, removed: ..." or "Error reading the <what>: ...") and removed, so
// that the service's own list can be written there again.
ListRead ReadMovingList(FileSystem& fs, const std::string& path, std::string_view what,
                        std::vector<MovingEntry>* entries);

// The moves of a run's files, and the moving list between runs: a file of stored orders whose
// move failed stays held out of every run until it is moved.
class Archiving {
 public:
  // cfg (its inbox and archive), fs and clock must outlive this Archiving.
  Archiving(const config::Config& cfg, FileSystem& fs, Clock& clock, const Variant& variant)
      : cfg_(cfg), fs_(fs), clock_(clock), fatalMove_(variant.fatalMove) {}

  // The lease this instance works under, or null (the default) for a single instance: each
  // move starts only while lease->MayWork(). lease must outlive this Archiving.
  void UseLease(lease::Lease* lease) { lease_ = lease; }

  // Before anything is read: moves what the moving list holds (a stopped run's files, or files
  // whose move failed); those still not moved are held out of this run, never read again.
  Error FinishInterruptedMoves(RunStats* stats);
  // The files FinishInterruptedMoves holds out of this run.
  const absl::flat_hash_set<std::string>& held() const { return held_; }
  // Moves the picked files of a stored run that are in readAs (each as it was read), with the
  // moving list kept while they go, and kept after them for every file whose move failed.
  // kStop at a failed move where the program ends there.
  Error ArchiveListed(const std::vector<std::string>& picked,
                      const absl::flat_hash_map<std::string, FileInfo>& readAs, RunStats* stats);

 private:
  // Moves each file that is still the one read; those whose move failed go to *failed.
  Error moveFiles(const std::vector<MovingEntry>& entries, bool fatal,
                  std::vector<MovingEntry>* failed, RunStats* stats);
  // Writes the moving list whole and durably, in place of the one there.
  Error writeMovingList(const std::vector<MovingEntry>& entries);
  // After the moves: the list goes when nothing is left, or is rewritten to what is left.
  void settleMovingList(const std::vector<MovingEntry>& left, bool rewrite);
  // Whether a new step may start: always without a lease.
  bool mayWork() { return lease_ == nullptr || lease_->MayWork(); }

  const config::Config& cfg_;
  FileSystem& fs_;
  Clock& clock_;
  bool fatalMove_;
  lease::Lease* lease_ = nullptr;
  // Files of stored orders whose move failed (the moving list's), held out of every run.
  std::vector<std::pair<std::string, FileInfo>> unmoved_;
  absl::flat_hash_set<std::string> held_;
  bool movedAny_ = false;  // a rename into the archive since the last settleMovingList
};

}  // namespace orderloader::ingest
