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
            if (ingest::RefreshDue(DataCache, clock_, kRefreshAge)) cacheRefresh();
            if (Error err = s.IngestVexoOrder(); !err.ok()) {
              LogText(StrCat("Error when Invoking IngestVexoOrder ", err.message()));
            }
          });
}

void Service::invokeMailer() {
  Guarded(guard, "The task ReadLogs(*cfg) is still running, so skip the current invocation",
          [this] {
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
        const std::function<bool()>& stop) {
  PrintBanner(Banner());
  // Start-up's objects live as long as Run, which in the service is as long as the process.
  const config::Config cfg = config::New(fs, config::ConfigSchema);

  database::OpenOptions options;
  IgnoreError(config::BulkMode(cfg, &options.bulk));  // checked when the file was loaded
  std::unique_ptr<database::Db> db;
  if (Error err = openDb(cfg.Database.Dsn, options, &db); !err.ok()) {
    Logln("Error connecting to the database:", err);
  }
  // Also a failed opening gives a handle: it connects by itself once the server answers.
  assert(db != nullptr && "the opener handed back no database");
  logger::Log l;
  Service service(cfg, db.get(), clock, fs,
                  [&](config::Config copy) { return l.ReadLogs(std::move(copy), fs, dialer); });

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
