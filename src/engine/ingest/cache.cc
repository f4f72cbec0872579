#include "engine/ingest/cache.h"

#include <source_location>

#include "absl/time/civil_time.h"
#include "base/log.h"
#include "database/records.h"

namespace orderloader::ingest {

bool RefreshDue(const DataCache& cache, Clock& clock, absl::Duration minAge) {
  if (cache.Empty() || IsZeroTime(cache.latestRefesh) || !cache.latestRefeshMonotonic) return true;
  const auto elapsed = clock.Monotonic() - *cache.latestRefeshMonotonic;
  if (absl::FromChrono(elapsed) < minAge) return false;
  return absl::ToCivilHour(clock.Now(), LocalZone()).hour() == 0;
}

namespace {

// The current local time minus seven calendar days, same clock time.
absl::Time sevenDaysBefore(absl::Time now) {
  const absl::TimeZone zone = LocalZone();
  const absl::CivilSecond cs = absl::ToCivilSecond(now, zone);
  const absl::CivilSecond back(cs.year(), cs.month(), cs.day() - 7, cs.hour(), cs.minute(),
                               cs.second());
  return absl::FromCivil(back, zone) + (now - absl::FromCivil(cs, zone));
}

// loc is the refresh's own line for this read, so a diagnostic names the read that failed or
// was slow, not this helper.
template <class R>
Error readInto(database::Db& db, std::vector<R>* list, database::Query q, bool allColumns,
               std::source_location loc = std::source_location::current()) {
  if (allColumns) q.select.clear();
  return database::Find(db, list, q, loc);  // a failed read leaves the list as it was
}

}  // namespace

Error RefreshCache(database::Db& db, Clock& clock, DataCache* cache, bool allColumns,
                   std::string_view* what) {
  const absl::Time bound = sevenDaysBefore(clock.Now());
  database::Query q;
  q.select = {"Id_motorist", "Motorist_code"};
  if (Error e = readInto(db, &cache->Motorist, q, allColumns); !e.ok()) {
    *what = "Error caching Motorist:";
    return e;
  }
  q.select = {"Id_Product", "Product_Code"};
  if (Error e = readInto(db, &cache->Product, q, allColumns); !e.ok()) {
    *what = "Error caching Product:";
    return e;
  }
  q.select = {"Id_store", "Customer_code"};
  if (Error e = readInto(db, &cache->Store, q, allColumns); !e.ok()) {
    *what = "Error caching Store:";
    return e;
  }
  q.select = {"Id", "Order_vexo_id"};
  q.where = "created_at >= ?";
  q.args = {database::Arg(bound)};
  q.order = "id";
  if (Error e = readInto(db, &cache->Orders, q, allColumns); !e.ok()) {
    *what = "Error caching Vexo Orders:";
    return e;
  }
  cache->latestRefesh = clock.Now();
  cache->latestRefeshMonotonic = clock.Monotonic();
  return {};
}

}  // namespace orderloader::ingest
