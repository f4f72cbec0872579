#include "basic/main/basic.h"

#include <cstdio>

#include "base/banner.h"
#include "base/cron/scheduler.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/mariadb.h"
#include "engine/ingest/vexo.h"

namespace orderloader::basic {

config::Schema BasicSchema(config::Config* cfg) {
  config::Schema s;
  s.texts = {
      {"database", "Dsn", &cfg->Database.Dsn},
      {"scheduler", "cronExpr", &cfg->Scheduler.CronExpr},
      {"fileparams", "path", &cfg->FileParams.Path},
      {"fileparams", "archive", &cfg->FileParams.Archive},
      {"fileparams", "fileExp", &cfg->FileParams.FileExp},
  };
  s.nullRootIsEmpty = true;
  return s;
}

DbOpener MariaDbOpener() {
  return [](const std::string& dsn, std::unique_ptr<database::Db>* db) {
    std::unique_ptr<database::MariaDb> opened;
    Error err = database::Open(dsn, &opened);
    if (err.ok()) *db = std::move(opened);  // a failed connection of a run is dropped at once
    return err;
  };
}

Basic::Basic(Clock& clock, FileSystem& fs, DbOpener opener)
    : clock_(clock), fs_(fs), opener_(std::move(opener)) {}

Error Basic::initialize(const config::Config& config) {
  Logln("Begin refreshing data cache");
  std::unique_ptr<database::Db> db;
  if (Error err = opener_(config.Database.Dsn, &db); !err.ok()) {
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
    if (Error err = opener_(config.Database.Dsn, &db); !err.ok()) {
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

int Run() {
  PrintBanner(StrCat(kBanner, kGreeting));
  PosixFileSystem loader;
  std::string content;
  if (Error err = loader.ReadFile("app.yml", &content); !err.ok()) {
    FatalText(StrCat("Error opening config file: ", err.message()));
  }
  static config::Config cfg;
  if (Error err = config::Decode(content, BasicSchema(&cfg)); !err.ok()) {
    FatalText(StrCat("Error decoding config file: ", err.message()));
  }

  Clock& clock = RealClock();
  static PosixFileSystem fs;
  static Basic basic(clock, fs, MariaDbOpener());
  static cron::Scheduler c(clock, LocalZone());
  if (Error err = c.Add(cfg.Scheduler.CronExpr, [] { basic.invoke(cfg); }); !err.ok()) {
    Fatal("Error adding cron job:", err);
  }
  c.Start();
  for (;;) clock.Sleep(absl::Seconds(60));
}

}  // namespace orderloader::basic
