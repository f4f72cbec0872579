// Start-up of both programs as an operator sees it: the banner on standard output, the fatal
// line on standard error, exit status 1. The same start-up runs in-process over the fakes in
// run_test.cc and basic_test.cc; this checks the binaries around it.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StartupTest : public testing::Test {
 protected:
  void writeConfig(const std::string& yaml) { std::ofstream(dir_ + "/app.yml") << yaml; }

  // Runs a program in the test's folder; a program that does not stop within 20 s fails.
  Outcome run(const std::string& program) {
    const std::string cmd = "cd '" + dir_ + "' && timeout 20 '" + program + "' >out.txt 2>err.txt";
    int raw = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = slurp(dir_ + "/out.txt");
    o.err = slurp(dir_ + "/err.txt");
    return o;
  }

  orderloader::testsupport::TempDir tmp_{"ol-startup"};
  const std::string dir_ = tmp_.path();
};

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(StartupTest, ConfigurationFailuresEndBothPrograms) {
  struct Case {
    const char* name;
    bool writeFile;
    std::string yaml;
    std::string wantLine;
  };
  const Case kCases[] = {
      {"missing file", false, "",
       "Error opening config file: open app.yml: no such file or directory"},
      {"empty file", true, "", "Error decoding config file: EOF"},
      {"comments only", true, "# nothing\n", "Error decoding config file: EOF"},
      {"duplicate key", true, "scheduler:\n  cronExpr: a\n  cronExpr: b\n",
       "Error decoding config file: yaml: line 3: mapping key \"cronExpr\" already defined at "
       "line 2"},
  };
  for (const char* program : {ORDERLOADER_BIN, ORDERLOADER_BASIC_BIN}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(program) + ": " + c.name);
      std::remove((dir_ + "/app.yml").c_str());
      if (c.writeFile) writeConfig(c.yaml);
      Outcome o = run(program);
      EXPECT_EQ(o.status, 78);
      EXPECT_THAT(o.out, HasSubstr("good night, and good orders."));
      EXPECT_THAT(o.err, MatchesRegex(kStamp + c.wantLine + "\n"));
    }
  }
}

TEST_F(StartupTest, NullDocument) {
  writeConfig("~\n");
  Outcome o = run(ORDERLOADER_BIN);
  EXPECT_EQ(o.status, 78);
  EXPECT_THAT(o.err, MatchesRegex(kStamp + "Error decoding config file: yaml: the document is "
                                           "null: app.yml holds no settings\n"));
  // orderloader-basic takes it as an empty record and stops at its schedule.
  o = run(ORDERLOADER_BASIC_BIN);
  EXPECT_EQ(o.status, 78);
  // The keys it lacks are named first; the schedule's line ends it.
  EXPECT_THAT(o.err, MatchesRegex("(" + kStamp + "Error in configuration: [^\n]*\n)+" + kStamp +
                                  "Error adding cron job:Empty spec string\n"));
}

TEST_F(StartupTest, RejectedScheduleEndsStartUp) {
  struct Case {
    const char* name;
    std::string scheduler;
    std::string wantLine;
  };
  const Case kCases[] = {
      {"ingestion missing", "scheduler:\n  cronExprMailer: \"@daily\"\n",
       "Error adding cron job:Empty spec string"},
      {"mailer malformed", "scheduler:\n  cronExpr: \"@daily\"\n  cronExprMailer: \"0 0 *\"\n",
       "Error adding cron job:Expected 5 to 6 fields, found 3: 0 0 *"},
      {"ingestion rejected first", "scheduler:\n  cronExpr: \"@often\"\n  cronExprMailer: x\n",
       "Error adding cron job:Unrecognized descriptor: @often"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An unreachable database is logged and start-up goes on to the schedules.
    writeConfig("database:\n  Dsn: \"u:p@tcp(127.0.0.1:1)/x?parseTime=true&timeout=1s\"\n" +
                c.scheduler);
    Outcome o = run(ORDERLOADER_BIN);
    EXPECT_EQ(o.status, 78);
    EXPECT_THAT(o.err, HasSubstr("Error connecting to the database: "));
    EXPECT_THAT(o.err, EndsWith(c.wantLine + "\n"));
    EXPECT_THAT(o.out, HasSubstr("failed to initialize database, got error"));
  }
}

}  // namespace
