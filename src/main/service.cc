#include "main/service.h"

#include <cassert>

#include "base/banner.h"
#include "base/cron/scheduler.h"
#include "base/exit_status.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/archiving.h"
#include "engine/logger/logger.h"
#include "main/mail_check.h"
#include "startup/signals.h"

namespace orderloader::app {

Service::Service(const config::Config& cfg, database::Db* db, Clock& clock, FileSystem& fs,
                 MailerRun mailer, status::Monitor* monitor)
    : cfg_(cfg),
      db_(db),
      clock_(clock),
      mailer_(std::move(mailer)),
      monitor_(monitor),
      s(cfg, DataCache.References(), db, clock, fs) {}

Error Service::cacheRefresh() {
  Logln("Begin refreshing data cache");
  std::string_view what;
  Error err = ingest::RefreshCache(*db_, clock_, &DataCache, /*allColumns=*/false, &what);
  if (!err.ok()) {
    Errorln(what, err);
    return err;  // logged here; the run goes on with the cache as it stands
  }
  Logln("Done refreshing data cache");
  return {};
}

void Service::invokeDataIngest() {
  Guarded(guard, "The task IngestVexoOrder() is still running, so skip the current invocation",
          [this] {
            if (lease_ != nullptr && !lease_->MayWork()) return;  // a standby: the lease logged it
            IgnoreError(ingestOnce());
          });
}

Error Service::ingestOnce() {
  const auto started = clock_.Monotonic();
  // Every run reaches the database, also one that finds the inbox empty: a run that could not
  // is a failed run, so that the metrics, the status and --once's exit status say so.
  Error reached;
  if (ingest::RefreshDue(DataCache, clock_, kRefreshAge)) {
    reached = cacheRefresh();
  } else {
    reached = ping();
  }
  Error err = s.IngestVexoOrder();
  if (!err.ok()) LogError(StrCat("Error when Invoking IngestVexoOrder ", err.message()));
  // The database's own answer says more than what the run made of it ("try again" or "fix the
  // password"), unless the run's failure was its own.
  if (!reached.ok() && (err.ok() || ExitStatusOf(reached) != kExitFailed)) err = reached;
  if (monitor_ != nullptr) {
    monitor_->RunDone(s.stats, err, clock_.Now(), absl::FromChrono(clock_.Monotonic() - started));
  }
  return err;
}

void Service::invokeMailer() {
  Guarded(guard, "The task ReadLogs(*cfg) is still running, so skip the current invocation",
          [this] {
            if (lease_ != nullptr && !lease_->MayWork()) return;  // only the active one mails
            config::Config copy = cfg_;
            if (Error err = mailer_(std::move(copy)); !err.ok()) {
              FatalText(StrCat("Error: ", err.message()));
            }
          });
}

Error Service::ping() {
  Error err = db_->Ping();
  if (!err.ok()) LogError(StrCat("Error pinging database ", err.message()));
  if (monitor_ != nullptr) monitor_->DatabaseUp(err.ok());
  return err;
}

namespace {

// Counts what the mailer hands to the server, for the metrics.
class CountingMailer final : public email::Mailer {
 public:
  CountingMailer(email::SmtpDialer& dialer, Clock& clock, status::Monitor& monitor)
      : real_(dialer), clock_(clock), monitor_(monitor) {}
  Error Send(const email::Email& email, const email::Message& msg, Error* quit) override {
    Error err = real_.Send(email, msg, quit);
    monitor_.MailDone(err, clock_.Now());
    return err;
  }

