#pragma once
// What one ingestion run did, as the program's status line and metrics report it. A value the
// run's parts add to and the program reads once the run is over.

#include <cstdint>

namespace orderloader::ingest {

struct RunStats {
  int64_t files = 0;  // moved to the archive
  int64_t ordersStored = 0;
  int64_t ordersRejected = 0;
  int64_t saveAttemptsFailed = 0;
  int64_t filesRefused = 0;  // could not be read, so left in the inbox
};

}  // namespace orderloader::ingest
