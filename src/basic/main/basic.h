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
#include "database/opener.h"
#include "engine/ingest/cache.h"
#include "model/config/config.h"
#include "startup/startup.h"
#include "status/monitor.h"

namespace orderloader::basic {

inline constexpr absl::Duration kRefreshAge = absl::Hours(12);
// How long the main thread sleeps between two looks at `stop`; the scheduler does the work.
inline constexpr absl::Duration kIdleWait = absl::Seconds(60);

class Basic {
 public:
  // clock, fs and monitor (when given) must outlive this object.
  Basic(Clock& clock, FileSystem& fs, database::DbOpener opener,
        status::Monitor* monitor = nullptr);

  // The job body: refresh by the twelve-hour policy, then one ingestion run on a fresh engine
  // over a fresh connection; every connection of the run is closed when it ends.
  void invoke(config::Config config);
  // invoke's work without the guard; returns why the run failed (a refresh or connection that
  // failed, the run's error), with the status and metrics told, and the run's counts in
  // *stats when given.
  Error runOnce(const config::Config& config, ingest::RunStats* stats = nullptr);
  // The cache refresh over a connection of its own; a failed read ends the process.
  Error initialize(const config::Config& config);

  ingest::DataCache DataIngest;
  JobGuard guard;

 private:
  Clock& clock_;
  FileSystem& fs_;
  database::DbOpener opener_;
  status::Monitor* monitor_;
};

inline constexpr Program kProgram{"orderloader-basic", /*hasMailer=*/false};

// Banner, configuration (orderloader-basic's keys), the schedule, then the main thread idles: for
// ever, or until `stop` (asked before every wait) says so, when Run returns 0 after the
// scheduler and every firing have ended. main passes the real seams, no stop and the command
// line; a configuration that cannot work ends the process with status 78; an inbox that another
// process holds locked returns kExitTempFail (75) at once. --check reports and
// returns 0, 75, 77 or 78; --once runs once, logs its summary line and returns
// status::OnceStatus: 0, 75 the database did not answer, 77 it refused the account, 65 a file
// refused, 1 another failure.
// watchSignals (main's choice): the signals of startup::SignalWatcher are answered; SIGTERM and
// SIGINT stop the program as `stop` does, the firing under way ending first.
int Run(Clock& clock, FileSystem& fs, database::DbOpener openDb,
        const std::function<bool()>& stop = nullptr, const startup::Invocation& inv = {},
        bool watchSignals = false);

}  // namespace orderloader::basic
