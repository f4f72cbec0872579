// The lease's settings as start-up takes them from app.yml.

#include "main/ha.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "model/config/config.h"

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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(StrCat(c.life, "/", c.renew, "/", c.deadline));
    config::ConfigText text;
    text.Ha = {"inbox-1", std::string(c.life), std::string(c.renew), std::string(c.deadline)};
    config::Config cfg;
    ASSERT_TRUE(config::FromText(text, &cfg).ok());  // ha's errors wait for the lease
    LeaseSettings s;
    EXPECT_EQ(LeaseSettingsOf(cfg, &s).message(), c.want);
    EXPECT_EQ(s.life, c.got.life);  // a refused setting leaves them as they were
    EXPECT_EQ(s.renewEvery, c.got.renewEvery);
    EXPECT_EQ(s.deadline, c.got.deadline);
  }
}

}  // namespace
}  // namespace orderloader::app
