#pragma once
// Statements on one leased connection over Connector/C: a read, sent as plain text or as a
// server-side prepared statement with bound values, and its rows through the result conversion;
// and the execution of a planned batch insert, chunk by chunk, with the keys the server gave.
// Internal to the database layer.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "database/batch_insert.h"
#include "database/connection.h"
#include "database/db.h"
#include "database/statement.h"

namespace orderloader::database {

// Runs the read and appends its rows to *out; a statement without parameters goes as plain text.
Error Select(Connection& c, const TableDesc& table, const Statement& st, std::vector<Row>* out);

// Executes the plan's INSERTs in order, adding the rows they stored to *count and the keys the
// server generated to *keys as (row index, key), for the caller to write back once the batch is
// through. Sends no transaction statements: the caller's transaction holds them.
Error InsertRows(Connection& c, const TableDesc& table, const RowSource& src,
                 const InsertPlan& plan, int64_t* count,
                 std::vector<std::pair<size_t, uint64_t>>* keys);

}  // namespace orderloader::database
