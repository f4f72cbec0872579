#pragma once
// The version of the database's tables: one row in orderloader_schema, moved on by the ordered
// migration files under db/migrations (installed in /usr/share/orderloader/migrations). --check
// reads it and names the migrations a database lacks.

#include <span>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "startup/check.h"

namespace orderloader::startup {

struct Migration {
  int version;            // the schema's version once it is applied
  std::string_view file;  // its file under db/migrations
};

// Every migration in the order they are applied; the last one's version is what db/schema.sql
// makes and what this program's statements are written for.
inline constexpr Migration kMigrations[] = {
    {1, "0001-tables.sql"},
    {2, "0002-unique-note-number.sql"},
    {3, "0003-lease-table.sql"},
};
inline constexpr int kSchemaVersion = kMigrations[std::size(kMigrations) - 1].version;

// The problem a database at version `have` (0: no version at all) has for this program, if any:
// the migrations it lacks, in order, or (a warning) a version newer than the program's.
std::vector<Problem> SchemaVersionProblems(int have);

// Reads the version from the database and reports what it lacks; a missing or empty
// orderloader_schema is version 0.
void CheckSchemaVersion(database::Db& db, std::vector<Problem>* out);

}  // namespace orderloader::startup
