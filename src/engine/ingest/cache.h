#pragma once
// The reference-data cache: registered motorists, stores and products, and the recently stored
// orders, read from the database by a refresh. Touched only by the job body holding the guard.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/clock.h"
#include "base/error.h"
#include "database/db.h"
#include "engine/ingest/data_ingest.h"
#include "model/extractor_vexoCache.h"
#include "model/motorist.h"
#include "model/product.h"
#include "model/store.h"

namespace orderloader::ingest {

struct DataCache {
  std::vector<model::Motorist> Motorist;
  std::vector<model::Store> Store;
  std::vector<model::Product> Product;
  std::vector<model::ExtractorVexoCache> Orders;  // ascending Id
  absl::Time latestRefesh = kZeroTime;            // last complete refresh; zero until one completes
  std::optional<std::chrono::steady_clock::time_point> latestRefeshMonotonic;

  bool Empty() const {
    return Motorist.empty() && Store.empty() && Product.empty() && Orders.empty();
  }
  DataIngest References() {
    return DataIngest{&Motorist, &Store, &Product, &Orders, &latestRefesh};
  }
};

// Whether a firing reloads the cache first: always while the lists are all empty or no refresh
// has ever completed; otherwise only in the local hour 0 and once minAge has passed since the
// last complete refresh (on the monotonic clock).
bool RefreshDue(const DataCache& cache, Clock& clock, absl::Duration minAge);

// The four reads in order (motorists, products, stores, headers created in the last seven
// days). Each read that succeeds replaces its list; the first failure ends the refresh and is
// returned with the fixed text that names the read ("Error caching Product:") in *what.
// allColumns reads every column instead of just the ones the checks use.
Error RefreshCache(database::Db& db, Clock& clock, DataCache* cache, bool allColumns,
                   std::string_view* what);

}  // namespace orderloader::ingest
