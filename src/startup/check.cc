#include "startup/check.h"

#include <algorithm>

#include "absl/strings/ascii.h"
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

// Shares its name with the namespace config. Both can be used here because the lookup of a name
// before :: ignores functions.
Problem config(std::string key, std::string text) {
  return Problem{Problem::kConfig, std::move(key), std::move(text)};
}

void required(std::vector<Problem>* out, std::string_view key, bool present) {
  if (!present) out->push_back(config(std::string(key), "missing: the key is required"));
}

void pattern(std::vector<Problem>* out, std::string_view key, const std::string& expr) {
  if (expr.empty()) return;  // reported as missing
  RE2::Options options;
  // RE2 would otherwise write its own log line for a bad pattern; the error text goes into the
  // problem instead.
  options.set_log_errors(false);
  RE2 re(expr, options);
  if (!re.ok()) {
    out->push_back(
        config(std::string(key), StrCat("error parsing regexp ", Quote(expr), ": ", re.error())));
  }
}

void schedule(std::vector<Problem>* out, std::string_view key, const std::string& expr) {
  if (expr.empty()) return;
  // The parsed schedule is dropped; only whether the expression parses, and the parser's message,
  // matter here.
  cron::Schedule parsed;
  if (Error err = cron::Parse(expr, LocalZone(), &parsed); !err.ok()) {
    out->push_back(config(std::string(key), std::string(err.message())));
  }
}

// The directory at `key`: there, a directory, writable; what StatDir said in *status.
bool directory(std::vector<Problem>* out, FileSystem& fs, std::string_view key,
               const std::string& path, DirStatus* status) {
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
  *status = st;
  return true;
}

constexpr std::string_view kStrictAdded =
    "the service's own sessions add STRICT_TRANS_TABLES,STRICT_ALL_TABLES, so a value too "
    "long for its column or an impossible date is refused, not stored cut short or as the zero "
    "date";

// A connection string's sql_mode that is not strict: the service's sessions are strict all the
// same, but the operator may believe otherwise.
void sqlMode(std::vector<Problem>* out, const database::DsnConfig& dsn) {
  for (const auto& [name, value] : dsn.sessionVariables) {
    if (absl::AsciiStrToLower(name) != "sql_mode" || database::IsStrictSqlMode(value)) continue;
    out->push_back(Problem{Problem::kWarning, "database.Dsn",
                           StrCat("sql_mode=", value.empty() ? "''" : value,
                                  " in the connection string is not strict; ", kStrictAdded)});
  }
}

// "/a/b.prom" gives "/a", "b.prom" gives "." and "/b.prom" gives "/". The last two need their own
// cases: an empty result would make directory() skip the check without a word.
std::string parentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether the directory at path, or one above it, is the inbox (the same device and inode, so
// another spelling of the path or a link to it counts too).
bool inboxWithin(FileSystem& fs, const std::string& path, const DirStatus& inbox) {
  std::string dir = CleanPath(path);
  while (true) {
    DirStatus st;
    if (!fs.StatDir(dir, &st).ok()) return false;
    if (st.device == inbox.device && st.inode == inbox.inode) return true;
    const std::string up = parentDir(dir);
    if (up == dir) return false;  // "/" or "."
    dir = up;
  }
}

}  // namespace

// Works with a single row: after round i, row[j] is the distance between the first i characters of
// a and the first j of b. For "pth" and "path" the row starts as 0 1 2 3 4, becomes 1 0 1 2 3,
// then 2 1 1 1 2, then 3 2 2 2 1, and the last cell gives the distance 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal neighbour of the next column, so it is saved before being
      // overwritten.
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

