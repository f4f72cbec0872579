#pragma once
// The bulk mode on one leased connection over Connector/C: a batch's rows streamed from memory
// by LOAD DATA LOCAL INFILE through the client library's local-infile handler (no file is
// written), and what became of it. Internal to the database layer; the transaction
// (transaction.cc) decides when to use it and what to do when it does not work out.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "database/batch_insert.h"
#include "database/connection.h"
#include "database/db.h"

namespace orderloader::database {

enum class LoadOutcome {
  kLoaded,    // every row stored, the server raised no warning
  kRefused,   // the server or the client does not allow local infile: nothing was stored
  kRejected,  // the server took the statement but not every value as it was (an error, a
              // warning, fewer rows): the caller takes it back and inserts the rows instead
  kFailed,    // the connection broke: nobody knows what is stored
};

// Sends LoadDataSql for the shape and streams src's rows. *count: the rows the server stored.
// The returned error is the server's or the client's, success only with kLoaded; a rejection
// without a server error says how many rows and warnings the server reported.
Error LoadRows(Connection& c, const InsertShape& shape, const RowSource& src, int64_t* count,
               LoadOutcome* outcome);

// Right after src's rows were loaded into table, on the same connection: reads the keys the
// server gave them back and pairs each with its row's position in src by the table's unique
// column (TableDesc::unique), never by position alone. One SELECT of the rows from the load's
// first generated key on (LAST_INSERT_ID()), ordered by key: the keys of one statement grow in
// the order of its rows, so the rows are paired as they come, without an index of every value;
// a row of another writer among them is passed over. A range of the primary key costs the
// server a tenth of what a list of 190,000 note numbers costs it. Fails unless every row of src
// is found.
Error ReadLoadedKeys(Connection& c, const TableDesc& table, const RowSource& src,
                     std::vector<std::pair<size_t, uint64_t>>* keys);

// Whether an error of the server or client says that local infile is not allowed.
bool RefusesLocalInfile(unsigned code);

}  // namespace orderloader::database
