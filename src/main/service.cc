#include "main/service.h"

#include "base/banner.h"
#include "base/cron/scheduler.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/mariadb.h"
#include "engine/logger/logger.h"

namespace orderloader::app {

Service::Service(const config::Config& cfg, database::Db* db, Clock& clock, FileSystem& fs,
                 MailerRun mailer)
    : cfg_(cfg),
      db_(db),
      clock_(clock),
      mailer_(std::move(mailer)),
      s(cfg, DataCache.References(), db, clock, fs) {}

Error Service::cacheRefresh() {
  Logln("Begin refreshing data cache");
  std::string_view what;
  Error err = ingest::RefreshCache(*db_, clock_, &DataCache, /*allColumns=*/false, &what);
  if (!err.ok()) {
    Logln(what, err);
    return {};  // logged here; the run goes on with the cache as it stands
  }
  Logln("Done refreshing data cache");
  return {};
}

void Service::invokeDataIngest() {
  Guarded(guard, "The task IngestVexoOrder() is still running, so skip the current invocation",
          [this] {
            if (ingest::RefreshDue(DataCache, clock_, kRefreshAge)) IgnoreError(cacheRefresh());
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

int Run() {
  PrintBanner(Banner());
  static const config::Config cfg = config::New();
  Clock& clock = RealClock();
  static PosixFileSystem fs;

  std::unique_ptr<database::MariaDb> db;
  if (Error err = database::Open(cfg.Database.Dsn, &db); !err.ok()) {
    Logln("Error connecting to the database:", err);
  }
  static logger::Log l;
  static email::TlsDialer dialer;
  static Service service(cfg, db.get(), clock, fs, [&](config::Config copy) {
    return l.ReadLogs(std::move(copy), fs, dialer);
  });

  static cron::Scheduler c(clock, LocalZone());
  if (Error err = c.Add(cfg.Scheduler.CronExpr, [] { service.invokeDataIngest(); }); !err.ok()) {
    Fatal("Error adding cron job:", err);
  }
  if (Error err = c.Add(cfg.Scheduler.CronExprMailer, [] { service.invokeMailer(); }); !err.ok()) {
    Fatal("Error adding cron job:", err);
  }
  c.Start();

  for (;;) {
    clock.Sleep(kPingInterval);
    service.ping();
  }
}

}  // namespace orderloader::app
