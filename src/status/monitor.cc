/*
 * Keeps a program's counts and gauges under a mutex and publishes them as a metrics file and as
 * systemd status lines. At construction the previous file is read back, so the counters go on
 * across restarts. After that, finished runs and mails update the numbers, look at the gauges
 * again and rewrite the file; database contacts and refreshes rewrite it only when something
 * changed. Callers supply the gauges as functions, which run while the lock is held. For a single
 * run outside the schedule, other functions work out the exit status and a summary line.
 */
#include "status/monitor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/command_line.h"
#include "base/exit_status.h"
#include "base/fd.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/strings.h"
#include "re2/re2.h"

namespace orderloader::status {

Error SendNotify(std::string_view socketPath, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free: a name that exactly fills sun_path is refused, so the zeroed addr
  // terminates any name accepted.
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
    return Error(StrCat("notify socket ", socketPath, ": name too long or empty"));
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // Abstract names are compared over the given length, zero bytes included. That is why sendto
  // gets offsetof plus the name's size and not sizeof(addr), which would add the padding to the
  // name.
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
  // Copies of the returned function share this flag. exchange gives back the old value, so among
  // threads failing together one logs and the rest stay quiet.
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return [path = std::string(socketPath), logged](std::string_view state) {
    // A lost status line is no reason to disturb a run: the next one follows. Said once, as a
    // reader that never comes would otherwise fill the log.
    if (Error err = SendNotify(path, state); !err.ok() && !logged->exchange(true)) {
      Warnln("Notify message dropped (later drops are not logged):", err);
    }
  };
}

Error ReplaceFile(const std::string& path, std::string_view content) {
  // A temporary file of its own beside the target, created exclusively and not through a link:
  // the metrics directory may be shared with other writers, and a link planted at a fixed
  // temporary name would have us truncate whatever it points at. Readable by all whatever the
  // unit's umask: a collector runs as a user of its own, and the file holds counts and times,
  // no secret.
  PosixFileSystem fs;
  return fs.WriteReplacing(path, content, 0644, /*sync=*/false);
}

namespace {

// CarryOver reads the sample line back after a restart. A change to the prefix, the label or the
// space before the value must be made there too, or the counts start again from zero.
void metric(std::string* out, std::string_view program, std::string_view name,
            std::string_view type, std::string_view help, std::string_view value) {
  absl::StrAppendFormat(out, "# HELP orderloader_%s %s\n# TYPE orderloader_%s %s\n", name, help,
                        name, type);
  absl::StrAppendFormat(out, "orderloader_%s{program=\"%s\"} %s\n", name, program, value);
}

// Three decimals, so a time carried over a restart is kept to the millisecond. The epoch gives
// "0.000", meaning none yet.
std::string seconds(absl::Time t) {
  return absl::StrFormat("%.3f", absl::ToDoubleSeconds(t - absl::UnixEpoch()));
}

// A label value of the text format: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string FormatMetrics(const Metrics& m, std::string_view program) {
  std::string out;
  auto counter = [&](std::string_view name, std::string_view help, int64_t v) {
    metric(&out, program, name, "counter", help, absl::StrCat(v));
  };
  counter("runs_total", "Ingestion runs since the counters started (kept across restarts).",
          m.runs);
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
  // Written so that CarryOver can tell counters with a known start from a file that lacks one.
  metric(&out, program, "counters_start_timestamp_seconds", "gauge",
         "Since when the counters count, across restarts (Unix time).", seconds(m.countersStart));
  // The value is constant; the information is in the labels. CarryOver passes over this line, as a
  // comma and not a closing brace follows the program label.
  absl::StrAppendFormat(&out,
                        "# HELP orderloader_build_info The version and commit of the program.\n"
                        "# TYPE orderloader_build_info gauge\n"
                        "orderloader_build_info{program=\"%s\",version=\"%s\",commit=\"%s\"} 1\n",
                        program, labelValue(Version()), labelValue(Commit()));
  // A negative value stands for "not known" here and in the two gauges below. The metric is then
  // left out, so that nobody takes a made-up 0 for a fact.
  if (m.databaseUp >= 0) {
    metric(&out, program, "database_up", "gauge",
           "Whether the last contact with the database succeeded (1) or failed (0).",
           absl::StrCat(m.databaseUp));
  }
  if (m.inboxFiles >= 0) {
    metric(&out, program, "inbox_files", "gauge",
           "Order files waiting in the inbox, as of the last run or check.",
           absl::StrCat(m.inboxFiles));
  }
  if (m.leaseHeld >= 0) {
    metric(&out, program, "lease_held", "gauge",
           "Whether this instance holds the inbox's lease and works it (1) or stands by (0).",
           absl::StrCat(m.leaseHeld));
  }
  return out;
}

// Reads a file written by FormatMetrics back into *m, line by line. It returns false and leaves *m
// alone if no usable sample of this program is found. The database, inbox and lease gauges are not
// taken over, because they describe the present and not the past.
bool CarryOver(std::string_view text, std::string_view program, Metrics* m) {
  // The program's name is part of the match, so samples of another program are passed over. The
  // closing brace and the space mark where the value starts.
  const std::string labels = StrCat("{program=\"", program, "\"} ");
  Metrics got = *m;  // the counters of the file are taken only with their start time (below)
  bool any = false, countersStarted = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a line feed is still handled: the remaining text is consumed whole and
    // the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with("orderloader_")) continue;
    const size_t at = line.find(labels);
    if (at == std::string_view::npos) continue;
    // "orderloader_" is 12 characters long. From orderloader_runs_total{program="p"} 7 this takes
    // "runs_total", and the value below is "7".
    const std::string_view name = line.substr(12, at - 12);
    double v = 0;
    const std::string_view value = line.substr(at + labels.size());
    // The range test comes before the cast to int64_t, which is undefined for a double that does
    // not fit. Up to this limit a double also holds whole numbers exactly, so counts survive the
    // round trip.
    if (!absl::SimpleAtod(absl::string_view(value.data(), value.size()), &v) || !std::isfinite(v) ||
        v < 0 || v > 9e15) {
      continue;  // not a value this program writes
    }
    any = true;
    const auto count = static_cast<int64_t>(v);
    const absl::Time when = absl::UnixEpoch() + absl::Seconds(v);
    if (name == "last_success_timestamp_seconds") got.lastSuccess = when;
    if (name == "last_mail_success_timestamp_seconds") got.lastMailSuccess = when;
    // A start time of 0 does not count as one; the counters are then treated as having no known
    // start.
    if (name == "counters_start_timestamp_seconds" && v > 0) {
      got.countersStart = when;
      countersStarted = true;
    }
    if (name == "last_run_duration_seconds") got.lastRunDuration = absl::Seconds(v);
    if (name == "runs_total") got.runs = count;
    if (name == "runs_failed_total") got.runsFailed = count;
    if (name == "files_stored_total") got.filesStored = count;
    if (name == "orders_stored_total") got.ordersStored = count;
    if (name == "orders_rejected_total") got.ordersRejected = count;
    if (name == "save_attempts_failed_total") got.saveAttemptsFailed = count;
    if (name == "mails_sent_total") got.mailsSent = count;
    if (name == "mails_failed_total") got.mailsFailed = count;
  }
  if (!any) return false;
  // Counters without their start time would contradict countersStart, which is already set to this
  // start. In that case just the two success times are taken, and the counters keep what *m held.
  if (countersStarted) {
    *m = got;
  } else {
    m->lastSuccess = got.lastSuccess;
    m->lastMailSuccess = got.lastMailSuccess;
  }
  return true;
}

