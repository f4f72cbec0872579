#include "main/ha.h"

#include <unistd.h>

#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/lease/mariadb_lease_store.h"
#include "startup/check.h"

namespace orderloader::app {

LeaseStoreOpener MariaDbLeaseStoreOpener() {
  return [](const database::ParsedDsn& dsn, absl::Duration timeout,
            std::unique_ptr<lease::LeaseStore>* store) {
    if (!dsn.error.ok()) return dsn.error;
    *store =
        std::make_unique<lease::MariaDbLeaseStore>(lease::LeaseConnectionFor(dsn.config, timeout));
    return Error();
  };
}

Error MakeHa(const config::Config& cfg, Clock& clock, const LeaseStoreOpener& open,
             std::string_view holder, Ha* ha) {
  if (cfg.Ha.Lease.empty()) return {};
  lease::LeaseSettings settings;
  if (Error err = startup::LeaseSettingsOf(cfg, &settings); !err.ok()) return err;
  // A renewal that takes longer than the time left before the deadline is worth nothing, and
  // would hold up the next one.
  std::unique_ptr<lease::LeaseStore> store;
  if (Error err = open(cfg.Database.Dsn, settings.deadline - settings.renewEvery, &store);
      !err.ok()) {
    return Error(StrCat("ha.lease: ", err.message()));
  }
  ha->lease =
      std::make_unique<lease::Lease>(*store, clock, cfg.Ha.Lease, std::string(holder), settings);
  ha->store = std::move(store);
  return {};
}

std::string ThisHolder() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return lease::HolderName(host[0] != '\0' ? host : "localhost", getpid());
}

LeaseTask::LeaseTask(lease::Lease& lease, Clock& clock)
    : lease_(lease), thread_([this, &clock] {
        while (!stop_.load()) clock.Sleep(lease_.Tick());
      }) {}

LeaseTask::~LeaseTask() {
  stop_.store(true);
  thread_.join();
  IgnoreError(lease_.Release());  // logged by the lease
}

void LeaseTask::Stop() {
  stop_.store(true);
  IgnoreError(lease_.Release());  // logged by the lease; else it lapses after its life
}

}  // namespace orderloader::app
