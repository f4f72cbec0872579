#pragma once
// Statements on one leased connection over Connector/C: a read, sent as plain text or as a
// server-side prepared statement with bound values, and its rows through the result conversion;
// and the execution of a planned batch insert, chunk by chunk, with the keys the server gave.
// Internal to the database layer.

#include <chrono>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "database/batch_insert.h"
#include "database/connection.h"
#include "database/db.h"
#include "database/statement.h"

namespace orderloader::database {

// The time since an operation's start, for its diagnostic.
inline absl::Duration Since(std::chrono::steady_clock::time_point start) {
  return absl::FromChrono(std::chrono::steady_clock::now() - start);
}

// Runs the read and appends its rows to *out; a statement without parameters goes as plain text.
Error Select(Connection& c, const TableDesc& table, const Statement& st, std::vector<Row>* out);

// Runs a statement that returns no rows as a prepared statement (plain text without
// parameters); *affected: the rows it changed.
Error Execute(Connection& c, const Statement& st, int64_t* affected);

// Executes the plan's INSERTs in order into *out: the shape, the rows they stored and the keys
// the server generated, for the caller to write back once the batch is through. Sends no
// transaction statements: the caller's transaction holds them.
Error InsertRows(Connection& c, const TableDesc& table, const RowSource& src,
                 const InsertPlan& plan, InsertOutcome* out);

}  // namespace orderloader::database
