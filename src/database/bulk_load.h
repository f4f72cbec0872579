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

// After src's rows were loaded into table: reads the keys the server gave them back by the
// table's unique column (TableDesc::unique), pairing each with its row's position in src. One
// SELECT for the batch, ordered by key, so that the rows come back in the order they were loaded
// and are paired without an index of every value; several only where the list of values would
// pass half the packet limit. Fails unless every row's key is found.
Error ReadLoadedKeys(Connection& c, const TableDesc& table, const RowSource& src,
                     std::vector<std::pair<size_t, uint64_t>>* keys);

// Whether an error of the server or client says that local infile is not allowed.
bool RefusesLocalInfile(unsigned code);

}  // namespace orderloader::database
