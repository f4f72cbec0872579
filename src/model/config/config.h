#pragma once
// The configuration record of orderloader and the loader of app.yml. The decoder is table
// driven so that orderloader-basic reads its smaller record by exactly the same rules.

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/filesystem.h"

namespace orderloader::config {

struct Config {
  struct {
    std::string Dsn;
    std::string Bulk;  // "true", "false" or empty (false): see BulkMode
  } Database;
  struct {
    std::string CronExpr;
    std::string CronExprMailer;
  } Scheduler;
  struct {
    std::string Path;
    std::string Archive;
    std::string FileExp;
    std::string FileLogExp;
    // How long a file may go on changing before a run goes on without it: see ChangingLimit.
    std::string ChangingLimit;
  } FileParams;
  struct {
    std::string Username;
    std::string Password;
    std::string SmtpHost;
    std::string SmtpPort;
  } EmailConfig;
  struct {
    std::vector<std::string> To;
  } EmailAddress;
  struct {
    std::string Textfile;  // where each run writes the metrics; empty: none are written
  } Metrics;
  // Several instances on one inbox (orderloader only): the name of the inbox's lease row, empty
  // for a single instance; and the lease's durations, empty for their defaults.
  struct {
    std::string Lease;
    std::string Life;
    std::string Renew;
    std::string Deadline;
  } Ha;
};

// One decodable key: "section.key" and where its value goes inside the record at `base`.
struct TextKey {
  std::string_view section;
  std::string_view key;
  std::string* target;
};
struct ListKey {
  std::string_view section;
  std::string_view key;
  std::vector<std::string>* target;
};

// A key of the file that the schema does not have: "section" or "section.key", and its line.
struct UnknownKey {
  std::string key;
  int line = 0;
  bool operator==(const UnknownKey&) const = default;
};

struct Schema {
  std::vector<TextKey> texts;
  std::vector<ListKey> lists;
  // A document whose root is null: an empty record (true) or a decoding failure (false).
  bool nullRootIsEmpty = false;
  // When set, every ignored key is added here, so a check can name it.
  std::vector<UnknownKey>* unknown = nullptr;
};

// Decodes the first YAML document of `yaml` into the targets of `schema`: keys matched exactly,
// unknown keys ignored, null values left empty, scalars taken as written, duplicate keys and
// wrong node kinds refused. A stream without any document fails with "EOF".
Error Decode(std::string_view yaml, const Schema& schema);

// The keys a program reads, pointing into *cfg.
using SchemaFor = Schema (*)(Config* cfg);
// orderloader's: every field of Config; a null document is refused.
Schema ConfigSchema(Config* cfg);
// orderloader-basic's three sections: Database.Dsn, Scheduler.CronExpr and FileParams Path,
// Archive and FileExp. A null document decodes into an empty record.
Schema BasicSchema(Config* cfg);

// database.bulk: whether the lines go by the database's bulk load (LOAD DATA LOCAL INFILE). Off
// when empty; "true" or "false" in any case; anything else is an error naming the key.
Error BulkMode(const Config& cfg, bool* bulk);

// fileparams.changingLimit: how long a file may be still being written before the run reads the
// inbox's other files without it. 60s when empty; otherwise a positive duration ("90s", "2m"),
// anything else an error naming the key.
Error ChangingLimit(const Config& cfg, absl::Duration* limit);

// Every key of a schema as "section.key", in schema order.
std::vector<std::string> KeyNames(const Schema& schema);

// Reads `path` through fs and decodes it by the program's schema into *cfg, which is left as it
// was on failure; a database.bulk that BulkMode refuses is a decoding failure. *opened tells
// which of the two failures it was.
Error Load(FileSystem& fs, const std::string& path, SchemaFor schema, Config* cfg, bool* opened);

// Start-up loader of both programs: `path` (app.yml of the working directory unless the command
// line names another). Returns only on success; every failure is a fatal line ("Error opening
// config file: %v", "Error decoding config file: %v") ending the process with status 78, a
// configuration that cannot work.
Config New(FileSystem& fs, SchemaFor schema, const std::string& path = "app.yml");

}  // namespace orderloader::config
