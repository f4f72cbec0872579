#pragma once
// The files a run leaves unread in the inbox, remembered between runs (and between processes, for
// a program that a timer starts once per run) in one list in the inbox: a file refused because it
// cannot be read, for as long as it is unchanged, so that its refusal is reported once; and a file
// that keeps changing, with the time it was first seen so, so that after a bound it no longer
// holds the other files of the inbox back.

#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "base/filesystem.h"

namespace orderloader::ingest {

// In the inbox, beside the moving list; a name with a dot is never picked nor mailed.
inline constexpr std::string_view kHeldBackListName = ".orderloader-held";

class HeldBack {
 public:
  // fs and inbox must outlive this list.
  HeldBack(FileSystem& fs, const std::string& inbox) : fs_(fs), inbox_(inbox) {}

  // Reads the list, once a run, before the files are picked. A list that cannot be read is
  // logged and started afresh: at worst a refusal is reported once more.
  void Load();
  // Writes the list when it changed since Load, whole and durably; removes it once it is empty.
  void Save();

  // Whether `name`, as it is now, is a file refused before and unchanged since.
  bool RefusedUnchanged(const std::string& name, const FileInfo& now) const;
  // Remembers a file whose refusal has been reported, as it was when it was read.
  void Refused(const std::string& name, const FileInfo& info);
  // The time since which `name` has been seen still being written: `now`, the first time.
  absl::Time ChangingSince(const std::string& name, absl::Time now);
  // `name` is not being written now: a later change starts its time afresh. A refusal stays.
  void Settled(const std::string& name);
  // Whether the run going on without the changing file `name` was logged already; from now on it
  // has been. Once is enough, also for a program that runs once per process.
  bool LeftOutLogged(const std::string& name);
  // `name` was read whole: it is neither refused nor changing any more.
  void Read(const std::string& name);
  // Forgets the files no longer in the inbox.
  void KeepOnly(const absl::flat_hash_set<std::string>& present);

  // One line of the list. A refused file is its identity (MovingLine); a changing one carries
  // the time it was first seen changing, a size of -1, which no file has, and a device of 1 once
  // the run went on without it.
  struct Entry {
    FileInfo info;
    bool refused = false;
  };

 private:
  FileSystem& fs_;
  const std::string& inbox_;
  absl::flat_hash_map<std::string, Entry> entries_;
  bool changed_ = false;
};

}  // namespace orderloader::ingest
