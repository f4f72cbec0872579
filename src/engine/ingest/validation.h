#pragma once
// Validation: the checks every order of a run must pass against the reference data. The orders
// that fail leave the run's orders, each with an entry for the rejection log.

#include <cstdint>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "database/db.h"
#include "engine/ingest/data_ingest.h"
#include "engine/ingest/orders.h"
#include "engine/ingest/variant.h"

namespace orderloader::ingest {

// What validation did to the run's orders.
struct Checked {
  // The entries of the orders dropped, each followed by a line feed, in list order.
  std::string rejections;
  int64_t ordersRejected = 0;
  // The rejected orders whose every reason is a code not registered yet (store, product,
  // courier): registering it cures them, so they can be delivered again.
  absl::flat_hash_set<int64_t> curable;
};

// Brings the processed-order list (data.Orders) up to date from db, then drops from *orders
// every order that fails a check and describes it in checked->rejections; the reader's faults
// (orders->readFaults) are used up. Returns the refusal when the orders cannot be checked at all
// (reference data never read, or the processed-order refresh failed): then nothing is dropped
// and the run must not go on.
// db is asked only once the reference data was read.
Error CheckOrders(database::Db* db, const DataIngest& data, const Variant& variant, Orders* orders,
                  Checked* checked);

}  // namespace orderloader::ingest
