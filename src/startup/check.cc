#include "startup/check.h"

#include <algorithm>

#include "base/clock.h"
#include "base/cron/schedule.h"
#include "base/exit_status.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/dsn.h"
#include "database/records.h"
#include "model/extractor_data_vexo.h"
#include "model/extractor_vexo.h"
#include "model/motorist.h"
#include "model/product.h"
#include "model/store.h"
#include "re2/re2.h"
#include "startup/schema_version.h"

namespace orderloader::startup {
namespace {

Problem config(std::string key, std::string text) {
  return Problem{Problem::kConfig, std::move(key), std::move(text)};
}

void required(std::vector<Problem>* out, std::string_view key, bool present) {
  if (!present) out->push_back(config(std::string(key), "missing: the key is required"));
}

void pattern(std::vector<Problem>* out, std::string_view key, const std::string& expr) {
  if (expr.empty()) return;  // reported as missing
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(expr, options);
  if (!re.ok()) {
    out->push_back(
        config(std::string(key), StrCat("error parsing regexp ", Quote(expr), ": ", re.error())));
  }
}

void schedule(std::vector<Problem>* out, std::string_view key, const std::string& expr) {
  if (expr.empty()) return;
  cron::Schedule parsed;
  if (Error err = cron::Parse(expr, LocalZone(), &parsed); !err.ok()) {
    out->push_back(config(std::string(key), std::string(err.message())));
  }
}

// The directory at `key`: there, a directory, writable; its device in *device.
bool directory(std::vector<Problem>* out, FileSystem& fs, std::string_view key,
               const std::string& path, uint64_t* device) {
  if (path.empty()) return false;
  DirStatus st;
  if (Error err = fs.StatDir(path, &st); !err.ok()) {
    out->push_back(config(std::string(key), std::string(err.message())));
    return false;
  }
  if (!st.isDir) {
    out->push_back(config(std::string(key), StrCat(path, " is not a directory")));
    return false;
  }
  if (!st.writable.ok()) {
    out->push_back(
        config(std::string(key), StrCat("not writable by this user: ", st.writable.message())));
  }
  *device = st.device;
  return true;
}

std::string parentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<Problem> UnknownKeys(std::string_view yaml) {
  config::ConfigText scratch;
  std::vector<config::UnknownKey> unknown;
  config::Schema schema = config::ConfigSchema(&scratch);
  schema.unknown = &unknown;
  IgnoreError(config::Decode(yaml, schema));  // a file that does not decode is reported already
  // Both programs read one file, so a key is unknown only when neither reads it.
  const std::vector<std::string> known = config::KeyNames(schema);
  std::vector<Problem> out;
  for (const config::UnknownKey& u : unknown) {
    const bool section = u.key.find('.') == std::string::npos;
    std::string nearest;
    size_t best = std::string::npos;
    for (const std::string& k : known) {
      const std::string_view candidate =
          section ? std::string_view(k).substr(0, k.find('.')) : std::string_view(k);
      const size_t d = EditDistance(u.key, candidate);
      if (d < best) {
        best = d;
        nearest = std::string(candidate);
      }
    }
    out.push_back(Problem{
        Problem::kWarning, u.key,
        StrCat("unknown ", section ? "section" : "key", " (line ", u.line,
               ") is ignored; the nearest known ", section ? "section" : "key", " is ", nearest)});
  }
  return out;
}

std::vector<Problem> CheckConfig(const config::Config& cfg, const Program& program,
                                 FileSystem& fs) {
  std::vector<Problem> out;
  required(&out, "database.Dsn", cfg.Database.DsnGiven);
  required(&out, "scheduler.cronExpr", !cfg.Scheduler.CronExpr.empty());
  if (program.hasMailer)
    required(&out, "scheduler.cronExprMailer", !cfg.Scheduler.CronExprMailer.empty());
  required(&out, "fileparams.path", !cfg.FileParams.Path.empty());
  required(&out, "fileparams.archive", !cfg.FileParams.Archive.empty());
  required(&out, "fileparams.fileExp", !cfg.FileParams.FileExp.empty());
  if (program.hasMailer) {
    // An empty fileLogExp matches every name: the mailer would send and delete order files.
    required(&out, "fileparams.fileLogExp", !cfg.FileParams.FileLogExp.empty());
    required(&out, "smtp.username", !cfg.EmailConfig.Username.empty());
    required(&out, "smtp.host", !cfg.EmailConfig.SmtpHost.empty());
    required(&out, "smtp.port", !cfg.EmailConfig.SmtpPort.empty());
    required(&out, "emailAddress.to", !cfg.EmailAddress.To.empty());
  }

  if (cfg.Database.DsnGiven) {
    if (const Error& err = cfg.Database.Dsn.error; !err.ok()) {
      out.push_back(config("database.Dsn", std::string(err.message())));
    } else if (!cfg.Database.Dsn.config.parseTime) {
      out.push_back(config("database.Dsn",
                           "parseTime=true is missing: stored orders could not be read back"));
    }
  }
  schedule(&out, "scheduler.cronExpr", cfg.Scheduler.CronExpr);
  if (program.hasMailer) schedule(&out, "scheduler.cronExprMailer", cfg.Scheduler.CronExprMailer);
  pattern(&out, "fileparams.fileExp", cfg.FileParams.FileExp);
  if (program.hasMailer) pattern(&out, "fileparams.fileLogExp", cfg.FileParams.FileLogExp);

  uint64_t inboxDevice = 0, archiveDevice = 0;
  const bool inbox = directory(&out, fs, "fileparams.path", cfg.FileParams.Path, &inboxDevice);
  const bool archive =
      directory(&out, fs, "fileparams.archive", cfg.FileParams.Archive, &archiveDevice);
  if (inbox && archive && inboxDevice != archiveDevice) {
    // A rename across file systems fails; the archive move would fail for every file.
    out.push_back(config("fileparams.archive",
                         StrCat(cfg.FileParams.Archive, " is not on the file system of ",
                                cfg.FileParams.Path, " (fileparams.path)")));
  }
  if (!cfg.Metrics.Textfile.empty()) {
    uint64_t ignored = 0;
    directory(&out, fs, "metrics.textfile", parentDir(cfg.Metrics.Textfile), &ignored);
  }
  return out;
}

namespace {

template <class R>
void checkTable(std::vector<Problem>* out, database::Db& db, bool insert) {
  const database::TableDesc& desc = database::Describe<R>();
  database::Query q;
  for (const database::ColumnDesc& c : desc.columns) q.select.push_back(c.column);
  q.where = "1=0";  // every column named and the SELECT right used, no row read
  std::vector<database::Row> rows;
  int64_t count = 0;
  if (Error err = db.Find(desc, q, &rows, &count); !err.ok()) {
    out->push_back(config("database.Dsn", StrCat("table ", desc.table, ": ", err.message())));
    return;
  }
  if (!insert) return;
  // The account's rights on the table, globally, on the database (grants may name it by a
  // pattern) and on the table itself. MAX over no row is NULL, so the one row that an aggregate
  // always gives carries the list.
  database::TableDesc grants{desc.table, {{"granted", "granted", database::ValueType::kText}}};
  database::Query g;
  g.select = {
      StrCat("COALESCE(MAX(NULL), (SELECT GROUP_CONCAT(DISTINCT p.PRIVILEGE_TYPE) FROM ("
             "SELECT PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES UNION ALL "
             "SELECT PRIVILEGE_TYPE FROM information_schema.SCHEMA_PRIVILEGES "
             "WHERE DATABASE() LIKE TABLE_SCHEMA UNION ALL "
             "SELECT PRIVILEGE_TYPE FROM information_schema.TABLE_PRIVILEGES "
             "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '",
             desc.table, "') AS p)) AS granted")};
  g.where = "1=0";
  rows.clear();
  if (Error err = db.Find(grants, g, &rows, &count); !err.ok()) {
    out->push_back(config("database.Dsn",
                          StrCat("table ", desc.table, ": reading the rights: ", err.message())));
    return;
  }
  std::string granted;
  if (!rows.empty() && !rows[0].empty()) {
    if (const std::string* s = std::get_if<std::string>(&rows[0][0])) granted = *s;
  }
  const std::string padded = StrCat(",", granted, ",");
  if (padded.find(",INSERT,") == std::string::npos) {
    out->push_back(
        config("database.Dsn", StrCat("table ", desc.table, ": the account may not INSERT")));
  }
}

}  // namespace

std::vector<Problem> CheckDatabase(const config::Config& cfg, database::Db* db, Error opened) {
  (void)cfg;
  std::vector<Problem> out;
  if (!opened.ok() || db == nullptr) {
    // A server that did not answer may answer later; a refused login or a database that is not
    // there is the file's (or the account's) to fix.
    Problem::Kind kind = Problem::kConfig;
    if (opened.Is(kServerUnreachable)) kind = Problem::kUnavailable;
    if (opened.Is(kAccountRefused)) kind = Problem::kAccount;
    out.push_back(Problem{kind, "database.Dsn", std::string(opened.message())});
    return out;
  }
  checkTable<model::Motorist>(&out, *db, false);
  checkTable<model::Store>(&out, *db, false);
  checkTable<model::Product>(&out, *db, false);
  checkTable<model::ExtractorVexo>(&out, *db, true);
  checkTable<model::ExtractorDataVexo>(&out, *db, true);
  CheckSchemaVersion(*db, &out);
  return out;
}

}  // namespace orderloader::startup
