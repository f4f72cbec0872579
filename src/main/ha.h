#pragma once
// The lease of several instances on one inbox as orderloader's start-up wires it (ha.* in
// app.yml): the lease made from the settings and the connection string, and the task that takes
// and renews it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/time/time.h"
#include "base/clock.h"
#include "base/error.h"
#include "database/dsn.h"
#include "engine/lease/lease.h"
#include "model/config/config.h"

namespace orderloader::app {

// Makes the lease's store for the parsed connection string; its statements must each end within
// `timeout`. main's is MariaDbLeaseStoreOpener; tests hand out fakes.
using LeaseStoreOpener = std::function<Error(const database::ParsedDsn& dsn, absl::Duration timeout,
                                             std::unique_ptr<lease::LeaseStore>* store)>;
LeaseStoreOpener MariaDbLeaseStoreOpener();

// The lease of one instance with its store, or nothing when ha.lease is not set.
struct Ha {
  std::unique_ptr<lease::LeaseStore> store;
  std::unique_ptr<lease::Lease> lease;
};

// Takes the ha.* settings (refusing those that were no durations) and makes the lease held as
// "<host>:<pid>"; *ha stays empty without ha.lease. An error says which setting is wrong.
Error MakeHa(const config::Config& cfg, Clock& clock, const LeaseStoreOpener& open,
             std::string_view holder, Ha* ha);

// "<host name>:<pid>" of this process.
std::string ThisHolder();

// The lease's own task: Tick, then sleep as long as it says, until the task is stopped, which
// also gives the lease up. lease and clock must outlive the task.
class LeaseTask {
 public:
  LeaseTask(lease::Lease& lease, Clock& clock);
  ~LeaseTask();  // stops the task (after its current sleep) and releases the lease
  // A clean stop (a stop signal): no more takes or renewals, and the lease is given up at once,
  // so a standby takes over at its next poll; the step under way stops at its next look at the
  // lease, or its commit's fence finds the lease gone and it is rolled back. Safe from any thread.
  void Stop();
  LeaseTask(const LeaseTask&) = delete;  // owns a thread
  LeaseTask& operator=(const LeaseTask&) = delete;

 private:
  lease::Lease& lease_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orderloader::app
