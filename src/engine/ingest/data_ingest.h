#pragma once
// The reference-data cache as the engine sees it: references to the process's lists, never
// copies, so what validation appends to Orders stays for later runs.

#include <vector>

#include "absl/time/time.h"
#include "model/extractor_vexoCache.h"
#include "model/motorist.h"
#include "model/product.h"
#include "model/store.h"

namespace orderloader::ingest {

struct DataIngest {
  std::vector<model::Motorist>* Motorist = nullptr;
  std::vector<model::Store>* Store = nullptr;
  std::vector<model::Product>* Product = nullptr;
  std::vector<model::ExtractorVexoCache>* Orders = nullptr;
  // Time of the last complete refresh; the zero time while none has completed.
  const absl::Time* latestRefesh = nullptr;
};

}  // namespace orderloader::ingest
