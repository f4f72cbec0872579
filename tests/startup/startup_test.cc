// Start-up's pure parts: the output style for the journal, the command line, the credentials,
// the configuration checks over the in-memory file system and the unknown-key warnings.

#include "startup/startup.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/command_line.h"
#include "base/output_style.h"
#include "base/strings.h"
#include "database/dsn.h"
#include "fakes/mem_filesystem.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "startup/check.h"
#include "startup/schema_version.h"

namespace orderloader::startup {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Colour needs a terminal and no NO_COLOR; the priority prefix needs standard output or error to
// be the very stream the journal named.
TEST(OutputStyleTest, DecidesByTerminalNoColorAndJournalStream) {
  struct Case {
    const char* name;
    bool tty;
    const char* noColor;
    const char* journal;
    bool colour, prefix;
  };
  // A null pointer stands for an unset variable, which is not the same as an empty one: NO_COLOR
  // set to nothing still turns colour off. The journal value is a device and an inode number
  // joined by a colon, so "8:42" matches the 8 and 42 passed below, "8:43" is another stream, and
  // "8:42x" is refused because of the trailing character.
  const Case kCases[] = {
      {"terminal", true, nullptr, nullptr, true, false},
      {"NO_COLOR even empty", true, "", nullptr, false, false},
      {"pipe", false, nullptr, nullptr, false, false},
      {"the journal", false, nullptr, "8:42", false, true},
      {"another stream's journal", false, nullptr, "8:43", false, false},
      {"malformed", false, nullptr, "8:42x", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OutputStyle s = DecideStyle(c.tty, c.noColor, c.journal, 8, 42);
    EXPECT_EQ(s.colour, c.colour);
    EXPECT_EQ(s.priorityPrefix, c.prefix);
  }
}

TEST(OutputStyleTest, StripsSequencesSplitAcrossPiecesAndPrefixesEveryLine) {
  // One writer takes all the pieces, because it has to remember an unfinished escape sequence and
  // whether it stands at the start of a line from one Filter call to the next.
  StyledWriter w(OutputStyle{.colour = false, .priorityPrefix = true}, Priority::kError);
  std::string out;
  // The first sequence is cut after "[3" and the second right after the escape character. Neither
  // half may reach the output, and the carriage return goes too. The leading empty line gets no
  // prefix, while "Error" gets none because its line has already begun with 2024.
  for (std::string_view piece : {"\r\n2024 \33[3", "1;1mfile.cc:1 \33", "[0mError\nSQL", "\n"}) {
    out += w.Filter(piece);
  }
  EXPECT_EQ(out, "\n<3>2024 file.cc:1 Error\n<3>SQL\n");
  // With the default style the text passes through unchanged, carriage return and colour sequence
  // included.
  EXPECT_EQ(Styled(OutputStyle{}, Priority::kInfo, "\33[31mx\r\n"), "\33[31mx\r\n");  // terminal
  // Each priority as the journal reads it, whatever the line's words.
  const OutputStyle journal{.colour = false, .priorityPrefix = true};
  EXPECT_EQ(Styled(journal, Priority::kWarning, "Error-like words\n"), "<4>Error-like words\n");
  EXPECT_EQ(Styled(journal, Priority::kInfo, "Error 1045\n"), "<6>Error 1045\n");
  EXPECT_EQ(Styled(journal, Priority::kDebug, "x\ny\n"), "<7>x\n<7>y\n");
}

TEST(CommandLineTest, ParsesOptionsAndRefusesTheRest) {
  // The flag after the name says whether the program sends mail: with false, --mail becomes an
  // unknown option and disappears from the usage text.
  const Program ol{"orderloader", true}, basic{"orderloader-basic", false};
  struct Case {
    const Program* program;
    std::vector<std::string> args;
    std::string error;  // empty: parsed
    // Rows that fail keep this default. With -c a --config b the result is still app.yml and not
    // a, so a refused command line leaves no partial choice behind.
    std::string config = "app.yml";
  };
  // -c and --config are one option in two spellings, so using both counts as giving it twice. The
  // message about --check and --once names them in a fixed order, whatever their order on the
  // command line.
  const Case kCases[] = {
      {&ol, {}, ""},
      {&ol, {"-c", "/etc/x.yml", "--once", "--mail"}, "", "/etc/x.yml"},
      {&ol, {"--config=y.yml", "--check"}, "", "y.yml"},
      {&ol, {"-c", "a", "--config", "b"}, "option --config given twice"},
      {&ol, {"--config="}, "option --config= needs a file name"},
      {&ol, {"--once", "--check"}, "options --check and --once exclude each other"},
      {&basic, {"--once", "--mail"}, "unknown option --mail"},
      {&ol, {"-x"}, "unknown option -x"},
      {&ol, {"app.yml"}, "unexpected argument app.yml"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine cmd;
    Error err = ParseCommandLine(*c.program, c.args, &cmd);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(cmd.config, c.config);
  }
  EXPECT_THAT(Usage(basic), testing::Not(testing::HasSubstr("--mail")));
}

TEST(CredentialsTest, PasswordReplacesTheAccountsOwn) {
  struct Case {
    std::string dsn, wantUser, error;
  };
  // The third row's old password contains an @ itself, and its user must still come out as u. The
  // last row has no account, so there is nothing the new password could belong to and the call
  // fails.
  const Case kCases[] = {
      {"u:old@tcp(db:3306)/orders?parseTime=true", "u", ""},
      {"u@unix(/run/my.sock)/orders", "u", ""},
      {"u:p@ss@tcp(h)/d", "u", ""},  // the account ends at the last "@"
      {"tcp(h)/d", "", "database.Dsn names no account (user@) for the password to go with"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    fakes::MemFileSystem fs;
    // The new password contains an @ too. It must arrive unchanged, which holds when it is set in
    // the parsed record and not spliced into the connection string. No smtp-password file exists
    // here, and that alone is no error.
    fs.AddFile("creds/db-password", "n@w");
    config::Config cfg;
    cfg.Database.Dsn = database::ParseDsn(c.dsn);
    // A copy taken before the call, because ApplyCredentials changes the record in place.
    const database::DsnConfig before = cfg.Database.Dsn.config;
    EXPECT_EQ(ApplyCredentials(fs, "creds", &cfg).message(), c.error);
    const database::DsnConfig& got = cfg.Database.Dsn.config;
    // When the call fails, the password that was there before must remain.
    EXPECT_EQ(got.password, c.error.empty() ? "n@w" : before.password);
    // Only the password changes: the account, the server and the database stay.
    EXPECT_EQ(got.user, c.wantUser);
    EXPECT_EQ(got.host, before.host);
    EXPECT_EQ(got.socket, before.socket);
    EXPECT_EQ(got.dbName, before.dbName);
    EXPECT_EQ(got.parseTime, before.parseTime);
  }
  fakes::MemFileSystem fs;
  // Credential files often end in a newline; it is not part of the password and is cut off for
  // both files.
  fs.AddFile("creds/db-password", "s3cret\n");
  fs.AddFile("creds/smtp-password", "m\n");
  config::Config cfg;
  cfg.Database.Dsn = database::ParseDsn("u:x@tcp(h)/d");
  ASSERT_TRUE(ApplyCredentials(fs, "creds", &cfg).ok());
  EXPECT_EQ(cfg.Database.Dsn.config.user, "u");
  EXPECT_EQ(cfg.Database.Dsn.config.password, "s3cret");
  EXPECT_EQ(cfg.EmailConfig.Password, "m");
}

// Starts each test from a configuration and a file system without any problem, so that whatever a
// test reports comes from the few values it changes itself.
class CheckConfigTest : public testing::Test {
 protected:
  CheckConfigTest() {
    fs_.AddDir("in");
    fs_.AddDir("arch");
    cfg_.Database.Dsn = database::ParseDsn("u:p@tcp(h:3306)/d?parseTime=true");
    // Set by hand, since the record is filled directly here and does not go through FromText,
    // which would set it.
    cfg_.Database.DsnGiven = true;
    cfg_.Scheduler.CronExpr = "@daily";
    cfg_.Scheduler.CronExprMailer = "0 0 8 * * *";
    // These lists are filled by position, so they depend on the order in which the fields are
    // declared.
    cfg_.FileParams = {"in", "arch", "\\.csv$", "\\.log$"};
    cfg_.EmailConfig = {"ol@x", "pw", "mail.x", "587"};
    cfg_.EmailAddress.To = {"ops@x"};
  }
  // Runs the check anew on the current state of cfg_ and fs_ and flattens each problem to "key:
  // text". The severity is dropped, so these tests do not tell a warning from an error.
  std::vector<std::string> keys(const Program& p) {
    std::vector<std::string> out;
    for (const Problem& problem : CheckConfig(cfg_, p, fs_)) {
      out.push_back(problem.key + ": " + problem.text);
    }
    return out;
  }
  const Program ol_{"orderloader", true};
  fakes::MemFileSystem fs_;
  config::Config cfg_;
};

// The other tests compare complete lists, so they only mean something while this starting point
// reports nothing.
TEST_F(CheckConfigTest, AGoodConfigurationHasNoProblem) { EXPECT_THAT(keys(ol_), IsEmpty()); }

// The archive neither the inbox nor below it, however the path spells it: else every run reads
// its own archived files again.
TEST_F(CheckConfigTest, ArchiveMustLieOutsideTheInbox) {
  fs_.AddDir("in/done");
  fs_.AddDir("in/done/old");
  // The paths have to be normalised before they are compared: "./in" is the inbox and "in//done/"
  // lies below it. The message still quotes the path as it was written.
  for (std::string_view archive : {"in", "./in", "in/done", "in/done/old", "in//done/"}) {
    SCOPED_TRACE(archive);
    cfg_.FileParams.Archive = std::string(archive);
    EXPECT_THAT(keys(ol_), ElementsAre(StrCat("fileparams.archive: ", archive,
                                              " is in (fileparams.path) or lies inside it: the "
                                              "archive must be a directory of its own, outside "
                                              "the inbox")));
  }
  fs_.AddDir("inbox2");
  cfg_.FileParams.Archive = "inbox2";  // a name that starts like the inbox's is another place
  EXPECT_THAT(keys(ol_), IsEmpty());
}

// ha's settings as the lease takes them, named by their keys; nothing without ha.lease.
TEST_F(CheckConfigTest, LeaseSettingsAreCheckedWithTheLease) {
  // No deadline is set, so the 10s in the message is the default, and 12s is not shorter than
  // that.
  cfg_.Ha.Renew = absl::Seconds(12);
  EXPECT_THAT(keys(ol_), IsEmpty());  // no lease: the settings are not used
  cfg_.Ha.Lease = "inbox";
  EXPECT_THAT(keys(ol_), ElementsAre("ha: the renewal interval (12s) must be shorter than the "
                                     "deadline (10s)"));
  // Cleared first, so that the unreadable duration is the only problem left to report.
  cfg_.Ha.Renew.reset();
  cfg_.Ha.Invalid = Error("ha.life: \"15x\" is no duration (write it as 15s, 500ms)");
  EXPECT_THAT(keys(ol_), ElementsAre("ha.life: \"15x\" is no duration (write it as 15s, 500ms)"));
}

TEST_F(CheckConfigTest, DirectoriesMustBeWritableAndOnOneFileSystem) {
  // Moves only arch to another device; the inbox keeps its own, so the two now differ.
  fs_.SetDevice("arch", 2);
  fs_.FailWritable("in", "access in: permission denied");
  EXPECT_THAT(
      keys(ol_),
      ElementsAre("fileparams.path: not writable by this user: access in: permission denied",
                  "fileparams.archive: arch is not on the file system of in "
                  "(fileparams.path)"));
  // A plain file in place of the directory. It yields one problem for the archive, and the device
  // complaint about arch goes away with the path.
  fs_.AddFile("arch2", "");
  cfg_.FileParams.Archive = "arch2";
  // For a metrics file the directory that is to hold it is looked up, so the message names nowhere
  // and not the file.
  cfg_.Metrics.Textfile = "nowhere/m.prom";
  EXPECT_THAT(keys(ol_), ElementsAre(testing::StartsWith("fileparams.path: not writable"),
                                     "fileparams.archive: arch2 is not a directory",
                                     "metrics.textfile: stat nowhere: no such file or directory"));
}

TEST_F(CheckConfigTest, BasicNeedsNoMailerKeys) {
  // An invalid schedule, not an empty one, shows that the basic program does not even parse the
  // mailer's expression.
  cfg_.Scheduler.CronExprMailer = "bad";
  cfg_.FileParams.FileLogExp.clear();
  cfg_.EmailConfig = {};
  cfg_.EmailAddress.To.clear();
  EXPECT_THAT(keys({"orderloader-basic", false}), IsEmpty());
  // The whole smtp section was emptied, yet smtp.password is not listed: the password is optional.
  // The bad schedule comes after the missing keys.
  EXPECT_THAT(keys(ol_), ElementsAre("fileparams.fileLogExp: missing: the key is required",
                                     "smtp.username: missing: the key is required",
                                     "smtp.host: missing: the key is required",
                                     "smtp.port: missing: the key is required",
                                     "emailAddress.to: missing: the key is required",
                                     "scheduler.cronExprMailer: Expected 5 to 6 fields, found 1: "
                                     "bad"));
}

TEST(UnknownKeysTest, NamesTheNearestKnownKey) {
  EXPECT_THAT(UnknownKeys("database:\n  dsn: x\nscheduler:\n  cronExpr: y\nfileparam:\n  p: 1\n"
                          "metrics:\n  textfile: m\n"),
              ElementsAre(Problem{Problem::kWarning, "database.dsn",
                                  "unknown key (line 2) is ignored; the nearest known key is "
                                  "database.Dsn"},
                          Problem{Problem::kWarning, "fileparam",
                                  "unknown section (line 5) is ignored; the nearest known "
                                  "section is fileparams"}));
  // One inserted letter turns the first word into the second; from an empty word, each of the
  // three letters has to be inserted.
  EXPECT_EQ(EditDistance("cronExp", "cronExpr"), 1u);
  EXPECT_EQ(EditDistance("", "abc"), 3u);
}

TEST(SchemaVersionTest, NamesTheMigrationsADatabaseLacks) {
  struct Case {
    int have;
    std::vector<Problem> want;
  };
  const std::string tail =
      " (apply in this order from /usr/share/orderloader/migrations; README, \"Upgrading\")";
  // The program needs version 3. A database at 0 lacks all three migrations, one at 2 lacks only
  // the third and the wording turns singular, and one at 3 gives no problem. A newer database is
  // only a warning, because no migration can help there.
  const Case kCases[] = {
      {0,
       {Problem{Problem::kConfig, "database.Dsn",
                "the tables have no schema version; this program needs version 3: the database "
                "lacks migrations 0001-tables.sql, 0002-unique-note-number.sql, "
                "0003-lease-table.sql" +
                    tail}}},
      {2,
       {Problem{Problem::kConfig, "database.Dsn",
                "the tables are at schema version 2; this program needs version 3: the database "
                "lacks migration 0003-lease-table.sql" +
                    tail}}},
      {3, {}},
      {4,
       {Problem{Problem::kWarning, "database.Dsn",
                "the tables are at schema version 4, newer than this program's 3: install the "
                "program that matches them"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.have);
    // Compares whole problems, severity included, unlike the flattened strings of the
    // configuration tests.
    EXPECT_EQ(SchemaVersionProblems(c.have), c.want);
  }
  // In the order they are applied, each moving the version on by one.
  for (size_t i = 0; i < std::size(kMigrations); ++i) {
    // The position in the table fixes the version: index 0 must carry version 1, index 2 version
    // 3. A migration inserted out of order or with a gap fails here.
    EXPECT_EQ(kMigrations[i].version, static_cast<int>(i) + 1);
  }
}

}  // namespace
}  // namespace orderloader::startup
