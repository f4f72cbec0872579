// The one duration format of app.yml.

#include "base/duration.h"

#include <string_view>

#include "gtest/gtest.h"

namespace orderloader {
namespace {

// Parts add up, so 2us3ns is 2 * 1000 + 3 = 2003 ns, and a fraction scales its own unit, so .5m is
// 30 s. A bare 0 passes without a unit where 5 does not.
TEST(DurationTest, DecimalNumbersEachWithAUnit) {
  struct Case {
    std::string_view text;
    absl::Duration want;
    std::string_view error;  // "" for accepted
  };
  // A blank is not skipped but counts as part of the unit, hence " s" in the message for "5 s".
  const Case kCases[] = {
      {"1h30m", absl::Minutes(90), ""},
      {"5s", absl::Seconds(5), ""},
      {"500ms", absl::Milliseconds(500), ""},
      {"1.5s", absl::Milliseconds(1500), ""},
      {".5m", absl::Seconds(30), ""},
      {"2us3ns", absl::Nanoseconds(2003), ""},
      {"0", absl::ZeroDuration(), ""},
      {"-1s", absl::Seconds(-1), ""},  // a sign is the format's; keys refuse what they cannot use
      {"+1m", absl::Minutes(1), ""},
      {"5", absl::ZeroDuration(), "missing unit in duration \"5\""},
      {"5 s", absl::ZeroDuration(), "unknown unit \" s\" in duration \"5 s\""},
      {"1d", absl::ZeroDuration(), "unknown unit \"d\" in duration \"1d\""},
      {"inf", absl::ZeroDuration(), "invalid duration \"inf\""},
      {"", absl::ZeroDuration(), "invalid duration \"\""},
      {"s", absl::ZeroDuration(), "invalid duration \"s\""},
      {"3000000h", absl::ZeroDuration(), "invalid duration \"3000000h\""},  // past 292 years
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Refused cases want zero too, so a partial value left behind by a failed read would show in
    // the last check.
    absl::Duration got = absl::ZeroDuration();
    EXPECT_EQ(ReadDuration(c.text, &got).message(), c.error);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orderloader
