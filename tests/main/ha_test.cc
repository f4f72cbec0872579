// The lease's settings as start-up takes them from app.yml.

#include "main/ha.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "model/config/config.h"
#include "startup/check.h"

namespace orderloader::app {
namespace {

using lease::LeaseSettings;

TEST(LeaseSettingsTest, ReadsDurationsByKey) {
  struct Case {
    std::string_view life, renew, deadline;
    std::string_view want;  // "" for accepted
    LeaseSettings got;
  };
  const Case kCases[] = {
      {"", "", "", "", {}},  // the defaults
      {"1m", "10s", "30s", "", {absl::Minutes(1), absl::Seconds(10), absl::Seconds(30)}},
      {"3s", "500ms", "2s", "", {absl::Seconds(3), absl::Milliseconds(500), absl::Seconds(2)}},
      {"15", "", "", "ha.life: \"15\" is no duration (write it as 15s, 500ms)", {}},
      {"", "5 s", "", "ha.renew: \"5 s\" is no duration (write it as 15s, 500ms)", {}},
      {"", "", "20s", "ha: the deadline (20s) must be shorter than the lease life (15s)", {}},
      // A nanosecond deadline: shorter than the renewal, or too short for any statement.
      {"", "", "1ns", "ha: the renewal interval (5s) must be shorter than the deadline (1ns)", {}},
      {"3ns",
       "1ns",
       "2ns",
       "ha: the deadline (2ns) must come at least 1s after the renewal (1ns): the lease's "
       "statements get that time",
       {}},
      {"15x", "", "", "ha.life: \"15x\" is no duration (write it as 15s, 500ms)", {}},
      {"inf", "", "", "ha.life: \"inf\" is no duration (write it as 15s, 500ms)", {}},
      {"", "12s", "", "ha: the renewal interval (12s) must be shorter than the deadline (10s)", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(StrCat(c.life, "/", c.renew, "/", c.deadline));
    config::ConfigText text;
    text.Ha = {"inbox-1", std::string(c.life), std::string(c.renew), std::string(c.deadline)};
    config::Config cfg;
    ASSERT_TRUE(config::FromText(text, &cfg).ok());  // ha's errors wait for the lease
    LeaseSettings s;
    EXPECT_EQ(startup::LeaseSettingsOf(cfg, &s).message(), c.want);
    EXPECT_EQ(s.life, c.got.life);  // a refused setting leaves them as they were
    EXPECT_EQ(s.renewEvery, c.got.renewEvery);
    EXPECT_EQ(s.deadline, c.got.deadline);
  }
}

}  // namespace
}  // namespace orderloader::app
