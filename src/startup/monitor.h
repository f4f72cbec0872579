#pragma once
// What a running program tells the world about itself: systemd's notify messages (READY=1 once
// started, a STATUS= line after every run) and the metrics file in the text format a
// node_exporter textfile collector reads, rewritten after every run and every mail.
// Safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/error.h"
#include "engine/ingest/vexo.h"

namespace orderloader::startup {

// Sends one notify message ("READY=1", "STATUS=..."); a program outside systemd sends nothing.
using Notifier = std::function<void(std::string_view state)>;
// Replaces the file at path with content in one step, so a reader never sees half of it.
using FileReplacer = std::function<Error(const std::string& path, std::string_view content)>;

// The real ones: the datagram to $NOTIFY_SOCKET, and a temporary file renamed over path.
// The datagram is sent without waiting: a socket that nobody reads (its queue full) must never
// hold a run, or a stop. A message that cannot be sent is dropped; the first drop is logged.
Notifier SystemdNotifier();
Error ReplaceFile(const std::string& path, std::string_view content);
// One notify datagram to the socket at socketPath ("@..." for an abstract one), without
// waiting; the send's error when it could not go.
Error SendNotify(std::string_view socketPath, std::string_view state);

struct Metrics {
  int64_t runs = 0;
  int64_t runsFailed = 0;
  int64_t filesStored = 0;
  int64_t ordersStored = 0;
  int64_t ordersRejected = 0;
  int64_t saveAttemptsFailed = 0;
  int64_t mailsSent = 0;
  int64_t mailsFailed = 0;
  absl::Duration lastRunDuration = absl::ZeroDuration();
  absl::Time lastSuccess = absl::UnixEpoch();  // the epoch: none yet
  absl::Time lastMailSuccess = absl::UnixEpoch();
};

// The metrics as Prometheus text, each metric with its HELP and TYPE lines and the label
// program="<program>".
std::string FormatMetrics(const Metrics& m, std::string_view program);

// "Last run 2024-03-07 10:05:00: 2 files, 40 orders stored, 3 rejected" and, after a failed
// run, "; last error: <text>".
std::string StatusText(absl::Time when, absl::TimeZone zone, const ingest::RunStats& stats,
                       const Error& err);

class Monitor {
 public:
  // metricsPath empty: no metrics file.
  Monitor(std::string program, std::string metricsPath, Notifier notify, FileReplacer replace);

  void Ready();
  // After each ingestion run: its counts, its outcome, when it ended and how long it took.
  void RunDone(const ingest::RunStats& stats, const Error& err, absl::Time end,
               absl::Duration took);
  // After each mailer run that sent (or tried to send) a message.
  void MailDone(const Error& err, absl::Time end);
  Metrics metrics() const;

 private:
  void writeLocked();

  const std::string program_;
  const std::string metricsPath_;
  Notifier notify_;
  FileReplacer replace_;
  mutable std::mutex mu_;
  Metrics metrics_;
};

}  // namespace orderloader::startup
