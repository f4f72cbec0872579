#pragma once
// What both programs do before their schedules start: the command line, the configuration with
// the credentials systemd hands over, the checks and how their problems are reported, and the
// operator's --check. Called from each program's Run.

#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/filesystem.h"
#include "database/opener.h"
#include "model/config/config.h"
#include "startup/check.h"
#include "status/monitor.h"

namespace orderloader::startup {

// The credential files read from $CREDENTIALS_DIRECTORY (systemd's LoadCredential=): their
// content replaces the password of database.Dsn and smtp.password.
inline constexpr std::string_view kDbPasswordCredential = "db-password";
inline constexpr std::string_view kSmtpPasswordCredential = "smtp-password";

// How the program was started; main fills it, tests leave what they do not need.
struct Invocation {
  CommandLine cmd;
  std::string credentialsDir;        // empty: none
  status::Notifier notify;           // empty: no notify messages
  status::FileReplacer replaceFile;  // empty: no metrics file is written
};

// main's part: parses argv, answers --help and --version, and refuses a wrong command line with
// the usage on standard error. True when the program is to run; otherwise *status is its exit
// status. Fills the real notifier, file replacer and credentials directory.
bool FromCommandLine(const Program& program, int argc, char** argv, Invocation* inv, int* status);

// Reads the credential files there are in dir into *cfg: the database password into the parsed
// connection string, the mail password into smtp.password.
Error ApplyCredentials(FileSystem& fs, const std::string& dir, config::Config* cfg);

// The configuration of the command line by the program's keys, with its credentials; a failure
// ends the process with status 78 after its line ("Error opening config file: ...").
config::Config LoadConfig(FileSystem& fs, config::SchemaFor schema, const Invocation& inv);

// The warnings (unknown keys) and the configuration problems of the file, as start-up logs and
// --check reports them.
std::vector<Problem> ConfigProblems(FileSystem& fs, const config::Config& cfg,
                                    const Program& program, const Invocation& inv);

// Logs each problem on its own line naming its key; true when one of them is not a warning.
bool LogProblems(const std::vector<Problem>& problems);

// The fatal line of a configuration that cannot work; exit status 78.
[[noreturn]] void Refuse(const Program& program, const Invocation& inv);

// --check: every problem on standard output, then a summary line. Returns 0, or of the
// problems' statuses the worst (WorseStatus): 78 the configuration's, 77 a refused account, 75
// a server that did not answer. checkMail is empty when the program has no mailer.
int RunCheck(const Program& program, const Invocation& inv, const config::Config& cfg,
             FileSystem& fs, const database::DbOpener& openDb, const MailServerCheck& checkMail);

}  // namespace orderloader::startup
