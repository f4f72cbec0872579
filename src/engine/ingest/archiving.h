#pragma once
// How a stored run's files leave the inbox: the moving list, kept in the inbox while they move
// and for as long as a move fails, so that no stored file is ever read as new again. The moves
// themselves are the engine's (archiving.cc); the list's line format is pure.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/filesystem.h"

namespace orderloader::ingest {

// In the inbox, so that it belongs to that inbox alone (inboxes may share an archive): the files
// of stored orders still to move, each as it was when read. Names that start with a dot are
// never picked as order files, nor mailed.
inline constexpr std::string_view kMovingListName = ".orderloader-moving";
// In the inbox: the lock that keeps one process per inbox (LockInbox).
inline constexpr std::string_view kLockFileName = ".orderloader.lock";
// The exit status of a program that found its inbox locked by another (EX_TEMPFAIL).
inline constexpr int kExitInboxLocked = 75;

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

}  // namespace orderloader::ingest
