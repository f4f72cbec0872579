#include "database/bulk_load.h"

#include <charconv>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "base/strings.h"
#include "database/dsn.h"
#include "database/load_data.h"
#include "database/statement.h"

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

namespace {

// A unique column's value as the text protocol returns it, so a returned row can be matched
// to its own without converting what comes back.
bool uniqueText(const Value& v, std::string* out) {
  out->clear();
  if (const std::string* s = std::get_if<std::string>(&v)) {
    *out = *s;
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    StrAppend(out, *i);
  } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
    StrAppend(out, *u);
  } else {
    return false;  // NULL or a time identifies no row
  }
  return true;
}

}  // namespace

Error ReadLoadedKeys(Connection& c, const TableDesc& table, const RowSource& src,
                     std::vector<std::pair<size_t, uint64_t>>* keys) {
  keys->clear();
  if (table.key < 0 || table.unique < 0) return Error("bulk load: no column to read keys by");
  const size_t n = src.size();
  keys->reserve(n);
  const std::string& key = table.columns[table.key].column;
  std::string sql = "SELECT ";
  AppendQuotedName(&sql, key);
  sql.push_back(',');
  AppendQuotedName(&sql, table.columns[table.unique].column);
  sql.append(" FROM ");
  AppendQuotedName(&sql, table.table);
  sql.append(" WHERE ");
  AppendQuotedName(&sql, key);
  sql.append(" >= LAST_INSERT_ID() ORDER BY ");
  AppendQuotedName(&sql, key);
  c.Report(sql);
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) return ConnError(c);
  ResultPtr res(mysql_use_result(c.get()));
  if (!res) return ConnError(c);

  Row row;
  std::string text;
  auto valueAt = [&](size_t i) -> Error {
    src.Get(i, &row);
    if (!uniqueText(row[table.unique], &text)) {
      return Error(StrCat("bulk load: row ", i + 1, " has no value to read its key by"));
    }
    return {};
  };
  // In load order while each row is the next one's; a row that is not (another writer's, or one
  // out of order) is kept by its value and looked up once all have come.
  size_t next = 0;
  absl::flat_hash_map<std::string, uint64_t> unpaired;
  Error err;
  while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
    if (!err.ok()) continue;  // the rest is read all the same, so the connection stays usable
    const unsigned long* len = mysql_fetch_lengths(res.get());
    uint64_t id = 0;
    if (r[0] == nullptr || r[1] == nullptr ||
        std::from_chars(r[0], r[0] + len[0], id).ec != std::errc()) {
      err = Error("bulk load: a key read back is not a number");
      continue;
    }
    const std::string_view value(r[1], len[1]);
    if (next < n && unpaired.empty()) {
      if (err = valueAt(next); !err.ok()) continue;
      if (text == value) {
        keys->emplace_back(next++, id);
        continue;
      }
    }
    unpaired.emplace(value, id);
  }
  if (mysql_errno(c.get()) != 0) return ConnError(c);
  if (!err.ok()) return err;
  for (; next < n; ++next) {
    if (Error e = valueAt(next); !e.ok()) return e;
    auto it = unpaired.find(text);
    if (it == unpaired.end())
      return Error(StrCat("bulk load: no key read back for row ", next + 1));
    keys->emplace_back(next, it->second);
  }
  return {};
}

}  // namespace orderloader::database