Error LeaseSettingsOf(const config::Config& cfg, lease::LeaseSettings* settings) {
  if (!cfg.Ha.Invalid.ok()) return cfg.Ha.Invalid;
  lease::LeaseSettings s = *settings;
  if (cfg.Ha.Life) s.life = *cfg.Ha.Life;
  if (cfg.Ha.Renew) s.renewEvery = *cfg.Ha.Renew;
  if (cfg.Ha.Deadline) s.deadline = *cfg.Ha.Deadline;
  if (Error err = lease::CheckSettings(s); !err.ok()) return err;
  // The lease's statements must end in the time between a renewal and the deadline; the
  // client's time-outs count in whole seconds, so less could never be kept.
  if (s.deadline - s.renewEvery < kLeaseStatementTime) {
    return Error(StrCat("ha: the deadline (", absl::FormatDuration(s.deadline),
                        ") must come at least ", absl::FormatDuration(kLeaseStatementTime),
                        " after the renewal (", absl::FormatDuration(s.renewEvery),
                        "): the lease's statements get that time"));
  }
  *settings = s;
  return {};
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
    } else {
      const database::DsnConfig& dsn = cfg.Database.Dsn.config;
      if (!dsn.parseTime) {
        out.push_back(config("database.Dsn",
                             "parseTime=true is missing: stored orders could not be read back"));
      }
      sqlMode(&out, dsn);
      if (dsn.tls == database::DsnConfig::Tls::kSkipVerify) {
        // Said at every start too (start-up logs the warnings): the operator chose this.
        out.push_back(Problem{Problem::kWarning, "database.Dsn",
                              "tls=skip-verify: connections to the database are encrypted, but "
                              "the server's certificate is not verified, so whoever answers in "
                              "its place reads and changes what is sent"});
      }
    }
  }
  schedule(&out, "scheduler.cronExpr", cfg.Scheduler.CronExpr);
  if (program.hasMailer) schedule(&out, "scheduler.cronExprMailer", cfg.Scheduler.CronExprMailer);
  pattern(&out, "fileparams.fileExp", cfg.FileParams.FileExp);
  if (program.hasMailer) pattern(&out, "fileparams.fileLogExp", cfg.FileParams.FileLogExp);

  DirStatus inboxDir, archiveDir;
  const bool inbox = directory(&out, fs, "fileparams.path", cfg.FileParams.Path, &inboxDir);
  const bool archive =
      directory(&out, fs, "fileparams.archive", cfg.FileParams.Archive, &archiveDir);
  if (inbox && archive && inboxWithin(fs, cfg.FileParams.Archive, inboxDir)) {
    // Every run would list its own archived files again, read them as new deliveries and
    // reject (and mail) their orders as loaded before, for ever.
    out.push_back(config("fileparams.archive",
                         StrCat(cfg.FileParams.Archive, " is ", cfg.FileParams.Path,
                                " (fileparams.path) or lies inside it: the archive must be a "
                                "directory of its own, outside the inbox")));
  } else if (inbox && archive && inboxDir.device != archiveDir.device) {
    // A rename across file systems fails; the archive move would fail for every file.
    out.push_back(config("fileparams.archive",
                         StrCat(cfg.FileParams.Archive, " is not on the file system of ",
                                cfg.FileParams.Path, " (fileparams.path)")));
  }
  if (!cfg.FileParams.RejectedOrders.empty()) {
    DirStatus folderDir;
    const std::string& folder = cfg.FileParams.RejectedOrders;
    if (directory(&out, fs, "fileparams.rejectedOrders", folder, &folderDir) && inbox &&
        folderDir.device == inboxDir.device && folderDir.inode == inboxDir.inode) {
      // Its files would be read as deliveries at once, before any code could be registered.
      out.push_back(
          config("fileparams.rejectedOrders", StrCat(folder, " is the inbox (fileparams.path)")));
    }
  }
  if (!cfg.Metrics.Textfile.empty()) {
    DirStatus ignored;
    directory(&out, fs, "metrics.textfile", parentDir(cfg.Metrics.Textfile), &ignored);
  }
  if (!cfg.Ha.Lease.empty()) {
    lease::LeaseSettings settings;
    if (Error err = LeaseSettingsOf(cfg, &settings); !err.ok()) {
      // "ha.life: ..." names its key; "ha: ..." is about the three together.
      const std::string_view text = err.message();
      const size_t colon = text.find(": ");
      out.push_back(colon == std::string_view::npos ? config("ha", std::string(text))
                                                    : config(std::string(text.substr(0, colon)),
                                                             std::string(text.substr(colon + 2))));
    }
  }
  return out;
}

