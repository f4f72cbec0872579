/*
 * Builds the Basic() settings by overriding every Variant field, so a default changed in the
 * header reaches Service() but not Basic().
 */
#include "engine/ingest/variant.h"

namespace orderloader::ingest {

Variant Variant::Basic() {
  Variant v;
  v.checkCourier = true;
  v.productContinuation = "\n\t\t   ";
  v.rejectLogSuffix = "_.log";
  v.readAllOrderColumns = true;
  v.writeFailureOwnLine = true;
  v.fatalListing = true;
  v.fatalMove = true;
  v.fatalInsert = true;
  v.logNothingToInsert = false;
  return v;
}

}  // namespace orderloader::ingest
