// The run's rejection log on its own: what it writes, what taking back leaves (another run's
// entries of the same second stay), what keeping leaves, and a failed write that leaves nothing
// of itself behind.

#include "engine/ingest/rejection_log.h"

#include <string>

#include "engine/ingest/ingest_testing.h"
#include "fakes/diagnostic_capture.h"
#include "fakes/fake_clock.h"
#include "fakes/log_capture.h"
#include "fakes/mem_filesystem.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

constexpr std::string_view kLog = "in/RejectedData_2024-03-07_103005.log";

class RejectionLogTest : public ::testing::Test {
 protected:
  RejectionLogTest() { fs_.AddDir("in"); }
  fakes::MemFileSystem fs_;
  fakes::FakeClock clock_{testutil::Local(2024, 3, 7, 10, 30, 5)};
  std::string inbox_ = "in";
  fakes::LogCapture log_;
};

TEST_F(RejectionLogTest, WritesWhatIsNewTakesBackOrKeeps) {
  struct Case {
    const char* what;
    const char* before;  // another run's entries of the same second, or none
    bool keep;
    bool exists;
    std::string after;
  };
  const Case kCases[] = {
      {"taken back, a log of its own", nullptr, false, false, ""},
      {"taken back, after another run's entries", "earlier\n", false, true, "earlier\n"},
      {"kept", nullptr, true, true, "first\nsecond\n"},
      {"kept, after another run's entries", "earlier\n", true, true, "earlier\nfirst\nsecond\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fs_.Delete(kLog);
    if (c.before != nullptr) fs_.AddFile(kLog, c.before);
    RejectionLog log(fs_, clock_, inbox_, Variant::Service());
    EXPECT_TRUE(log.Write().ok());  // nothing to write: no log is made
    EXPECT_EQ(fs_.Exists(kLog), c.before != nullptr);
    log.Add("first\n");
    ASSERT_TRUE(log.Write().ok());
    log.Add("second\n");
    ASSERT_TRUE(log.Write().ok());  // only what is new
    EXPECT_EQ(fs_.Content(kLog), std::string(c.before ? c.before : "") + "first\nsecond\n");
    EXPECT_EQ(log.entries(), "first\nsecond\n");
    if (c.keep) {
      log.Keep();
    } else {
      log.TakeBack();
    }
    EXPECT_EQ(log.entries(), "");
    EXPECT_EQ(fs_.Exists(kLog), c.exists);
    if (c.exists) {
      EXPECT_EQ(fs_.Content(kLog), c.after);
    }
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RejectionLogTest, AFailedWriteLeavesNothingOfItself) {
  for (const bool writtenBefore : {false, true}) {
    SCOPED_TRACE(writtenBefore ? "after a write that went through" : "the first write");
    fs_.Delete(kLog);
    fs_.ClearFailures();
    RejectionLog log(fs_, clock_, inbox_, Variant::Basic());
    const std::string logName = "in/RejectedData_2024-03-07_103005_.log";
    if (writtenBefore) {
      log.Add("first\n");
      ASSERT_TRUE(log.Write().ok());
    }
    fs_.FailWrite(logName, "no space left on device");
    log.Add("second\n");
    fakes::DiagnosticCapture diagnostics;
    EXPECT_EQ(log.Write().message(), "no space left on device");
    EXPECT_EQ(diagnostics.entries().size(), 1u);
    // The entries stay for the run to decide; the log holds only what went through before.
    EXPECT_EQ(log.entries(), writtenBefore ? "first\nsecond\n" : "second\n");
    EXPECT_EQ(fs_.Exists(logName), writtenBefore);
    if (writtenBefore) {
      EXPECT_EQ(fs_.Content(logName), "first\n");
    }
    log.TakeBack();
    EXPECT_FALSE(fs_.Exists(logName));
  }
}

}  // namespace
}  // namespace orderloader::ingest
