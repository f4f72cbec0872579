#pragma once
// The one duration format of app.yml, for every key that takes one (@every of a schedule, the
// connection string's time-outs, ha.*): decimal numbers, each with its unit, as in "1h30m",
// "5s", "500ms" or "1.5s". Units h, m, s, ms, us, ns; an optional sign; "0" alone needs none.

#include <string_view>

#include "absl/time/time.h"
#include "base/error.h"

namespace orderloader {

// Parses text by the format above, to the nanosecond; a sum beyond about 292 years is refused.
// The error says what is wrong ("missing unit in duration \"5\""); callers put the key before it.
Error ReadDuration(std::string_view text, absl::Duration* duration);

}  // namespace orderloader
