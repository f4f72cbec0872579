#include "basic/main/basic.h"

#include <cstdio>

#include "base/banner.h"
#include "base/cron/scheduler.h"
#include "base/exit_status.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/archiving.h"
#include "engine/ingest/run.h"
#include "startup/signals.h"

namespace orderloader::basic {

namespace {

database::OpenOptions openOptions(const config::Config& config) {
  database::OpenOptions options;
  options.bulk = config.Database.Bulk;
  return options;
}

}  // namespace

Basic::Basic(Clock& clock, FileSystem& fs, database::DbOpener opener, status::Monitor* monitor)
    : clock_(clock), fs_(fs), opener_(std::move(opener)), monitor_(monitor) {}

Error Basic::initialize(const config::Config& config) {
  Logln("Begin refreshing data cache");
  std::unique_ptr<database::Db> db;
  Error opened = opener_(config.Database.Dsn, openOptions(config), &db);
  if (monitor_ != nullptr) monitor_->DatabaseUp(opened.ok());
  if (!opened.ok()) {
    db.reset();  // a failed connection of a run is dropped at once
    Errorln("Error connecting to the database:", opened);
    return opened;
  }
  std::string_view what;
  if (Error err = ingest::RefreshCache(*db, clock_, &DataIngest, /*allColumns=*/true, &what);
      !err.ok()) {
    Fatal(what, err);
  }
  Logln("Done refreshing data cache");
  return {};
}

void Basic::invoke(config::Config config) {
  Guarded(guard, "The task is still running, so skip the current invocation",
          [&] { IgnoreError(runOnce(config)); });
}

Error Basic::runOnce(const config::Config& config, ingest::RunStats* runStats) {
  const auto started = clock_.Monotonic();
  ingest::RunStats stats;
  auto told = [&](Error err) {
    if (runStats != nullptr) *runStats = stats;
    if (monitor_ != nullptr) {
      monitor_->RunDone(stats, err, clock_.Now(), absl::FromChrono(clock_.Monotonic() - started));
    }
    return err;
  };
  if (ingest::RefreshDue(DataIngest, clock_, kRefreshAge)) {
    if (Error err = initialize(config); !err.ok()) return told(err);
  }
  std::unique_ptr<database::Db> db;
  Error opened = opener_(config.Database.Dsn, openOptions(config), &db);
  if (monitor_ != nullptr) monitor_->DatabaseUp(opened.ok());
  if (!opened.ok()) {
    db.reset();  // a failed connection of a run is dropped at once
    Errorln("Error connecting to the database:", opened);
    return told(opened);
  }
  ingest::Vexo engine(config, DataIngest.References(), db.get(), clock_, fs_,
                      ingest::Variant::Basic());
  Error err = engine.IngestVexoOrder();
  if (err.Is(ingest::kStop)) {
    ExitFatal();  // the engine has logged why; the rest of the run stays as it stood
  } else if (!err.ok()) {
    LogError(StrCat("Error when Invoking IngestVexoOrder ", err.message()));
  }
  stats = engine.stats;
  return told(err);
  // The engine and its connection end with this scope.
}

namespace {

// A braille picture of a cat under the moon, each line indented by one tab.
constexpr std::string_view kBanner =
    "\t⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣀⣀⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀\n"
    "\t⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣴⣿⣿⣿⣿⣦⡀⠀⠀⠀⠀⠀⠀⠀\n"
    "\t⠀⠀⠀⠀⠀⠀⠀⠀⠀⣿⣿⣿⣿⣿⣿⣿⣿⠀⠀⠀⠀⠀⠀⠀\n"
    "\t⠀⠀⠀⠀⠀⠀⠀⠀⠀⠙⢿⣿⣿⣿⣿⡿⠋⠀⠀⠀⠀⠀⠀⠀\n"
    "\t⠀⠀⣠⡀⠀⣀⣄⠀⠀⠀⠀⠉⠉⠉⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀\n"
    "\t⠀⠀⣿⣿⣾⣿⣿⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀\n"
    "\t⠀⢀⣿⣿⣿⣿⣿⣧⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀\n"
    "\t⣶⣾⣿⣿⣿⣿⣿⣿⣷⣶⣶⣶⣶⣶⣶⣶⣶⣶⣶⣶⣶⣶⣶⣶\n"
    "\t⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿\n";

}  // namespace

int Run(Clock& clock, FileSystem& fs, database::DbOpener openDb, const std::function<bool()>& stop,
        const startup::Invocation& inv, bool watchSignals) {
  const bool check = inv.cmd.check;
  if (!check) PrintBanner(StrCat(kBanner, kGreeting));
  // Start-up's objects live as long as Run, which in the service is as long as the process.
  const config::Config cfg = startup::LoadConfig(fs, config::BasicSchema, inv);
  if (check) return startup::RunCheck(kProgram, inv, cfg, fs, openDb, {});
  // Made before any other task starts: the signals are blocked for all of them.
  std::unique_ptr<startup::SignalWatcher> signals;
  if (watchSignals) {
    signals = std::make_unique<startup::SignalWatcher>(std::string(kProgram.name), inv.notify);
  }
  // The inbox is this program's from here on, before anything else (--once included): one
  // process per inbox, orderloader or orderloader-basic, for the life of the process.
  std::unique_ptr<FileLock> inboxLock;
  const Error locked = ingest::LockInbox(fs, cfg.FileParams.Path, LockMode::kExclusive, &inboxLock);
  if (locked.Is(kLockHeld) || locked.Is(kLockHeldShared)) return kExitTempFail;
  // Without the lock nothing would keep a second process off the inbox: no start.
  const bool refused =
      startup::LogProblems(startup::ConfigProblems(fs, cfg, kProgram, inv)) || !locked.ok();
  status::Monitor monitor(std::string(kProgram.name), cfg.Metrics.Textfile, inv.notify,
                          inv.replaceFile, &fs, clock.Now());
  monitor.Observe({.inboxFiles = [&] {
    return status::CountInboxFiles(fs, cfg.FileParams.Path, cfg.FileParams.FileExp);
  }});
  Basic basic(clock, fs, std::move(openDb), &monitor);
  // Declared last, so it is stopped, and its firings have ended, before anything they use goes.
  // With the signals watched, the real clock: a stop must not wait for the next activation.
  cron::InterruptibleWaiter waiter;
  cron::Scheduler c(clock, LocalZone(), signals ? &waiter : nullptr);
  if (Error err = c.Add(cfg.Scheduler.CronExpr, [&] { basic.invoke(cfg); }); !err.ok()) {
    FatalText(StrCat("Error adding cron job:", err.message()), kExitConfig);
  }
  if (refused) startup::Refuse(kProgram, inv);
  if (inv.cmd.once) {
    ingest::RunStats stats;
    const Error err = basic.runOnce(cfg, &stats);
    const int exitStatus = status::OnceStatus(err, stats, Error());
    const std::string summary = status::OnceSummary(stats, /*mailsSent=*/-1, exitStatus);
    if (exitStatus == kExitOk) {
      LogText(summary);
    } else {
      LogError(summary);
    }
    return exitStatus;
  }
  c.Start();
  monitor.Ready();
  while (!(stop && stop())) {
    if (!signals) {
      clock.Sleep(kIdleWait);
    } else if (signals->WaitForStop(kIdleWait)) {
      break;
    }
    monitor.Refresh();  // the backlog between runs
  }
  // Then the scheduler stops and waits for the firing under way to end (declared last, it goes
  // first).
  return kExitOk;
}

}  // namespace orderloader::basic
