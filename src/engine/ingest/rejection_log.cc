#include "engine/ingest/rejection_log.h"

#include <cstdint>

#include "base/log.h"
#include "base/strings.h"
#include "database/diagnostics.h"
#include "engine/ingest/names.h"

namespace orderloader::ingest {

Error RejectionLog::Write() {
  if (entries_.size() == written_) return {};
  if (log_ == nullptr) {
    if (Error err = open(); !err.ok()) {
      log_.reset();
      Errorln("Error creating rejection log file: ", err);
      return err;
    }
  }
  const int64_t keptSize = log_->SizeAtOpen() + static_cast<int64_t>(written_);
  Error err = log_->Write(std::string_view(entries_).substr(written_));
  // Durable before the run's commit: orders stored while their reasons sit in a cache that a
  // crash or a full disk loses would leave no trace of the rejected ones.
  if (err.ok()) err = log_->Sync();
  if (err.ok() && keptSize == 0) err = fs_.SyncDir(inbox_);  // the new file's name too
  if (!err.ok()) {
    std::string report = variant_.writeFailureOwnLine
                             ? StrCat("Error writing to rejection log file:  ", err.message(), "\n")
                             : StrCat("Error writing to rejection log file: ", err.message());
    // On standard output, where this message has always been, through the diagnostics' sink.
    database::PrintDiagnosticRaw(report);
    // A part of an entry left behind would be followed by the whole entry when the run that
    // stores these files writes them again.
    if (written_ == 0) {
      undoWritten();
    } else {
      IgnoreError(log_->Truncate(keptSize));
    }
    return err;
  }
  written_ = entries_.size();
  return {};
}

Error RejectionLog::open() {
  const std::string stamp = FileStamp(clock_.Now());
  // Two runs within one second share the name: the later one appends, so no entry is lost.
  // The name is predictable and the inbox writable by others: OpenForAppend follows no link,
  // does not wait at a named pipe and takes nothing but the service's own file. What a sender
  // put at the name ahead of the run must not keep its reasons from being written (the run
  // would store nothing, at every run): the log goes to the next free name instead, which the
  // default fileLogExp still matches and the mailer sends as any other.
  Error first;
  for (int n = 1; n <= kRejectionLogNames; ++n) {
    path_ = JoinPath(inbox_, RejectionLogName(stamp, n, variant_.rejectLogSuffix));
    Error err = fs_.OpenForAppend(path_, &log_);
    if (err.ok()) {
      if (!first.ok()) Warnln("Rejection log name taken, writing", path_, "instead:", first);
      return {};
    }
    if (!err.Is(kNotOwnFile)) return err;
    if (first.ok()) first = err;
  }
  return first;
}

void RejectionLog::undoWritten() {
  if (log_ != nullptr) {
    const int64_t before = log_->SizeAtOpen();
    if (before > 0) {
      // Another run's entries of the same second stay; only this run's go.
      IgnoreError(log_->Truncate(before));
      IgnoreError(log_->Sync());
    }
    IgnoreError(log_->Close());
    if (before == 0) IgnoreError(fs_.Remove(path_));
    log_.reset();
  }
  written_ = 0;
}

void RejectionLog::TakeBack() {
  entries_.clear();
  undoWritten();
}

void RejectionLog::Keep() {
  if (log_ != nullptr) {
    // Written and synced already: a failed close loses nothing of it.
    IgnoreError(log_->Close());
    log_.reset();
  }
  written_ = 0;
  entries_.clear();
}

}  // namespace orderloader::ingest
