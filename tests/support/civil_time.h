#pragma once
// A civil time in UTC, as the tests write the times they expect.

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace orderloader::testsupport {

inline absl::Time Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

}  // namespace orderloader::testsupport
