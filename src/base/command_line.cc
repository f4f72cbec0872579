/*
 * Turns the argument list into a CommandLine in one pass, then checks which options may stand
 * together, and builds the usage and version texts. The Program passed in decides whether the mail
 * option exists, for the parser and the usage text alike. Errors go back to the caller as values,
 * and the first one found ends the parse.
 */
#include "base/command_line.h"

#include "base/strings.h"

#ifndef OL_VERSION
#define OL_VERSION "unknown"
#endif
#ifndef OL_COMMIT
#define OL_COMMIT ""
#endif

namespace orderloader {

Error ParseCommandLine(const Program& program, const std::vector<std::string>& args,
                       CommandLine* cmd) {
  // Options gather here and are moved to *cmd only after the last check, so an early return cannot
  // leave it half filled.
  CommandLine parsed;
  // A flag rather than a comparison with the default name, so "-c app.yml -c other.yml" is refused
  // too.
  bool configGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto takeConfig = [&](std::string value) -> Error {
      if (configGiven) return Error(StrCat("option ", arg, " given twice"));
      if (value.empty()) return Error(StrCat("option ", arg, " needs a file name"));
      configGiven = true;
      parsed.config = std::move(value);
      return {};
    };
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
    } else if (arg == "--version") {
      parsed.version = true;
    } else if (arg == "--check") {
      parsed.check = true;
    } else if (arg == "--once") {
      parsed.once = true;
    } else if (arg == "--mail" && program.hasMailer) {
      // Without a mailer this condition fails and --mail ends up in the unknown-option branch
      // below.
      parsed.mail = true;
    } else if (arg == "-c" || arg == "--config") {
      if (i + 1 >= args.size()) return Error(StrCat("option ", arg, " needs a file name"));
      // The next argument is taken as it stands, even with a leading dash: "-c --once" names a
      // file "--once". The messages still name the option, since arg stays bound to it when i
      // moves on.
      if (Error err = takeConfig(args[++i]); !err.ok()) return err;
    } else if (arg.starts_with("--config=")) {
      // The prefix has 9 characters, so "--config=a.yml" yields "a.yml", and a bare "--config="
      // yields an empty value, which takeConfig refuses.
      if (Error err = takeConfig(arg.substr(9)); !err.ok()) return err;
    } else if (arg.starts_with("-")) {
      return Error(StrCat("unknown option ", arg));
    } else {
      return Error(StrCat("unexpected argument ", arg));
    }
  }
  // Checked after the loop so that the order of options does not matter: "--mail --once" passes.
  if (parsed.mail && !parsed.once) return Error("option --mail needs --once");
  if (parsed.check && parsed.once) return Error("options --check and --once exclude each other");
  *cmd = std::move(parsed);
  return {};
}

std::string Usage(const Program& program) {
  std::string text = StrCat("Usage: ", program.name, " [OPTION]...\n");
  if (program.hasMailer) {
    text.append(
        "Loads sales-order files from the inbox into the database on a schedule and mails the\n"
        "rejection logs. Without options it runs as a service with app.yml of the working\n"
        "directory.\n");
  } else {
    text.append(
        "Loads sales-order files from the inbox into the database on a schedule (no mail).\n"
        "Without options it runs as a service with app.yml of the working directory.\n");
  }
  text.append(
      "\n"
      "  -c, --config PATH  read the configuration from PATH instead of app.yml\n"
      "      --check        check the configuration, the directories, the database and the\n"
      "                     mail server, report every problem, then exit\n"
      "      --once         run one ingestion now, then exit\n");
  if (program.hasMailer) {
    text.append("      --mail         with --once: also mail the rejection logs once\n");
  }
  text.append(
      "  -h, --help         show this help and exit\n"
      "      --version      show the version and exit\n"
      "\n"
      "Exit status: 0 success, 1 a failed run or a fatal error, 64 a wrong command line,\n"
      "65 a file could not be read, 75 a server did not answer or the inbox is held by\n"
      "another process (try again later), 77 the account was refused,\n"
      "78 the configuration cannot work.\n");
  return text;
}

std::string_view Version() { return OL_VERSION; }
std::string_view Commit() { return OL_COMMIT; }

std::string VersionText(const Program& program) {
  std::string text = StrCat(program.name, " ", OL_VERSION);
  if (std::string_view(OL_COMMIT).size() > 0) StrAppend(&text, " (commit ", OL_COMMIT, ")");
  text.push_back('\n');
  return text;
}

}  // namespace orderloader