namespace {

// The text of one scalar subquery, asked through a read of `table` that reads no row: MAX over
// no row is NULL, so the one row that an aggregate always gives carries the answer.
Error askText(database::Db& db, std::string_view table, const std::string& subquery,
              std::string* answer) {
  database::TableDesc desc{std::string(table), {{"answer", "answer", database::ValueType::kText}}};
  database::Query q;
  q.select = {StrCat("COALESCE(MAX(NULL), CAST((", subquery, ") AS CHAR)) AS answer")};
  q.where = "1=0";
  std::vector<database::Row> rows;
  int64_t count = 0;
  if (Error err = db.Find(desc, q, &rows, &count); !err.ok()) return err;
  answer->clear();
  if (!rows.empty() && !rows[0].empty()) {
    if (const std::string* s = std::get_if<std::string>(&rows[0][0])) *answer = *s;
  }
  return {};
}

// The account's rights on the table, globally, on the database (grants may name it by a
// pattern) and on the table itself, as ",SELECT,INSERT,...," (information_schema: rights that
// come only through a role are not seen).
Error grantedOn(database::Db& db, std::string_view table, std::string* granted) {
  std::string list;
  Error err =
      askText(db, table,
              StrCat("SELECT GROUP_CONCAT(DISTINCT p.PRIVILEGE_TYPE) FROM ("
                     "SELECT PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES UNION ALL "
                     "SELECT PRIVILEGE_TYPE FROM information_schema.SCHEMA_PRIVILEGES "
                     "WHERE DATABASE() LIKE TABLE_SCHEMA UNION ALL "
                     "SELECT PRIVILEGE_TYPE FROM information_schema.TABLE_PRIVILEGES "
                     "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '",
                     table, "') AS p"),
              &list);
  *granted = StrCat(",", list, ",");
  return err;
}

bool has(const std::string& granted, std::string_view right) {
  return granted.find(StrCat(",", right, ",")) != std::string::npos;
}

// The table there with these columns, read with the SELECT right; no row read.
bool readable(std::vector<Problem>* out, database::Db& db, const database::TableDesc& desc) {
  database::Query q;
  for (const database::ColumnDesc& c : desc.columns) q.select.push_back(c.column);
  q.where = "1=0";
  std::vector<database::Row> rows;
  int64_t count = 0;
  if (Error err = db.Find(desc, q, &rows, &count); !err.ok()) {
    out->push_back(config("database.Dsn", StrCat("table ", desc.table, ": ", err.message())));
    return false;
  }
  return true;
}

template <class R>
void checkTable(std::vector<Problem>* out, database::Db& db, bool insert) {
  const database::TableDesc& desc = database::Describe<R>();
  if (!readable(out, db, desc) || !insert) return;
  std::string granted;
  if (Error err = grantedOn(db, desc.table, &granted); !err.ok()) {
    out->push_back(config("database.Dsn",
                          StrCat("table ", desc.table, ": reading the rights: ", err.message())));
    return;
  }
  if (!has(granted, "INSERT")) {
    out->push_back(
        config("database.Dsn", StrCat("table ", desc.table, ": the account may not INSERT")));
  }
}

// The note numbers' unique key: without it two writers (a second process, a restarted run
// whose commit went unanswered) could store one note twice, and nothing would refuse it.
void checkUniqueNote(std::vector<Problem>* out, database::Db& db) {
  const std::string table(database::Describe<model::ExtractorVexo>().table);
  std::string keys;
  Error err = askText(
      db, table,
      StrCat("SELECT COUNT(*) FROM information_schema.STATISTICS s WHERE s.TABLE_SCHEMA = "
             "DATABASE() AND s.TABLE_NAME = '",
             table,
             "' AND s.NON_UNIQUE = 0 AND s.COLUMN_NAME = 'nomor_nota' AND s.SEQ_IN_INDEX = 1 "
             "AND NOT EXISTS (SELECT 1 FROM information_schema.STATISTICS o WHERE "
             "o.TABLE_SCHEMA = s.TABLE_SCHEMA AND o.TABLE_NAME = s.TABLE_NAME AND "
             "o.INDEX_NAME = s.INDEX_NAME AND o.SEQ_IN_INDEX = 2)"),
      &keys);
  if (!err.ok()) {
    out->push_back(
        config("database.Dsn", StrCat("table ", table, ": reading its keys: ", err.message())));
  } else if (keys == "0") {
    out->push_back(config("database.Dsn",
                          StrCat("table ", table,
                                 ": no unique key on nomor_nota alone: a note number could be "
                                 "stored twice (ALTER TABLE ",
                                 table, " ADD UNIQUE KEY ", table, "_nomor_nota (nomor_nota))")));
  }
}

// With ha.lease: the lease table, the rights its statements need (SELECT to look, UPDATE to
// take, renew, fence and release) and the inbox's row, or the right to add it.
void checkLeaseTable(std::vector<Problem>* out, database::Db& db, const std::string& name) {
  constexpr std::string_view kTable = "orderloader_lease";
  const database::TableDesc desc{std::string(kTable),
                                 {{"name", "name", database::ValueType::kText},
                                  {"holder", "holder", database::ValueType::kText},
                                  {"epoch", "epoch", database::ValueType::kUint64},
                                  {"expiry", "expiry", database::ValueType::kTime}}};
  if (!readable(out, db, desc)) return;
  std::string granted;
  if (Error err = grantedOn(db, kTable, &granted); !err.ok()) {
    out->push_back(
        config("ha.lease", StrCat("table ", kTable, ": reading the rights: ", err.message())));
    return;
  }
  if (!has(granted, "UPDATE")) {
    out->push_back(config(
        "ha.lease", StrCat("table ", kTable,
                           ": the account may not UPDATE (needed to take, renew and release)")));
  }
  database::TableDesc row{std::string(kTable), {{"name", "name", database::ValueType::kText}}};
  database::Query q;
  q.select = {"name"};
  q.where = "name = ?";
  q.args = {name};
  std::vector<database::Row> rows;
  int64_t count = 0;
  if (Error err = db.Find(row, q, &rows, &count); !err.ok()) {
    out->push_back(config("ha.lease", StrCat("table ", kTable, ": ", err.message())));
  } else if (rows.empty() && !has(granted, "INSERT")) {
    out->push_back(config("ha.lease", StrCat("table ", kTable, ": no row for lease ", Quote(name),
                                             " and the account may not INSERT it (INSERT INTO ",
                                             kTable, " (name) VALUES ('", name, "'))")));
  }
}

// The server's default sql_mode, which every client without one of its own gets.
void serverSqlMode(std::vector<Problem>* out, database::Db& db) {
  database::TableDesc modes{database::Describe<model::Motorist>().table,
                            {{"mode", "mode", database::ValueType::kText}}};
  database::Query q;
  q.select = {"COALESCE(MAX(NULL), @@GLOBAL.sql_mode) AS mode"};
  q.where = "1=0";  // the one row an aggregate always gives
  std::vector<database::Row> rows;
  int64_t count = 0;
  if (!db.Find(modes, q, &rows, &count).ok()) return;  // the table's own check says why
  std::string mode;
  if (!rows.empty() && !rows[0].empty()) {
    if (const std::string* s = std::get_if<std::string>(&rows[0][0])) mode = *s;
  }
  if (database::IsStrictSqlMode(mode)) return;
  out->push_back(Problem{Problem::kWarning, "database.Dsn",
                         StrCat("the server's default sql_mode ", mode.empty() ? "''" : mode,
                                " is not strict, so clients without a mode of their own "
                                "store values cut short; ",
                                kStrictAdded)});
}

}  // namespace

std::vector<Problem> CheckDatabase(const config::Config& cfg, database::Db* db, Error opened) {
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
  checkUniqueNote(&out, *db);
  if (!cfg.Ha.Lease.empty()) checkLeaseTable(&out, *db, cfg.Ha.Lease);
  serverSqlMode(&out, *db);
  CheckSchemaVersion(*db, &out);
  return out;
}

}  // namespace orderloader::startup
