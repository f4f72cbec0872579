#pragma once
// How a program's start-up gets its database: main passes the real opener, tests one that hands
// out fakes. Header-only, so the seam adds nothing to the database library itself.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "database/db.h"
#include "database/dsn.h"
#include "database/mariadb.h"

namespace orderloader::database {

// What app.yml says about the layer besides the connection string.
struct OpenOptions {
  bool bulk = false;  // database.bulk: lines by LOAD DATA LOCAL INFILE (MariaDbOptions::bulk)
};

// Opens the layer (a pool of connections) with the connection string that start-up parsed. On
// failure *db may still be set: the MariaDB handle connects by itself once the server answers.
using DbOpener =
    std::function<Error(const ParsedDsn& dsn, const OpenOptions& options, std::unique_ptr<Db>* db)>;

// The real opener: the MariaDB layer with the connection string's settings.
inline DbOpener MariaDbOpener() {
  return [](const ParsedDsn& dsn, const OpenOptions& options, std::unique_ptr<Db>* db) {
    MariaDbOptions mo;
    mo.bulk = options.bulk;
    std::unique_ptr<MariaDb> opened;
    Error err = Open(dsn, mo, &opened);
    *db = std::move(opened);
    return err;
  };
}

}  // namespace orderloader::database
