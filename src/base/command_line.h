#pragma once
// The command line both programs take. Without arguments a program runs as the service it has
// always been (app.yml of the working directory); the options check a configuration, run once,
// or point at another file. Pure: parsing and the texts, no printing and no exit.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orderloader {

struct CommandLine {
  bool help = false;
  bool version = false;
  bool check = false;  // --check: report every problem of the configuration, then exit
  bool once = false;   // --once: one ingestion run now, then exit
  bool mail = false;   // --mail (orderloader, with --once): also one mailer run
  std::string config = "app.yml";
};

// Which options a program has: orderloader-basic has no mailer, so no --mail.
struct Program {
  std::string_view name;
  bool hasMailer = false;
};

// Parses argv[1..]. Options: -h/--help, --version, -c PATH/--config PATH/--config=PATH, --check,
// --once, --mail. An unknown option, a missing or repeated value, a positional argument or
// --mail without --once is an error naming it; *cmd is then left as it was.
Error ParseCommandLine(const Program& program, const std::vector<std::string>& args,
                       CommandLine* cmd);

// The usage text, ending in a line break.
std::string Usage(const Program& program);

// "<name> <version>" and, where the build knew it, " (commit <hash>)", with a line break.
std::string VersionText(const Program& program);
// The version and the commit the programs were built from (the commit empty where unknown).
std::string_view Version();
std::string_view Commit();

}  // namespace orderloader
