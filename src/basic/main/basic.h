#pragma once
// orderloader-basic: one ingestion schedule, no mailer and no keep-alive, a fresh engine object
// and fresh database connections for every run, and a twelve-hour cache-refresh policy.

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "base/job_guard.h"
#include "database/db.h"
#include "engine/ingest/cache.h"
#include "model/config/config.h"

namespace orderloader::basic {

// Opens one database connection (pool) with a connection string.
using DbOpener = std::function<Error(const std::string& dsn, std::unique_ptr<database::Db>* db)>;
// The real opener: the MariaDB layer with the connection string unchanged.
DbOpener MariaDbOpener();

// The three-section record: Database.Dsn, Scheduler.CronExpr and FileParams Path, Archive and
// FileExp. A null document decodes into an empty record.
config::Schema BasicSchema(config::Config* cfg);

inline constexpr absl::Duration kRefreshAge = absl::Hours(12);

class Basic {
 public:
  // clock and fs must outlive this object.
  Basic(Clock& clock, FileSystem& fs, DbOpener opener);

  // The job body: refresh by the twelve-hour policy, then one ingestion run on a fresh engine
  // over a fresh connection; every connection of the run is closed when it ends.
  void invoke(config::Config config);
  // The cache refresh over a connection of its own; a failed read ends the process.
  Error initialize(const config::Config& config);

  ingest::DataCache DataIngest;
  JobGuard guard;

 private:
  Clock& clock_;
  FileSystem& fs_;
  DbOpener opener_;
};

int Run();

}  // namespace orderloader::basic
