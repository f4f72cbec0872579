/*
 * Takes a program from its command line to a checked configuration. The command line is parsed
 * first, then the configuration is loaded and the passwords from the credentials directory are
 * laid over it, and last the problems are collected. A normal start logs those problems and
 * refuses to go on if one is an error; --check prints them together with live tests of the servers
 * and turns them into an exit status.
 */
#include "startup/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/exit_status.h"
#include "base/log.h"
#include "base/strings.h"

namespace orderloader::startup {
namespace {

void print(FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// A credential file as systemd-creds or an editor leaves it: one trailing line break is not
// part of the password.
std::string credentialText(std::string content) {
  // The order matters: "secret\r\n" loses the line feed and then the carriage return. Just one
  // break goes, so "secret\n\n" keeps a line feed.
  if (content.ends_with("\n")) content.pop_back();
  if (content.ends_with("\r")) content.pop_back();
  return content;
}

}  // namespace

bool FromCommandLine(const Program& program, int argc, char** argv, Invocation* inv, int* status) {
  // Skips the program's name; with argc 0 there is none to skip and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (Error err = ParseCommandLine(program, args, &inv->cmd); !err.ok()) {
    print(stderr, StrCat(program.name, ": ", err.message(), "\n", Usage(program)));
    *status = kExitUsage;
    return false;
  }
  if (inv->cmd.help) {
    print(stdout, Usage(program));
    *status = kExitOk;
    return false;
  }
  if (inv->cmd.version) {
    print(stdout, VersionText(program));
    *status = kExitOk;
    return false;
  }
  // Unset leaves credentialsDir empty, and ApplyCredentials then does nothing.
  if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY")) inv->credentialsDir = dir;
  inv->notify = status::SystemdNotifier();
  inv->replaceFile = status::ReplaceFile;
  return true;
}

Error ApplyCredentials(FileSystem& fs, const std::string& dir, config::Config* cfg) {
  if (dir.empty()) return {};
  std::string content;
  // A connection string that did not parse has no password to replace; the checks refuse it.
  database::ParsedDsn& dsn = cfg->Database.Dsn;
  // A credential file that cannot be read leaves the password from the configuration in place.
  if (fs.ReadFile(JoinPath(dir, kDbPasswordCredential), &content).ok() && dsn.error.ok()) {
    // A password without an account could not be used to log in, so this is reported here and not
    // as a refused login later.
    if (dsn.config.user.empty()) {
      return Error("database.Dsn names no account (user@) for the password to go with");
    }
    dsn.config.password = credentialText(content);
  }
  if (fs.ReadFile(JoinPath(dir, kSmtpPasswordCredential), &content).ok()) {
    cfg->EmailConfig.Password = credentialText(content);
  }
  return {};
}

config::Config LoadConfig(FileSystem& fs, config::SchemaFor schema, const Invocation& inv) {
  config::Config cfg = config::New(fs, schema, inv.cmd.config);
  if (Error err = ApplyCredentials(fs, inv.credentialsDir, &cfg); !err.ok()) {
    FatalText(StrCat("Error reading the credentials: ", err.message()), kExitConfig);
  }
  return cfg;
}

std::vector<Problem> ConfigProblems(FileSystem& fs, const config::Config& cfg,
                                    const Program& program, const Invocation& inv) {
  std::vector<Problem> problems;
  std::string content;
  // Unknown keys are looked for in the file's raw text, so it is read again here. If that fails,
  // this part is left out and the checks on cfg still run.
  if (fs.ReadSmallFile(inv.cmd.config, config::kMaxConfigBytes, &content).ok()) {
    problems = UnknownKeys(content);
  }
  for (Problem& p : CheckConfig(cfg, program, fs)) problems.push_back(std::move(p));
  return problems;
}

// Goes through the whole list without stopping at the first error, so the operator can mend
// everything in one go.
bool LogProblems(const std::vector<Problem>& problems) {
  bool refused = false;
  for (const Problem& p : problems) {
    if (p.kind == Problem::kWarning) {
      LogWarning(StrCat("Warning in configuration: ", p.key, ": ", p.text));
    } else {
      LogError(StrCat("Error in configuration: ", p.key, ": ", p.text));
      refused = true;
    }
  }
  return refused;
}

void Refuse(const Program& program, const Invocation& inv) {
  FatalText(StrCat("Error: the configuration ", inv.cmd.config, " cannot work (see above; ",
                   program.name, " --check -c ", inv.cmd.config, " checks it)"),
            kExitConfig);
}

int RunCheck(const Program& program, const Invocation& inv, const config::Config& cfg,
             FileSystem& fs, const database::DbOpener& openDb, const MailServerCheck& checkMail) {
  std::vector<Problem> problems = ConfigProblems(fs, cfg, program, inv);
  if (cfg.Database.DsnGiven) {
    database::OpenOptions options;
    options.bulk = cfg.Database.Bulk;
    std::unique_ptr<database::Db> db;
    // The outcome is not tested here: CheckDatabase gets both the error and db, which may be null,
    // and makes the problems from them.
    Error opened = openDb(cfg.Database.Dsn, options, &db);
    for (Problem& p : CheckDatabase(cfg, db.get(), opened)) problems.push_back(std::move(p));
  }
  // The mail server is contacted only if a mailer is scheduled and has a host to talk to.
  if (program.hasMailer && checkMail && !cfg.Scheduler.CronExprMailer.empty() &&
      !cfg.EmailConfig.SmtpHost.empty()) {
    for (Problem& p : checkMail(cfg)) problems.push_back(std::move(p));
  }
  int status = kExitOk;
  int errors = 0, warnings = 0;
  std::string report;
  for (const Problem& p : problems) {
    std::string_view kind = "error";
    if (p.kind == Problem::kWarning) {
      kind = "warning";
      ++warnings;
    } else {
      ++errors;
      // Folds each error into the worst status so far. Warnings do not come here, so a
      // configuration with nothing but warnings still exits with kExitOk.
      status = WorseStatus(status, p.kind == Problem::kUnavailable ? kExitTempFail
                                   : p.kind == Problem::kAccount   ? kExitNoPerm
                                                                   : kExitConfig);
    }
    StrAppend(&report, inv.cmd.config, ": ", kind, ": ", p.key, ": ", p.text, "\n");
  }
  if (errors == 0) {
    StrAppend(&report, inv.cmd.config, ": the configuration is ok",
              warnings > 0 ? StrCat(" (", warnings, " warnings)") : std::string(), "\n");
  } else {
    StrAppend(&report, inv.cmd.config, ": ", errors, " problems, ", warnings, " warnings\n");
  }
  // The report goes out in a single write once all checks are done, with the summary as its last
  // line.
  print(stdout, report);
  return status;
}

}  // namespace orderloader::startup
