#include "basic/main/basic.h"

#include <cstdio>

#include "base/banner.h"
#include "base/cron/scheduler.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/vexo.h"

namespace orderloader::basic {

namespace {

database::OpenOptions openOptions(const config::Config& config) {
  database::OpenOptions options;
  IgnoreError(config::BulkMode(config, &options.bulk));  // checked when the file was loaded
  return options;
}

}  // namespace

Basic::Basic(Clock& clock, FileSystem& fs, database::DbOpener opener)
    : clock_(clock), fs_(fs), opener_(std::move(opener)) {}

Error Basic::initialize(const config::Config& config) {
  Logln("Begin refreshing data cache");
  std::unique_ptr<database::Db> db;
  if (Error err = opener_(config.Database.Dsn, openOptions(config), &db); !err.ok()) {
    db.reset();  // a failed connection of a run is dropped at once
    Logln("Error connecting to the database:", err);
    return err;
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
  Guarded(guard, "The task is still running, so skip the current invocation", [&] {
    if (ingest::RefreshDue(DataIngest, clock_, kRefreshAge)) {
      if (Error err = initialize(config); !err.ok()) return;
    }
    std::unique_ptr<database::Db> db;
    if (Error err = opener_(config.Database.Dsn, openOptions(config), &db); !err.ok()) {
      db.reset();  // a failed connection of a run is dropped at once
      Logln("Error connecting to the database:", err);
      return;
    }
    ingest::Vexo engine(config, DataIngest.References(), db.get(), clock_, fs_,
                        ingest::Variant::Basic());
    if (Error err = engine.IngestVexoOrder(); err.Is(ingest::kStop)) {
      ExitFatal();  // the engine has logged why; the rest of the run stays as it stood
    } else if (!err.ok()) {
      LogText(StrCat("Error when Invoking IngestVexoOrder ", err.message()));
    }
    // The engine and its connection end with this scope.
  });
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

int Run(Clock& clock, FileSystem& fs, database::DbOpener openDb,
        const std::function<bool()>& stop) {
  PrintBanner(StrCat(kBanner, kGreeting));
  // Start-up's objects live as long as Run, which in the service is as long as the process.
  const config::Config cfg = config::New(fs, config::BasicSchema);
  Basic basic(clock, fs, std::move(openDb));
  // Declared last, so it is stopped, and its firings have ended, before anything they use goes.
  cron::Scheduler c(clock, LocalZone());
  if (Error err = c.Add(cfg.Scheduler.CronExpr, [&] { basic.invoke(cfg); }); !err.ok()) {
    Fatal("Error adding cron job:", err);
  }
  c.Start();
  while (!(stop && stop())) clock.Sleep(kIdleWait);
  return 0;
}

}  // namespace orderloader::basic
