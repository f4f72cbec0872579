// Schedule expressions are typed by operators into app.yml. Any text must parse or be refused
// with a text; a parsed schedule must give activations that lie strictly after the time asked
// about, on whole seconds, also across the daylight-saving changes of a zone that has them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "absl/time/time.h"
#include "base/cron/schedule.h"
#include "base/error.h"

namespace {

using orderloader::Error;
using orderloader::cron::Parse;
using orderloader::cron::Schedule;

[[noreturn]] void fail(const char* what, std::string_view expr) {
  std::fprintf(stderr, "cron_fuzzer: %s: %.*s\n", what, static_cast<int>(expr.size()), expr.data());
  std::abort();
}

absl::TimeZone berlin() {
  static const absl::TimeZone zone = [] {
    absl::TimeZone z;
    if (!absl::LoadTimeZone("Europe/Berlin", &z)) z = absl::FixedTimeZone(3600);
    return z;
  }();
  return zone;
}

void check(std::string_view expr, absl::TimeZone zone) {
  Schedule schedule;
  Error err = Parse(expr, zone, &schedule);
  if (!err.ok()) {
    if (err.message().empty()) fail("refused without a text", expr);
    return;
  }
  // Just before the spring change of 2024 in Berlin (31 March, 02:00 local is skipped).
  absl::Time after = absl::FromUnixSeconds(1711846790) + absl::Milliseconds(250);
  for (int i = 0; i < 4; ++i) {
    absl::Time next = schedule.Next(after);
    if (next == absl::InfiniteFuture()) return;
    if (next <= after) fail("an activation not after the time asked about", expr);
    if (next != absl::FromUnixSeconds(absl::ToUnixSeconds(next))) {
      fail("an activation off the whole second", expr);
    }
    after = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  check(expr, absl::UTCTimeZone());
  check(expr, berlin());
  return 0;
}
