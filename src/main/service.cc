#include "main/service.h"

#include <cassert>

#include "base/banner.h"
#include "base/cron/scheduler.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/logger/logger.h"

namespace orderloader::app {

Service::Service(const config::Config& cfg, database::Db* db, Clock& clock, FileSystem& fs,
                 MailerRun mailer)
    : cfg_(cfg),
      db_(db),
      clock_(clock),
      mailer_(std::move(mailer)),
      s(cfg, DataCache.References(), db, clock, fs) {}

void Service::cacheRefresh() {
  Logln("Begin refreshing data cache");
  std::string_view what;
  Error err = ingest::RefreshCache(*db_, clock_, &DataCache, /*allColumns=*/false, &what);
  if (!err.ok()) {
    Logln(what, err);
    return;  // logged here; the run goes on with the cache as it stands
  }
  Logln("Done refreshing data cache");
}

void Service::invokeDataIngest() {
  Guarded(guard, "The task IngestVexoOrder() is still running, so skip the current invocation",
          [this] {
            if (lease_ != nullptr && !lease_->MayWork()) return;  // a standby: the lease logged it
            if (ingest::RefreshDue(DataCache, clock_, kRefreshAge)) cacheRefresh();
            if (Error err = s.IngestVexoOrder(); !err.ok()) {
              LogText(StrCat("Error when Invoking IngestVexoOrder ", err.message()));
            }
          });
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

void Service::ping() {
  if (Error err = db_->Ping(); !err.ok()) {
    LogText(StrCat("Error pinging database ", err.message()));
  }
}

int Run(Clock& clock, FileSystem& fs, database::DbOpener openDb, email::SmtpDialer& dialer,
        const std::function<bool()>& stop, LeaseStoreOpener openLease, bool releaseOnStopSignals) {
  PrintBanner(Banner());
  // Start-up's objects live as long as Run, which in the service is as long as the process.
  const config::Config cfg = config::New(fs, config::ConfigSchema);

  // With ha.lease the lease takes the place of the one-host inbox lock: instances on one host
  // stand by as those on others do.
  Ha ha;
  if (Error err =
          MakeHa(cfg, clock, openLease ? openLease : MariaDbLeaseStoreOpener(), ThisHolder(), &ha);
      !err.ok()) {
    FatalText(StrCat("Error in the ha settings: ", err.message()));
  }
  if (ha.lease && releaseOnStopSignals) ReleaseOnStopSignals(*ha.lease);

  std::unique_ptr<database::Db> db;
  if (Error err = openDb(cfg.Database.Dsn, &db); !err.ok()) {
    Logln("Error connecting to the database:", err);
  }
  // Also a failed opening gives a handle: it connects by itself once the server answers.
  assert(db != nullptr && "the opener handed back no database");
  logger::Log l;
  Service service(cfg, db.get(), clock, fs,
                  [&](config::Config copy) { return l.ReadLogs(std::move(copy), fs, dialer); });

  if (ha.lease) service.UseLease(ha.lease.get());
  // Stopped, and the lease given up, after the scheduler below and its firings have ended.
  std::unique_ptr<LeaseTask> leaseTask;
  if (ha.lease) leaseTask = std::make_unique<LeaseTask>(*ha.lease, clock);

  // Declared last, so it is stopped, and its firings have ended, before anything they use goes.
  cron::Scheduler c(clock, LocalZone());
  if (Error err = c.Add(cfg.Scheduler.CronExpr, [&] { service.invokeDataIngest(); }); !err.ok()) {
    Fatal("Error adding cron job:", err);
  }
  if (Error err = c.Add(cfg.Scheduler.CronExprMailer, [&] { service.invokeMailer(); }); !err.ok()) {
    Fatal("Error adding cron job:", err);
  }
  c.Start();

  while (!(stop && stop())) {
    clock.Sleep(kPingInterval);
    service.ping();
  }
  return 0;
}

}  // namespace orderloader::app
