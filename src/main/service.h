#pragma once
// Start-up and the two scheduled jobs of orderloader: the ingestion job, the rejection-log
// mailer job, the guard that lets one of them work at a time, and the database keep-alive.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "base/job_guard.h"
#include "database/db.h"
#include "database/opener.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/run.h"
#include "engine/lease/lease.h"
#include "helper/email/smtp_dialer.h"
#include "main/ha.h"
#include "model/config/config.h"
#include "startup/startup.h"
#include "status/monitor.h"

namespace orderloader::app {

// The mailer run of one firing: a copy of the configuration in, an error out.
using MailerRun = std::function<Error(config::Config)>;

// The process-wide objects of orderloader and its job bodies.
class Service {
 public:
  // clock, fs, db and monitor (when given) must outlive the Service.
  Service(const config::Config& cfg, database::Db* db, Clock& clock, FileSystem& fs,
          MailerRun mailer, status::Monitor* monitor = nullptr);
  Service(const Service&) = delete;  // the engine holds references into this object
  Service& operator=(const Service&) = delete;

  void invokeDataIngest();
  void invokeMailer();
  // The work of one ingestion body without the guard: refresh by the policy, the run, its log
  // line, status and metrics. Returns the run's error.
  Error ingestOnce();
  // Reloads DataCache; a failure is logged and returned, and the run goes on with the cache as
  // it stands.
  Error cacheRefresh();
  // One keep-alive ping, with its log line on failure, told to the metrics; returns its error.
  Error ping();
  // With several instances on one inbox: both job bodies do nothing while the lease says this
  // instance may not work (it stands by), and the engine fences its saves with it. lease must
  // outlive the Service.
  void UseLease(lease::Lease* lease) {
    lease_ = lease;
    s.UseLease(lease);
  }

  ingest::DataCache DataCache;
  JobGuard guard;

 private:
  const config::Config& cfg_;
  database::Db* db_;
  Clock& clock_;
  MailerRun mailer_;
  status::Monitor* monitor_;
  lease::Lease* lease_ = nullptr;

 public:
  ingest::Vexo s;
};

inline constexpr absl::Duration kRefreshAge = absl::Hours(1);
inline constexpr absl::Duration kPingInterval = absl::Seconds(60);

inline constexpr Program kProgram{"orderloader", /*hasMailer=*/true};

// Banner, configuration, database, schedules, then the keep-alive loop: for ever, or until
// `stop` (asked before every wait, once per ping interval) says so, when Run returns 0 after its
// scheduler and every firing have ended. main passes the real seams, no stop and the command
// line; a configuration that cannot work ends the process with status 78, any other fatal
// start-up failure with 1; an inbox that another process holds locked returns
// kExitTempFail (75) at once. With --check it reports and returns 0, 75, 77 or 78;
// with --once it runs once (and mails once with --mail), logs its summary line and returns
// status::OnceStatus: 0, 75 a server did not answer, 77 an account refused, 65 a file refused,
// 1 another failure.
//
// With ha.lease set, the instance works the inbox and mails only while it holds the lease (in
// place of the inbox lock), which a task of its own takes and renews through the store that
// openLease makes (the MariaDB one when empty); Run gives it up when it returns.
// watchSignals (main's choice): the signals of startup::SignalWatcher are answered. SIGTERM and
// SIGINT stop the program as `stop` does (the firing under way ends first) and give the lease
// up at once; then Run returns 0 (--once: its status once its run has ended).
int Run(Clock& clock, FileSystem& fs, database::DbOpener openDb, email::SmtpDialer& dialer,
        const std::function<bool()>& stop = nullptr, const startup::Invocation& inv = {},
        LeaseStoreOpener openLease = nullptr, bool watchSignals = false);

}  // namespace orderloader::app
