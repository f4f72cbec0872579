#pragma once
// The checks of a configuration before anything runs on it: what the operator's --check reports
// and what start-up refuses. Each problem names the key it is about. The configuration checks
// read only the file and the directories; the reachability checks ask the database and the
// mail server (the program that has one), and are --check's alone (at start an unreachable database
// is waited for).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/command_line.h"
#include "base/filesystem.h"
#include "database/db.h"
#include "engine/lease/lease.h"
#include "model/config/config.h"

namespace orderloader::startup {

struct Problem {
  // kUnavailable: a server did not answer (try again); kAccount: it refused the account.
  enum Kind { kWarning, kConfig, kUnavailable, kAccount } kind = kConfig;
  std::string key;  // "fileparams.path"; the file's own name for the file as a whole
  std::string text;
  bool operator==(const Problem&) const = default;
};

// Keys of the file that neither program reads, each with the nearest key there is.
std::vector<Problem> UnknownKeys(std::string_view yaml);

// The time a lease statement gets at least: between a renewal and the deadline.
inline constexpr absl::Duration kLeaseStatementTime = absl::Seconds(1);

// The lease's settings from the ha.* keys (their defaults where absent), checked as the lease
// needs them: every duration positive, renewal before deadline before the end of its life, and
// kLeaseStatementTime between renewal and deadline. A refused setting leaves *settings as it
// was, and the error names the key ("ha.life: ...") or the three ("ha: ...").
Error LeaseSettingsOf(const config::Config& cfg, lease::LeaseSettings* settings);

// Required keys, both schedules, both patterns, the inbox and the archive (directories,
// writable, on one file system, the archive neither the inbox nor inside it), the metrics
// file's directory, and with ha.lease the lease's settings (LeaseSettingsOf). orderloader-basic
// (hasMailer false) needs neither the mailer's schedule, pattern nor the smtp keys.
std::vector<Problem> CheckConfig(const config::Config& cfg, const Program& program, FileSystem& fs);

// The database with the configured account: the five tables with the columns the service uses,
// SELECT on all of them and INSERT on the two order tables, the note numbers' unique key, and
// with ha.lease the lease table, UPDATE on it and the inbox's row (or INSERT to add it).
std::vector<Problem> CheckDatabase(const config::Config& cfg, database::Db* db, Error opened);

// The mail server's check, which only the program with a mailer has (and links): empty in
// orderloader-basic, whose binary carries no SMTP code.
using MailServerCheck = std::function<std::vector<Problem>(const config::Config& cfg)>;

// The edit distance of two texts (insertions, deletions, substitutions).
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace orderloader::startup
