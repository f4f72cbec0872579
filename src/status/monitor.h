#pragma once
// What a running program tells the world about itself: systemd's notify messages (READY=1 once
// started, a STATUS= line after every run) and the metrics file in the text format a
// node_exporter textfile collector reads, rewritten after every run and every mail.
// Safe from any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "engine/ingest/run_stats.h"

namespace orderloader::status {

// Sends one notify message ("READY=1", "STATUS=..."); a program outside systemd sends nothing.
using Notifier = std::function<void(std::string_view state)>;
// Replaces the file at path with content in one step, so a reader never sees half of it.
using FileReplacer = std::function<Error(const std::string& path, std::string_view content)>;

// The real ones: the datagram to $NOTIFY_SOCKET, and a temporary file renamed over path.
// The datagram is sent without waiting: a socket that nobody reads (its queue full) must never
// hold a run, or a stop. A message that cannot be sent is dropped; the first drop is logged.
// No notifier (empty) outside systemd.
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
  // Since when the counters count: the first start without a metrics file to carry on from.
  absl::Time countersStart = absl::UnixEpoch();
  // The gauges of the present state; -1: not known yet, or (the lease) not in
  // several-instances mode. An unknown one has no sample in the file.
  int databaseUp = -1;
  int64_t inboxFiles = -1;
  int leaseHeld = -1;
};

// The metrics as Prometheus text, each metric with its HELP and TYPE lines and the label
// program="<program>"; orderloader_build_info also carries version and commit.
std::string FormatMetrics(const Metrics& m, std::string_view program);

// What a restart (or the next run from a timer) carries on from the metrics file the last
// process of this program wrote: the last successes, and the counters with their start time
// and the last run's duration, so that an alert on the time of the last success does not fire
// for a restart and a rate over the counters sees no reset. Counters are taken only together
// with their start time, and only samples of this program; the present-state gauges are not
// taken. Returns false, leaving *m alone, when the text holds nothing of this program.
bool CarryOver(std::string_view text, std::string_view program, Metrics* m);

// The order files waiting in the inbox: the regular files whose names do not start with a dot
// and contain a match of pattern. -1 when the inbox cannot be listed or the pattern does not
// compile.
int64_t CountInboxFiles(FileSystem& fs, const std::string& inbox, std::string_view pattern);

// Where the present-state gauges come from; each is asked at every write of the file.
struct Gauges {
  std::function<int64_t()> inboxFiles;  // empty: not reported
  std::function<bool()> leaseHeld;      // empty: not in several-instances mode
};

// "Last run 2024-03-07 10:05:00: 2 files, 40 orders stored, 3 rejected" and, after a failed
// run, "; last error: <text>".
std::string StatusText(absl::Time when, absl::TimeZone zone, const ingest::RunStats& stats,
                       const Error& err);

// The exit status of a --once: the worst (WorseStatus) of the ingestion's (ExitStatusOf), 65
// when it refused a file, and the mail run's.
int OnceStatus(const Error& ingested, const ingest::RunStats& stats, const Error& mailed);

// The last line of a --once: "Once: 2 files, 40 orders stored, 3 orders rejected, 0 files
// refused, 1 mails sent; exit status 0" (no mails without a mailer, mailsSent < 0), and after
// the status what it means when it is not 0.
std::string OnceSummary(const ingest::RunStats& stats, int64_t mailsSent, int status);

class Monitor {
 public:
  // metricsPath empty: no metrics file. With fs, the file there is is read first and carried
  // on from (CarryOver); start is when counting began where there is nothing to carry on from.
  Monitor(std::string program, std::string metricsPath, Notifier notify, FileReplacer replace,
          FileSystem* fs = nullptr, absl::Time start = absl::UnixEpoch());

  // The present-state gauges from here on; rewrites the file.
  void Observe(Gauges gauges);
  // Whether the last contact with the database succeeded; rewrites the file when it changed.
  void DatabaseUp(bool up);
  // Rewrites the file when a gauge changed (the backlog, the lease), between runs.
  void Refresh();

  void Ready();
  // After each ingestion run: its counts, its outcome, when it ended and how long it took.
  void RunDone(const ingest::RunStats& stats, const Error& err, absl::Time end,
               absl::Duration took);
  // After each mailer run that sent (or tried to send) a message.
  void MailDone(const Error& err, absl::Time end);
  Metrics metrics() const;

 private:
  void writeLocked();
  // Asks the gauges; true when one of them changed.
  bool observeLocked();

  const std::string program_;
  const std::string metricsPath_;
  Notifier notify_;
  FileReplacer replace_;
  mutable std::mutex mu_;
  Metrics metrics_;
  Gauges gauges_;
};

}  // namespace orderloader::status
