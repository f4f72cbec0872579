#include "database/bulk_load.h"

#include <string>

#include "base/strings.h"
#include "database/dsn.h"
#include "database/load_data.h"

namespace orderloader::database {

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
  // Offered for this statement only, under the name it gives: a request for any other name, or
  // one that comes with another statement, is refused (connection.cc).
  c.localFile.name = kLoadDataFileName;
  c.localFile.read = [&reader](char* buf, size_t len) { return reader.Read(buf, len); };
  c.Report(sql);
  const int rc = mysql_real_query(c.get(), sql.data(), sql.size());
  // The reader goes with this frame: no later statement of the connection may reach it.
  c.localFile.name = {};
  c.localFile.read = nullptr;
  Error err;
  if (rc != 0) {
    const unsigned code = mysql_errno(c.get());
    err = ConnError(c);
    if (c.broken) {
      *outcome = LoadOutcome::kFailed;
    } else if (RefusesLocalInfile(code)) {
      *outcome = LoadOutcome::kRefused;
    } else {
      *outcome = LoadOutcome::kRejected;
    }
    return err;
  }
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
