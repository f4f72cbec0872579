#pragma once
// The run's rejection log: the entries of its rejected orders, written into the inbox and made
// durable before the run's commit; taken back when the run stores nothing after all, so that the
// run that later stores these files logs (and mails) each rejection once; kept once the commit
// is made.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "engine/ingest/variant.h"

namespace orderloader::ingest {

// The run's rejection entries could not be written (the failure is logged where it happened):
// the run stores nothing and its files stay in the inbox.
inline constexpr Sentinel kRejectionsNotWritten{"the rejection log could not be written"};

// How many names a run's log tries (RejectionLogName 1, 2, ...) before it gives up.
inline constexpr int kRejectionLogNames = 100;

class RejectionLog {
 public:
  // fs, clock and inbox must outlive this log. The log is named when it is first written:
  // RejectedData_<stamp><variant.rejectLogSuffix> in inbox, or, while something that is not the
  // service's own file holds that name, the next of RejectionLogName that is free or the
  // service's own ("Rejection log name taken, writing <path> instead: ...").
  RejectionLog(FileSystem& fs, Clock& clock, const std::string& inbox, const Variant& variant)
      : fs_(fs), clock_(clock), inbox_(inbox), variant_(variant) {}
  RejectionLog(const RejectionLog&) = delete;  // holds the open log
  RejectionLog& operator=(const RejectionLog&) = delete;

  // Entries, each followed by a line feed, to be written with the next Write.
  void Add(std::string entries) {
    if (entries_.empty()) {
      entries_ = std::move(entries);  // a large run's entries are not copied
    } else {
      entries_.append(entries);
    }
  }
  // The run's entries so far, written or not.
  const std::string& entries() const { return entries_; }

  // Writes what of the entries is not yet in this run's log, and makes it durable. On failure
  // nothing of this call is left in the log, which the caller must not commit past.
  Error Write();
  // The run stores nothing after all: what Write wrote is taken back, and the entries go.
  void TakeBack();
  // The run's commit is made: the log keeps what was written, and the entries go.
  void Keep();

 private:
  // Opens the first name of this second that is free or the service's own log.
  Error open();
  // Closes the log and forgets it; the entries stay.
  void undoWritten();

  FileSystem& fs_;
  Clock& clock_;
  const std::string& inbox_;
  Variant variant_;
  std::string entries_;
  // This run's log while written but not yet committed past.
  std::unique_ptr<WritableFile> log_;
  std::string path_;
  size_t written_ = 0;  // bytes of entries_ in the log
};

}  // namespace orderloader::ingest