 private:
  email::SmtpMailer real_;
  Clock& clock_;
  status::Monitor& monitor_;
};

}  // namespace

int Run(Clock& clock, FileSystem& fs, database::DbOpener openDb, email::SmtpDialer& dialer,
        const std::function<bool()>& stop, const startup::Invocation& inv,
        LeaseStoreOpener openLease, bool watchSignals) {
  const bool check = inv.cmd.check;
  if (!check) PrintBanner(Banner());
  // Start-up's objects live as long as Run, which in the service is as long as the process.
  const config::Config cfg = startup::LoadConfig(fs, config::ConfigSchema, inv);
  if (check) {
    return startup::RunCheck(kProgram, inv, cfg, fs, openDb,
                             [&](const config::Config& c) { return CheckMailServer(c, dialer); });
  }
  // Made before any other task starts: the signals are blocked for all of them.
  std::unique_ptr<startup::SignalWatcher> signals;
  if (watchSignals) {
    signals = std::make_unique<startup::SignalWatcher>(std::string(kProgram.name), inv.notify);
  }
  // The inbox is this program's from here on, before anything else (--once included): one
  // process per inbox, for the life of the process. A second one (started by hand beside the
  // unit, or orderloader-basic) would store every order twice. With ha.lease the instances
  // share the lock, and the lease keeps all but one of them, on every host, from working
  // (below); a process without it never works beside them.
  std::unique_ptr<FileLock> inboxLock;
  const Error locked = ingest::LockInbox(
      fs, cfg.FileParams.Path, cfg.Ha.Lease.empty() ? LockMode::kExclusive : LockMode::kShared,
      &inboxLock);
  if (locked.Is(kLockHeld) || locked.Is(kLockHeldShared)) return kExitTempFail;
  // Without the lock nothing would keep a second process off the inbox: no start.
  const bool refused =
      startup::LogProblems(startup::ConfigProblems(fs, cfg, kProgram, inv)) || !locked.ok();

  // A refused configuration (ha's settings among its problems) ends below, after its lines.
  Ha ha;
  if (Error err = refused ? Error()
                          : MakeHa(cfg, clock, openLease ? openLease : MariaDbLeaseStoreOpener(),
                                   ThisHolder(), &ha);
      !err.ok()) {
    FatalText(StrCat("Error in the ha settings: ", err.message()), kExitConfig);
  }

  database::OpenOptions options;
  options.bulk = cfg.Database.Bulk;
  std::unique_ptr<database::Db> db;
  const Error opened = openDb(cfg.Database.Dsn, options, &db);
  if (!opened.ok()) Errorln("Error connecting to the database:", opened);
  // Also a failed opening gives a handle: it connects by itself once the server answers.
  assert(db != nullptr && "the opener handed back no database");
  status::Monitor monitor(std::string(kProgram.name), cfg.Metrics.Textfile, inv.notify,
                          inv.replaceFile, &fs, clock.Now());
  monitor.DatabaseUp(opened.ok());
  CountingMailer mailer(dialer, clock, monitor);
  logger::Log l;
  Service service(
      cfg, db.get(), clock, fs,
      [&](config::Config copy) { return l.ReadLogs(std::move(copy), fs, mailer); }, &monitor);

  // Stopped, and the lease given up, after the scheduler below and its firings have ended.
  std::unique_ptr<LeaseTask> leaseTask;
  // The stop signals give the lease up through the task: taken back before the task goes.
  struct ForgetStopAction {
    startup::SignalWatcher* signals;
    ~ForgetStopAction() {
      if (signals != nullptr) signals->OnStop(nullptr);
    }
  } forgetStopAction{signals.get()};

  // Declared last, so it is stopped, and its firings have ended, before anything they use goes.
  // With the signals watched, the real clock: a stop must not wait for the next activation.
  cron::InterruptibleWaiter waiter;
  cron::Scheduler c(clock, LocalZone(), signals ? &waiter : nullptr);
  if (Error err = c.Add(cfg.Scheduler.CronExpr, [&] { service.invokeDataIngest(); }); !err.ok()) {
    FatalText(StrCat("Error adding cron job:", err.message()), kExitConfig);
  }
  if (Error err = c.Add(cfg.Scheduler.CronExprMailer, [&] { service.invokeMailer(); }); !err.ok()) {
    FatalText(StrCat("Error adding cron job:", err.message()), kExitConfig);
  }
  if (refused) startup::Refuse(kProgram, inv);
  // With ha.lease the lease takes the place of the one-host inbox lock, so instances on one host
  // stand by as those on others do. Its first take or poll comes before the first run.
  if (ha.lease) {
    service.UseLease(ha.lease.get());
    ha.lease->Tick();
    leaseTask = std::make_unique<LeaseTask>(*ha.lease, clock);
    if (signals) signals->OnStop([&] { leaseTask->Stop(); });
  }
  status::Gauges gauges;
  gauges.inboxFiles = [&] {
    return status::CountInboxFiles(fs, cfg.FileParams.Path, cfg.FileParams.FileExp);
  };
  if (ha.lease) gauges.leaseHeld = [&] { return ha.lease->active(); };
  monitor.Observe(std::move(gauges));

  if (inv.cmd.once) {
    // A standby has nothing to do, and that is no failure: the lease's line ("Standing by:
    // ...") said who works the inbox. A lease that could not be read is one (below).
    if (ha.lease && !ha.lease->MayWork() && ha.lease->heldByAnother()) return kExitOk;
    const Error ingested = service.ingestOnce();
    Error mailed;
    if (inv.cmd.mail && (!ha.lease || ha.lease->MayWork())) {
      config::Config copy = cfg;
      mailed = l.ReadLogs(std::move(copy), fs, mailer);
      if (!mailed.ok()) Errorln("Error:", mailed);
    }
    const int exitStatus = status::OnceStatus(ingested, service.s.stats, mailed);
    const std::string summary =
        status::OnceSummary(service.s.stats, monitor.metrics().mailsSent, exitStatus);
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
      clock.Sleep(kPingInterval);
    } else if (signals->WaitForStop(kPingInterval)) {
      break;
    }
    IgnoreError(service.ping());  // logged and told to the metrics
  }
  // Then the scheduler stops and waits for the firing under way to end (declared last, it goes
  // first), and the lease, when there is one, is given up.
  return kExitOk;
}

}  // namespace orderloader::app
