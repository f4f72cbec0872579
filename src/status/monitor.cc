#include "status/monitor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/strings.h"

namespace orderloader::status {

void SystemdNotify(std::string_view state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(socketPath);
  if (len >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, socketPath, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  OwnedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  // A lost status line is no reason to disturb a run: the next one follows.
  (void)::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
}

Error ReplaceFile(const std::string& path, std::string_view content) {
  // In the target's directory, so the rename stays on one file system and is atomic.
  const std::string tmp = StrCat(path, ".tmp");
  OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return PathError("open", tmp, errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return PathError("write", tmp, err);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", tmp, err);
  }
  return {};
}

namespace {

void metric(std::string* out, std::string_view program, std::string_view name,
            std::string_view type, std::string_view help, std::string_view value) {
  absl::StrAppendFormat(out, "# HELP orderloader_%s %s\n# TYPE orderloader_%s %s\n", name, help,
                        name, type);
  absl::StrAppendFormat(out, "orderloader_%s{program=\"%s\"} %s\n", name, program, value);
}

std::string seconds(absl::Time t) {
  return absl::StrFormat("%.3f", absl::ToDoubleSeconds(t - absl::UnixEpoch()));
}

}  // namespace

std::string FormatMetrics(const Metrics& m, std::string_view program) {
  std::string out;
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
  std::lock_guard<std::mutex> lock(mu_);
  writeLocked();  // a scrape right after start finds zeros, not a missing file
}

void Monitor::Ready() {
  if (notify_) notify_("READY=1\nSTATUS=Started; waiting for the first run");
}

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

Metrics Monitor::metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_;
}

void Monitor::writeLocked() {
  if (metricsPath_.empty() || !replace_) return;
  if (Error err = replace_(metricsPath_, FormatMetrics(metrics_, program_)); !err.ok()) {
    Logln("Error writing the metrics file:", err);
  }
}

}  // namespace orderloader::status
