/*
 * Compares the schema version stored in the database with the one this program is built for and
 * turns a difference into a problem for the operator. The database read yields a plain number, and
 * a separate function without database access judges it. An older schema is a configuration error;
 * a newer one is just a warning.
 */
#include "startup/schema_version.h"

#include <string>
#include <variant>

#include "base/strings.h"

namespace orderloader::startup {

std::vector<Problem> SchemaVersionProblems(int have) {
  std::vector<Problem> out;
  if (have > kSchemaVersion) {
    out.push_back(
        Problem{Problem::kWarning, "database.Dsn",
                StrCat("the tables are at schema version ", have, ", newer than this program's ",
                       kSchemaVersion, ": install the program that matches them")});
    return out;
  }
  std::string lacking;
  int count = 0;
  // The table is in order, so the names come out in the order to apply them. With have = 1 the
  // text lists "0002-unique-note-number.sql, 0003-lease-table.sql" and count is 2, which selects
  // the plural.
  for (const Migration& m : kMigrations) {
    if (m.version <= have) continue;
    StrAppend(&lacking, count == 0 ? "" : ", ", m.file);
    ++count;
  }
  if (count == 0) return out;
  out.push_back(
      Problem{Problem::kConfig, "database.Dsn",
              StrCat(have == 0 ? std::string("the tables have no schema version")
                               : StrCat("the tables are at schema version ", have),
                     "; this program needs version ", kSchemaVersion,
                     ": the database lacks migration", count == 1 ? " " : "s ", lacking,
                     " (apply in this order from /usr/share/orderloader/migrations; README, "
                     "\"Upgrading\")")});
  return out;
}

void CheckSchemaVersion(database::Db& db, std::vector<Problem>* out) {
  const database::TableDesc desc{"orderloader_schema",
                                 {{"version", "version", database::ValueType::kInt64}}};
  database::Query q;
  q.select = {"version"};
  std::vector<database::Row> rows;
  int64_t count = 0;
  int have = 0;
  if (Error err = db.Find(desc, q, &rows, &count); !err.ok()) {
    // No such table: a database of a version before the schema had one.
    if (!err.message().starts_with("Error 1146 ")) {
      out->push_back(Problem{Problem::kConfig, "database.Dsn",
                             StrCat("table orderloader_schema: ", err.message())});
      return;
    }
  } else {
    // The highest version counts if there are several rows. The driver's value may be signed or
    // unsigned, so both are tried.
    for (const database::Row& row : rows) {
      if (row.empty()) continue;
      if (const int64_t* v = std::get_if<int64_t>(&row[0])) have = std::max(have, int(*v));
      if (const uint64_t* v = std::get_if<uint64_t>(&row[0])) have = std::max(have, int(*v));
    }
  }
  for (Problem& p : SchemaVersionProblems(have)) out->push_back(std::move(p));
}

}  // namespace orderloader::startup
