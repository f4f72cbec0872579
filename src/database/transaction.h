#pragma once
// A transaction the caller holds (MariaDb::Begin): inserts on one leased connection until
// Commit or Rollback, a batch in several statements taken back through a savepoint when a later
// statement fails. Internal to the database layer.

#include <memory>
#include <source_location>

#include "base/error.h"
#include "database/db.h"
#include "database/pool.h"

namespace orderloader::database {

// Leases a connection and sends START TRANSACTION; *tx is left empty on failure. useReturning:
// inserts may take their keys through INSERT ... RETURNING where the server has it. The pool
// must outlive the transaction.
Error BeginTransaction(ConnectionPool* pool, bool useReturning, std::source_location loc,
                       std::unique_ptr<Tx>* tx);

}  // namespace orderloader::database
