#pragma once
// The bulk mode on one leased connection over Connector/C: a batch's rows streamed from memory
// by LOAD DATA LOCAL INFILE through the client library's local-infile handler (no file is
// written), and what became of it. Internal to the database layer; the transaction
// (transaction.cc) decides when to use it and what to do when it does not work out.

#include <cstdint>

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

// Whether an error of the server or client says that local infile is not allowed.
bool RefusesLocalInfile(unsigned code);

}  // namespace orderloader::database
