#pragma once
// The settings of orderloader and orderloader-basic and the loader of app.yml: the file decoded
// into its texts (table driven, so that orderloader-basic reads its smaller record by exactly the
// same rules), then each setting turned into its type once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "database/dsn.h"

namespace orderloader::config {

// app.yml as written, key by key: the decoder's target. Every value is its text; FromText turns
// them into the settings the programs use.
struct ConfigText {
  struct {
    std::string Dsn;
    std::string Bulk;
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
    std::string ChangingLimit;
    std::string RejectedOrders;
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
    std::string Textfile;
  } Metrics;
  struct {
    std::string Lease;
    std::string Life;
    std::string Renew;
    std::string Deadline;
  } Ha;
};

// The settings of both programs, each turned into its type once, when the file is read: nobody
// downstream parses a value again. Paths, patterns, schedules and the mail settings stay texts.
struct Config {
  struct {
    // database.Dsn parsed into the record every connection is opened from; the db-password
    // credential replaces its password. Its error (also for an absent key) is reported by the
    // checks, and a database opened with it tries no connection.
    database::ParsedDsn Dsn;
    bool DsnGiven = false;  // the key has a value
    bool Bulk = false;      // the lines go by the database's bulk load (LOAD DATA LOCAL INFILE)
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
    // How long a file may go on changing before the runs go on without it; a positive duration.
    absl::Duration ChangingLimit = absl::Seconds(60);
    // Where the rows of orders rejected for a code not registered yet are handed back as an
    // order file to deliver again; empty: none are written.
    std::string RejectedOrders;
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
  // for a single instance; and the lease's durations, absent for their defaults. Invalid names the
  // first of them that is no duration; it matters only with a lease, and start-up refuses it.
  struct {
    std::string Lease;
    std::optional<absl::Duration> Life;
    std::optional<absl::Duration> Renew;
    std::optional<absl::Duration> Deadline;
    Error Invalid;
  } Ha;
};

// The settings of the texts. A database.bulk that is neither true nor false (in any case) nor
// empty fails, naming the key; the connection string's and ha's errors are kept in the record.
Error FromText(const ConfigText& text, Config* cfg);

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

// The keys a program reads, pointing into *text.
using SchemaFor = Schema (*)(ConfigText* text);
// orderloader's: every field of ConfigText; a null document is refused.
Schema ConfigSchema(ConfigText* text);
// orderloader-basic's three sections: Database.Dsn, Scheduler.CronExpr and FileParams Path,
// Archive and FileExp. A null document decodes into an empty record.
Schema BasicSchema(ConfigText* text);

// Every key of a schema as "section.key", in schema order.
std::vector<std::string> KeyNames(const Schema& schema);

// The largest configuration file read: more is no configuration anyone wrote.
inline constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// Reads `path` through fs (a regular file of at most kMaxConfigBytes, else it cannot be opened),
// decodes it by the program's schema and turns it into *cfg, which is left as it was on failure;
// a database.bulk that FromText refuses is a decoding failure. *opened tells which of the two
// failures it was.
Error Load(FileSystem& fs, const std::string& path, SchemaFor schema, Config* cfg, bool* opened);

// Start-up loader of both programs: `path` (app.yml of the working directory unless the command
// line names another). Returns only on success; every failure is a fatal line ("Error opening
// config file: %v", "Error decoding config file: %v") ending the process with status 78, a
// configuration that cannot work.
Config New(FileSystem& fs, SchemaFor schema, const std::string& path = "app.yml");

}  // namespace orderloader::config