// Returns -1 if the pattern does not compile or the directory cannot be listed, and FormatMetrics
// leaves out a negative count. An empty inbox gives 0, so the two cases stay apart.
int64_t CountInboxFiles(FileSystem& fs, const std::string& inbox, std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  std::vector<DirEntry> entries;
  if (!re.ok() || !fs.List(inbox, &entries).ok()) return -1;
  int64_t n = 0;
  for (const DirEntry& e : entries) {
    // As the run picks them: the entry's own type (links are not followed), no dot files.
    if (e.type != EntryType::kRegular || e.name.starts_with('.')) continue;
    // A partial match: the pattern may match anywhere in the name unless it has anchors of its
    // own.
    if (RE2::PartialMatch(re2::StringPiece(e.name.data(), e.name.size()), re)) ++n;
  }
  return n;
}

std::string StatusText(absl::Time when, absl::TimeZone zone, const ingest::RunStats& stats,
                       const Error& err) {
  std::string text = absl::StrFormat("Last run %s: %d files, %d orders stored, %d rejected",
                                     absl::FormatTime("%Y-%m-%d %H:%M:%S", when, zone), stats.files,
                                     stats.ordersStored, stats.ordersRejected);
  if (!err.ok()) StrAppend(&text, "; last error: ", err.message());
  return text;
}

// Combines three outcomes into one status, keeping the worse at each step. Refused files do not
// have to make the run return an error, so they are counted separately: with both errors ok and
// filesRefused at 1, the data error still enters the result.
int OnceStatus(const Error& ingested, const ingest::RunStats& stats, const Error& mailed) {
  int status = ExitStatusOf(ingested);
  if (stats.filesRefused > 0) status = WorseStatus(status, kExitDataErr);
  return WorseStatus(status, ExitStatusOf(mailed));
}

