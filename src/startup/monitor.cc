/*
 * Keeps running counts under a mutex and shows them in two places: a metrics text file and status
 * lines sent as datagrams to systemd. A finished ingestion run updates the counts, rewrites the
 * whole file and then sends its status line, all under one lock; a mail run does the same without
 * a status line. Writing and sending are functions handed in at construction, and an empty one is
 * skipped. A failed write is logged and goes no further, so reporting does not change a run's
 * outcome.
 */
#include "startup/monitor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/strings.h"

namespace orderloader::startup {

Error SendNotify(std::string_view socketPath, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for a final zero byte: a name that exactly fills sun_path is refused, and
  // since addr starts zeroed, any accepted name is terminated.
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
    return Error(StrCat("notify socket ", socketPath, ": name too long or empty"));
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // The address length passed to sendto covers just the name's own bytes. In an abstract name each
  // counted byte is significant, so passing sizeof(addr) would address a different socket, padded
  // with zeros.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  OwnedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error(StrCat("socket: ", ErrnoText(errno)));
  // MSG_DONTWAIT: with the reader's queue full, sendto would wait for it for ever, and the run
  // with it, holding the job guard.
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size())) < 0) {
    return Error(StrCat("send to ", socketPath, ": ", ErrnoText(errno)));
  }
  return {};
}

Notifier SystemdNotifier() {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0') return {};  // not under systemd
  // Shared, because a std::function may be copied: the copies then use one flag. exchange returns
  // the old value, so of several threads failing at once a single one logs.
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return [path = std::string(socketPath), logged](std::string_view state) {
    // A lost status line is no reason to disturb a run: the next one follows. Said once, as a
    // reader that never comes would otherwise fill the log.
    if (Error err = SendNotify(path, state); !err.ok() && !logged->exchange(true)) {
      Logln("Notify message dropped (later drops are not logged):", err);
    }
  };
}

Error ReplaceFile(const std::string& path, std::string_view content) {
  // A temporary file of its own beside the target, created exclusively and not through a link:
  // the metrics directory may be shared with other writers, and a link planted at a fixed
  // temporary name would have us truncate whatever it points at.
  PosixFileSystem fs;
  return fs.WriteReplacing(path, content, 0644, /*sync=*/false);
}

namespace {

// Appends one metric as three lines. For program "p", runs_total at 7 ends with:
// orderloader_runs_total{program="p"} 7.
void metric(std::string* out, std::string_view program, std::string_view name,
            std::string_view type, std::string_view help, std::string_view value) {
  absl::StrAppendFormat(out, "# HELP orderloader_%s %s\n# TYPE orderloader_%s %s\n", name, help,
                        name, type);
  absl::StrAppendFormat(out, "orderloader_%s{program=\"%s\"} %s\n", name, program, value);
}

// Unix time with milliseconds; the epoch itself gives "0.000", which the help texts explain as
// "none yet".
std::string seconds(absl::Time t) {
  return absl::StrFormat("%.3f", absl::ToDoubleSeconds(t - absl::UnixEpoch()));
}

}  // namespace

std::string FormatMetrics(const Metrics& m, std::string_view program) {
  std::string out;
  // Counters only grow while the program runs; the values that are replaced or can fall are
  // written below as gauges.
  auto counter = [&](std::string_view name, std::string_view help, int64_t v) {
    metric(&out, program, name, "counter", help, absl::StrCat(v));
  };
  counter("runs_total", "Ingestion runs since the program started.", m.runs);
  counter("runs_failed_total", "Ingestion runs that returned an error.", m.runsFailed);
  counter("files_stored_total", "Order files archived after their orders were stored.",
          m.filesStored);
  counter("orders_stored_total", "Orders stored in the database.", m.ordersStored);
  counter("orders_rejected_total", "Orders rejected by validation.", m.ordersRejected);
  counter("save_attempts_failed_total", "Save attempts that failed and were retried or given up.",
          m.saveAttemptsFailed);
  counter("mails_sent_total", "Rejection-log mails the server accepted.", m.mailsSent);
  counter("mails_failed_total", "Rejection-log mail runs that failed.", m.mailsFailed);
  metric(&out, program, "last_run_duration_seconds", "gauge",
         "How long the last ingestion run took.",
         absl::StrFormat("%.3f", absl::ToDoubleSeconds(m.lastRunDuration)));
  metric(&out, program, "last_success_timestamp_seconds", "gauge",
         "When the last successful ingestion run ended (Unix time; 0: none yet).",
         seconds(m.lastSuccess));
  metric(&out, program, "last_mail_success_timestamp_seconds", "gauge",
         "When the last rejection-log mail was accepted (Unix time; 0: none yet).",
         seconds(m.lastMailSuccess));
  return out;
}

