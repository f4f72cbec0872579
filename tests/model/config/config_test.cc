/*
 * Checks how app.yml text becomes the settings record, in two stages. Decode walks the YAML
 * through a Schema bound to one ConfigText, whose fields are plain text and lists, and stops with
 * an error that names the line. FromText then turns that text into a typed Config, keeping some
 * errors inside the record instead of returning them. Load joins both stages behind a file system,
 * here an in-memory one, and reports separately whether the file was opened. ConfigSchema and
 * BasicSchema are the two key sets, so several tests run the same text through both to show where
 * they differ.
 */
#include "model/config/config.h"

#include <optional>
#include <string>
#include <vector>

#include "base/cron/schedule.h"
#include "fakes/mem_filesystem.h"
#include "gtest/gtest.h"

namespace orderloader::config {
namespace {

// The cron expression that starts with an asterisk has to be quoted, because YAML reads a leading
// * as an alias. The port is left unquoted on purpose, since the test expects it back as the text
// 587.
constexpr std::string_view kFull = R"(# the file both programs read
database:
  Dsn: "loader:secret@tcp(127.0.0.1:3306)/orders?parseTime=true"
scheduler:
  cronExpr: "*/10 * * * * *"
  cronExprMailer: "0 0 * * * *"
fileparams:
  path: /srv/inbox
  archive: /srv/archive
  fileExp: csv
  fileLogExp: ^RejectedData_
smtp:
  username: robot@example.test
  password: pw
  host: mail.example.test
  port: 587
emailAddress:
  to:
    - a@example.test
    - b@example.test
ha:
  lease: inbox-1
  life: 20s
  renew: 4s
  deadline: 12s
)";

TEST(ConfigDecodeTest, FullFileFillsEveryField) {
  ConfigText cfg;
  // The schema is built around the address of cfg, so the decoded values land there and the record
  // must outlive the schema.
  ASSERT_TRUE(Decode(kFull, ConfigSchema(&cfg)).ok());
  EXPECT_EQ(cfg.Database.Dsn, "loader:secret@tcp(127.0.0.1:3306)/orders?parseTime=true");
  EXPECT_EQ(cfg.Scheduler.CronExpr, "*/10 * * * * *");
  EXPECT_EQ(cfg.Scheduler.CronExprMailer, "0 0 * * * *");
  EXPECT_EQ(cfg.FileParams.Path, "/srv/inbox");
  EXPECT_EQ(cfg.FileParams.Archive, "/srv/archive");
  EXPECT_EQ(cfg.FileParams.FileExp, "csv");
  EXPECT_EQ(cfg.FileParams.FileLogExp, "^RejectedData_");
  EXPECT_EQ(cfg.EmailConfig.Username, "robot@example.test");
  EXPECT_EQ(cfg.EmailConfig.Password, "pw");
  EXPECT_EQ(cfg.EmailConfig.SmtpHost, "mail.example.test");
  EXPECT_EQ(cfg.EmailConfig.SmtpPort, "587");
  EXPECT_EQ(cfg.EmailAddress.To, (std::vector<std::string>{"a@example.test", "b@example.test"}));
  EXPECT_EQ(cfg.Ha.Lease, "inbox-1");
  EXPECT_EQ(cfg.Ha.Life, "20s");
  EXPECT_EQ(cfg.Ha.Renew, "4s");
  EXPECT_EQ(cfg.Ha.Deadline, "12s");
  // orderloader-basic takes no lease: it reads none of these keys.
  ConfigText basic;
  ASSERT_TRUE(Decode(kFull, BasicSchema(&basic)).ok());
  // The ha section is present in the text, so an empty lease shows that a section outside the
  // schema is skipped without an error.
  EXPECT_EQ(basic.Ha.Lease, "");
}

// Inputs that decode, with the field that shows the rule.
TEST(ConfigDecodeTest, DecodingRules) {
  // The four fields after yaml are compared in every case, so a row spells out what stays empty as
  // well as what is filled. A value that lands in the wrong field fails too.
  struct Want {
    std::string_view name;
    std::string_view yaml;
    std::string port;
    std::string archive;
    std::string dsn;
    std::vector<std::string> to;
  };
  // Text fields keep the characters of the scalar: 0587 is not read as a number and true is not
  // read as a boolean. A null, whether written ~ or left out, gives the empty string. In the
  // two-document case the second document has an unclosed bracket, yet decoding succeeds, so
  // nothing after the --- may be parsed. In the alias case *p resolves to the 2525 anchored under
  // a key that the schema itself ignores.
  const Want kCases[] = {
      {"port as written", "smtp:\n  port: 25\n", "25", "", "", {}},
      {"leading zero kept", "smtp:\n  port: 0587\n", "0587", "", "", {}},
      {"boolean-looking text", "fileparams:\n  archive: true\n", "", "true", "", {}},
      {"null value stays empty", "smtp:\n  port:\nfileparams:\n  archive: ~\n", "", "", "", {}},
      {"quoted and escaped", "fileparams:\n  archive: \"a\\tb\"\n", "", "a\tb", "", {}},
      {"lower-case dsn key is unknown", "database:\n  dsn: x\n", "", "", "", {}},
      {"unknown keys and sections ignored",
       "extra:\n  a: [1, 2]\nsmtp:\n  other: {x: 1}\n",
       "",
       "",
       "",
       {}},
      {"to without value", "emailAddress:\n  to:\n", "", "", "", {}},
      {"flow sequence", "emailAddress:\n  to: [x@y, z@w]\n", "", "", "", {"x@y", "z@w"}},
      {"only the first document", "smtp:\n  port: 1\n---\nsmtp: [broken\n", "1", "", "", {}},
      {"anchors and aliases", "a: &p 2525\nsmtp:\n  port: *p\n", "2525", "", "", {}},
      {"empty section", "smtp:\n", "", "", "", {}},
  };
  for (const Want& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that an empty field comes from this input and not from an
    // earlier one.
    ConfigText cfg;
    Error err = Decode(c.yaml, ConfigSchema(&cfg));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(cfg.EmailConfig.SmtpPort, c.port);
    EXPECT_EQ(cfg.FileParams.Archive, c.archive);
    EXPECT_EQ(cfg.Database.Dsn, c.dsn);
    EXPECT_EQ(cfg.EmailAddress.To, c.to);
  }
}

TEST(ConfigDecodeTest, Failures) {
  struct Case {
    std::string_view name;
    std::string_view yaml;
    std::string_view want;  // exact text, or empty to only require a failure
  };
  const Case kCases[] = {
      {"empty file", "", "EOF"},
      {"only comments", "# nothing here\n\n# at all\n", "EOF"},
      {"scalar root", "just text\n",
       "yaml: line 1: cannot decode a scalar into the configuration record"},
      {"sequence root", "- a\n- b\n",
       "yaml: line 1: cannot decode a sequence into the configuration record"},
      {"null root", "~\n", "yaml: the document is null: app.yml holds no settings"},
      {"document marker only", "---\n", "yaml: the document is null: app.yml holds no settings"},
      {"single scalar for to", "emailAddress:\n  to: someone\n",
       "yaml: line 2: cannot decode a scalar into list \"emailAddress.to\""},
      {"mapping for a text", "smtp:\n  port:\n    a: 1\n",
       "yaml: line 3: cannot decode a mapping into text \"smtp.port\""},
      {"sequence for a text", "smtp:\n  host: [a]\n",
       "yaml: line 2: cannot decode a sequence into text \"smtp.host\""},
      {"scalar for a section", "smtp: text\n",
       "yaml: line 1: cannot decode a scalar into section \"smtp\""},
      {"repeated key in a section", "smtp:\n  port: 1\n  port: 2\n",
       "yaml: line 3: mapping key \"port\" already defined at line 2"},
      {"repeated section", "smtp:\n  port: 1\nsmtp:\n  port: 2\n",
       "yaml: line 3: mapping key \"smtp\" already defined at line 1"},
      {"syntax error", "smtp:\n  port: [1\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigText cfg;
    Error err = Decode(c.yaml, ConfigSchema(&cfg));
    ASSERT_FALSE(err.ok());
    // The syntax error row leaves its text empty, since only the failure is required there and the
    // parser's wording may change.
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(ConfigDecodeTest, RepeatedKeyDoesNotReplaceTheFirst) {
  ConfigText cfg;
  ASSERT_FALSE(Decode("smtp:\n  port: 1\n  port: 2\n", ConfigSchema(&cfg)).ok());
  // Whether the first value was already stored when decoding failed is left open; the test only
  // demands that the second one did not win.
  EXPECT_NE(cfg.EmailConfig.SmtpPort, "2");
}

TEST(ConfigDecodeTest, NullRootMayMeanAnEmptyRecord) {
  ConfigText cfg;
  Schema schema = ConfigSchema(&cfg);
  // The same "~" input fails under the unmodified ConfigSchema, so this flag alone makes the
  // difference.
  schema.nullRootIsEmpty = true;
  EXPECT_TRUE(Decode("~\n", schema).ok());
  EXPECT_TRUE(Decode("", schema).message() == "EOF");  // no document is still a failure
}

// Found by tests/fuzz/config_fuzzer: an alias inside the node it names made a cycle of shared
// owners, and the tree leaked on every decode (LeakSanitizer reports it in the sanitizer pass).
TEST(ConfigDecodeTest, AliasInsideItsOwnAnchorIsFreed) {
  ConfigText cfg;
  // The anchored mapping refers to itself twice, directly under b and from inside the list under
  // c. It sits under an unknown key, so decoding must still finish and fill path.
  ASSERT_TRUE(
      Decode("fileparams:\n  path: p\nextra: &x\n  b: *x\n  c: [*x]\n", ConfigSchema(&cfg)).ok());
  EXPECT_EQ(cfg.FileParams.Path, "p");
}

// Both programs load app.yml the same way, each by its own keys; a failure leaves the record
// as it was and says whether the file was read at all.
TEST(LoadTest, ReadsThroughTheFileSystemByTheProgramsKeys) {
  // cronExpr and path are there for both programs, while cronExprMailer and fileLogExp are taken
  // by ConfigSchema only, which is why those two are compared below.
  constexpr std::string_view kYaml =
      "scheduler:\n  cronExpr: \"@daily\"\n  cronExprMailer: \"@hourly\"\n"
      "fileparams:\n  path: in\n  fileLogExp: x\n";
  struct Case {
    const char* name;
    // The schema function itself is passed, not a finished Schema: a schema is bound to a
    // ConfigText, and the caller of Load only has a Config.
    SchemaFor schema;
    const char* yaml;  // nullptr: no file
    bool wantOpened;
    std::string_view wantError;
    std::string_view wantMailer;
    std::string_view wantLogExp;
  };
  // Passing kYaml.data() as a C string works because the view covers a whole string literal, which
  // ends in a null character.
  const Case kCases[] = {
      {"orderloader", ConfigSchema, kYaml.data(), true, "", "@hourly", "x"},
      {"orderloader-basic", BasicSchema, kYaml.data(), true, "", "", ""},
      {"missing", ConfigSchema, nullptr, false, "open app.yml: no such file or directory", "kept",
       "kept"},
      {"null for orderloader", ConfigSchema, "~\n", true,
       "yaml: the document is null: app.yml holds no settings", "kept", "kept"},
      {"null for orderloader-basic", BasicSchema, "~\n", true, "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fakes::MemFileSystem fs;
    if (c.yaml != nullptr) fs.AddFile("app.yml", c.yaml);
    Config cfg;
    // The marker tells two outcomes apart. After a failed load it must still be there; after a
    // successful one by the basic schema it must be gone, so the loaded record replaces the old
    // one and is not merged into it.
    cfg.Scheduler.CronExprMailer = "kept";
    cfg.FileParams.FileLogExp = "kept";
    // Starts as the opposite of the expected answer, so a Load that forgets to set it fails in
    // each case.
    bool opened = !c.wantOpened;
    Error err = Load(fs, "app.yml", c.schema, &cfg, &opened);
    EXPECT_EQ(err.message(), c.wantError);
    EXPECT_EQ(opened, c.wantOpened);
    EXPECT_EQ(cfg.Scheduler.CronExprMailer, c.wantMailer);
    EXPECT_EQ(cfg.FileParams.FileLogExp, c.wantLogExp);
  }
}

// database.bulk: read by both programs, off unless it says true, and a value that is neither
// stops start-up with the key named.
TEST(LoadTest, BulkModeByBothPrograms) {
  struct Case {
    const char* yaml;
    std::string_view wantError;
    bool wantBulk;
  };
  // The value is compared without regard to case, so "TRUE" switches bulk on, and a key without a
  // value counts as off. A plain yes is refused and not taken as a YAML boolean.
  const Case kCases[] = {
      {"database:\n  Dsn: x\n", "", false},
      {"database:\n  bulk: true\n", "", true},
      {"database:\n  bulk: \"TRUE\"\n", "", true},
      {"database:\n  bulk: false\n", "", false},
      {"database:\n  bulk:\n", "", false},
      {"database:\n  bulk: yes\n", "database.bulk must be true or false, not \"yes\"", false},
      {"database:\n  Bulk: true\n", "", false},  // keys match exactly: not ours
  };
  for (SchemaFor schema : {ConfigSchema, BasicSchema}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.yaml);
      fakes::MemFileSystem fs;
      fs.AddFile("app.yml", c.yaml);
      Config cfg;
      bool opened = false;
      EXPECT_EQ(Load(fs, "app.yml", schema, &cfg, &opened).message(), c.wantError);
      // After a refused value the record's content is not part of the promise, so bulk is compared
      // only on success.
      if (c.wantError.empty()) {
        EXPECT_EQ(cfg.Database.Bulk, c.wantBulk);
      }
    }
  }
}

// Each setting is turned into its type once, with the file: the connection string into its
// record, the lease's durations by the file's one duration format. What only some runs need
// (a connection string, ha's durations) keeps its error for the check that reports it.
TEST(FromTextTest, TypesEverySettingOnce) {
  struct Case {
    const char* name;
    std::string dsn, life;
    bool wantGiven;
    std::string_view wantDsnError, wantUser, wantPassword, wantHaError;
    std::optional<absl::Duration> wantLife;
  };
  // In the first row 1m30s is 60 + 30 = 90 seconds, and the account is split from the server at
  // the last @, which leaves p@ss as the password. An absent connection string still carries a
  // parse error, so DsnGiven is what tells absent from malformed. An absent ha.life is no error
  // and stays without a value.
  const Case kCases[] = {
      {"parsed", "u:p@ss@tcp(db:3306)/orders?parseTime=true", "1m30s", true, "", "u", "p@ss", "",
       absl::Seconds(90)},
      {"absent", "", "", false, "invalid DSN: missing the slash before the database name", "", "",
       "", std::nullopt},
      {"malformed", "u:p@tcp(db:3306)", "15", true,
       "invalid DSN: missing the slash before the database name", "", "",
       "ha.life: \"15\" is no duration (write it as 15s, 500ms)", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigText text;
    text.Database.Dsn = c.dsn;
    text.Ha.Life = c.life;
    Config cfg;
    // FromText must succeed even for the malformed row: the errors are read from the record
    // afterwards.
    ASSERT_TRUE(FromText(text, &cfg).ok());
    EXPECT_EQ(cfg.Database.DsnGiven, c.wantGiven);
    EXPECT_EQ(cfg.Database.Dsn.error.message(), c.wantDsnError);
    EXPECT_EQ(cfg.Database.Dsn.config.user, c.wantUser);
    EXPECT_EQ(cfg.Database.Dsn.config.password, c.wantPassword);
    EXPECT_EQ(cfg.Ha.Invalid.message(), c.wantHaError);
    EXPECT_EQ(cfg.Ha.Life, c.wantLife);
  }
}

// One duration format for the whole file: a schedule's @every, the connection string's
// time-outs and ha's durations take and refuse the same texts.
TEST(FromTextTest, OneDurationFormatForEveryKey) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // A number needs a unit, so 5 is refused; there is no unit for days and no space between parts.
  // inf is refused as well, although absl::ParseDuration would accept it.
  const Case kCases[] = {
      {"1h30m", true},  {"5s", true},   {"500ms", true},   {"1.5s", true},
      {"2m0.5s", true}, {"90us", true}, {"5", false},      {"5sec", false},
      {"1d", false},    {"inf", false}, {"1h 30m", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    cron::Schedule schedule;
    // The same text goes through three separate paths, the schedule, the connection string and
    // ha.renew, and each must give the same verdict.
    EXPECT_EQ(cron::Parse("@every " + c.text, absl::UTCTimeZone(), &schedule).ok(), c.accepted);
    ConfigText text;
    text.Database.Dsn = "u:p@tcp(db:3306)/orders?readTimeout=" + c.text;
    text.Ha.Renew = c.text;
    Config cfg;
    ASSERT_TRUE(FromText(text, &cfg).ok());
    EXPECT_EQ(cfg.Database.Dsn.error.ok(), c.accepted) << cfg.Database.Dsn.error.message();
    EXPECT_EQ(cfg.Ha.Invalid.ok(), c.accepted) << cfg.Ha.Invalid.message();
    // A refused duration leaves the optional empty, so no half-read value can be used by mistake.
    EXPECT_EQ(cfg.Ha.Renew.has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace orderloader::config
