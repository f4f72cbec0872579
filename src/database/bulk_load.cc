#include "database/bulk_load.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "database/dsn.h"
#include "database/load_data.h"

namespace orderloader::database {
namespace {

// The local-infile callbacks of Connector/C over a LoadDataReader. The file name the server
// asks for is not looked at: whatever it names, only the batch's rows are sent, so a server
// can never make the client read one of its files.
int infileInit(void** ptr, const char* /*fileName*/, void* userdata) {
  *ptr = userdata;
  return 0;
}

int infileRead(void* ptr, char* buf, unsigned int len) {
  size_t n = static_cast<LoadDataReader*>(ptr)->Read(buf, len);
  return static_cast<int>(std::min<size_t>(n, INT_MAX));
}

void infileEnd(void* /*ptr*/) {}

int infileError(void* /*ptr*/, char* msg, unsigned int len) {
  if (len > 0) msg[0] = '\0';  // reading from memory does not fail
  return 0;
}

}  // namespace

bool RefusesLocalInfile(unsigned code) {
  return code == 1148 /* the used command is not allowed */ ||
         code == 4166 /* local data disabled on the server */ ||
         code == 2068 /* CR_LOAD_DATA_LOCAL_INFILE_REJECTED, refused by the client */;
}

Error LoadRows(Connection& c, const InsertShape& shape, const RowSource& src, int64_t* count,
               LoadOutcome* outcome) {
  *count = 0;
  const std::string sql = LoadDataSql(shape, HandshakeCharset(*c.cfg));
  LoadDataReader reader(src, shape, c.cfg->loc);
  mysql_set_local_infile_handler(c.get(), infileInit, infileRead, infileEnd, infileError, &reader);
  c.Report(sql);
  const int rc = mysql_real_query(c.get(), sql.data(), sql.size());
  // The reader goes with this frame: no later statement of the connection may reach it.
  Error err;
  if (rc != 0) {
    const unsigned code = mysql_errno(c.get());
    err = ConnError(c);
    mysql_set_local_infile_default(c.get());
    if (c.broken) {
      *outcome = LoadOutcome::kFailed;
    } else if (RefusesLocalInfile(code)) {
      *outcome = LoadOutcome::kRefused;
    } else {
      *outcome = LoadOutcome::kRejected;
    }
    return err;
  }
  mysql_set_local_infile_default(c.get());
  const uint64_t affected = mysql_affected_rows(c.get());
  const unsigned warnings = mysql_warning_count(c.get());
  *count = affected == static_cast<uint64_t>(-1) ? 0 : static_cast<int64_t>(affected);
  if (warnings != 0 || static_cast<uint64_t>(*count) != src.size()) {
    *outcome = LoadOutcome::kRejected;
    return Error(StrCat("bulk load stored ", *count, " of ", src.size(), " rows with ", warnings,
                        " warnings"));
  }
  *outcome = LoadOutcome::kLoaded;
  return {};
}

}  // namespace orderloader::database