// The counts are given for a failed run too, since it may have stored files before its error.
std::string StatusText(absl::Time when, absl::TimeZone zone, const ingest::RunStats& stats,
                       const Error& err) {
  std::string text = absl::StrFormat("Last run %s: %d files, %d orders stored, %d rejected",
                                     absl::FormatTime("%Y-%m-%d %H:%M:%S", when, zone), stats.files,
                                     stats.ordersStored, stats.ordersRejected);
  if (!err.ok()) StrAppend(&text, "; last error: ", err.message());
  return text;
}

Monitor::Monitor(std::string program, std::string metricsPath, Notifier notify,
                 FileReplacer replace)
    : program_(std::move(program)),
      metricsPath_(std::move(metricsPath)),
      notify_(std::move(notify)),
      replace_(std::move(replace)) {
  // writeLocked expects mu_ to be held, so the constructor takes it as the other callers do.
  std::lock_guard<std::mutex> lock(mu_);
  writeLocked();  // a scrape right after start finds zeros, not a missing file
}

// Takes no lock: it reads just notify_, which is not changed after construction.
void Monitor::Ready() {
  if (notify_) notify_("READY=1\nSTATUS=Started; waiting for the first run");
}

// A failed run still adds its counts. With 2 files, 40 orders and an error, runs and runsFailed
// rise by 1, filesStored by 2 and ordersStored by 40, while lastSuccess keeps its earlier time.
void Monitor::RunDone(const ingest::RunStats& stats, const Error& err, absl::Time end,
                      absl::Duration took) {
  std::lock_guard<std::mutex> lock(mu_);
  ++metrics_.runs;
  if (!err.ok()) ++metrics_.runsFailed;
  metrics_.filesStored += stats.files;
  metrics_.ordersStored += stats.ordersStored;
  metrics_.ordersRejected += stats.ordersRejected;
  metrics_.saveAttemptsFailed += stats.saveAttemptsFailed;
  metrics_.lastRunDuration = took;
  if (err.ok()) metrics_.lastSuccess = end;
  writeLocked();
  // Sent with mu_ still held, so status lines leave in the order the runs were counted. The
  // notifier must therefore not call back into this Monitor.
  if (notify_) notify_(StrCat("STATUS=", StatusText(end, LocalZone(), stats, err)));
}

void Monitor::MailDone(const Error& err, absl::Time end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (err.ok()) {
    ++metrics_.mailsSent;
    metrics_.lastMailSuccess = end;
  } else {
    ++metrics_.mailsFailed;
  }
  writeLocked();
}

// Returns a copy made under the lock, so the caller sees counts that belong together.
Metrics Monitor::metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_;
}

// Call with mu_ held. The file is built anew from metrics_ each time, so a write that failed is
// made good by the next one that succeeds.
void Monitor::writeLocked() {
  if (metricsPath_.empty() || !replace_) return;
  if (Error err = replace_(metricsPath_, FormatMetrics(metrics_, program_)); !err.ok()) {
    Logln("Error writing the metrics file:", err);
  }
}

}  // namespace orderloader::startup
