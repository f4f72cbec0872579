#pragma once
// Conversions of order-file fields. A value that does not convert is not a failure: it reads
// as 0 or as the zero time, so each function has one result and no error.

#include <cstdint>
#include <string_view>

#include "absl/time/time.h"

namespace orderloader::csv {

// An optional + or - and one or more decimal digits, nothing else (no blanks, point or
// grouping); anything else is 0. Values beyond 64 bits clamp to INT64_MAX or INT64_MIN.
int64_t ParseInt(std::string_view s);

// "<dd>-<mm>-<yyyy> <HH>:<MM>:<SS>" as UTC: two digits for day, month, minute and second, four
// for the year, one blank, an hour of one or two digits (0-23), and an optional fraction of one
// or more digits after '.' or ',' (digits past nanoseconds are dropped). A mismatch, trailing
// text or a day the calendar does not have gives kZeroTime.
absl::Time ParseDateTime(std::string_view s);

// "<dd>-<mm>-<yyyy>" as midnight UTC of that day; otherwise kZeroTime.
absl::Time ParseDate(std::string_view s);

}  // namespace orderloader::csv