namespace {

std::string_view statusMeaning(int status) {
  switch (status) {
    case kExitOk:
      return "";
    case kExitDataErr:
      return "a file could not be read";
    case kExitTempFail:
      return "a server did not answer, try again later";
    case kExitNoPerm:
      return "the account was refused";
    case kExitConfig:
      return "the configuration cannot work";
    default:
      return "the run failed";
  }
}

}  // namespace

// A negative mailsSent drops the mail part, while 0 is printed as "0 mails sent". With status 75
// the line ends "; exit status 75 (a server did not answer, try again later)"; with 0 there are no
// brackets.
std::string OnceSummary(const ingest::RunStats& stats, int64_t mailsSent, int status) {
  std::string text =
      absl::StrFormat("Once: %d files, %d orders stored, %d orders rejected, %d files refused",
                      stats.files, stats.ordersStored, stats.ordersRejected, stats.filesRefused);
  if (mailsSent >= 0) StrAppend(&text, ", ", mailsSent, " mails sent");
  StrAppend(&text, "; exit status ", status);
  if (status != kExitOk) StrAppend(&text, " (", statusMeaning(status), ")");
  return text;
}

Monitor::Monitor(std::string program, std::string metricsPath, Notifier notify,
                 FileReplacer replace, FileSystem* fs, absl::Time start)
    : program_(std::move(program)),
      metricsPath_(std::move(metricsPath)),
      notify_(std::move(notify)),
      replace_(std::move(replace)) {
  std::lock_guard<std::mutex> lock(mu_);
  // Set before CarryOver, which replaces it when the old file has a start time. On a first start,
  // or with no file to read, the counters begin at zero from this moment.
  metrics_.countersStart = start;
  std::string previous;
  if (fs != nullptr && !metricsPath_.empty() && fs->ReadFile(metricsPath_, &previous).ok()) {
    CarryOver(previous, program_, &metrics_);
  }
  // Must come after the old file was read, as it overwrites that file.
  writeLocked();  // a scrape right after start finds the file, not a missing one
}

// Installs the gauge functions and writes the file whether or not a value changed. The functions
// run with mu_ held, here and in later calls, so they must not call this Monitor, and a slow one
// holds up its other callers.
void Monitor::Observe(Gauges gauges) {
  std::lock_guard<std::mutex> lock(mu_);
  gauges_ = std::move(gauges);
  observeLocked();
  writeLocked();
}

void Monitor::DatabaseUp(bool up) {
  std::lock_guard<std::mutex> lock(mu_);
  const int now = up ? 1 : 0;
  // observeLocked stands first so that it runs each time; behind the || it would be skipped
  // whenever databaseUp had changed. Repeated contacts with the same result do not rewrite the
  // file.
  const bool changed = observeLocked() || metrics_.databaseUp != now;
  metrics_.databaseUp = now;
  if (changed) writeLocked();
}

void Monitor::Refresh() {
  std::lock_guard<std::mutex> lock(mu_);
  if (observeLocked()) writeLocked();
}

// Call with mu_ held. Returns true if the inbox count or the lease state differs from before; a
// gauge that was not supplied leaves its field as it is.
bool Monitor::observeLocked() {
  const Metrics before = metrics_;
  if (gauges_.inboxFiles) metrics_.inboxFiles = gauges_.inboxFiles();
  if (gauges_.leaseHeld) metrics_.leaseHeld = gauges_.leaseHeld() ? 1 : 0;
  return before.inboxFiles != metrics_.inboxFiles || before.leaseHeld != metrics_.leaseHeld;
}

// Needs no lock, as notify_ stays the same after construction.
void Monitor::Ready() {
  if (notify_) notify_("READY=1\nSTATUS=Started; waiting for the first run");
}

// A failed run adds its counts as well, since it may have stored files before the error; just
// lastSuccess is held back. The gauges are looked at after the run, so the inbox count shows what
// it left behind.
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
  observeLocked();
  writeLocked();
  // Still under mu_, which keeps the status lines in the order of the counted runs.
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
  // The result is not needed: the mail counters have changed, so the file is written anyway.
  observeLocked();
  writeLocked();
}

Metrics Monitor::metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_;
}

// Call with mu_ held, so that the text shows one consistent state and two writers cannot put an
// older state over a newer one. A failure is logged and left to the next write, which again holds
// everything.
void Monitor::writeLocked() {
  if (metricsPath_.empty() || !replace_) return;
  if (Error err = replace_(metricsPath_, FormatMetrics(metrics_, program_)); !err.ok()) {
    Errorln("Error writing the metrics file:", err);
  }
}

}  // namespace orderloader::status
