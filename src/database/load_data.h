#pragma once
// The bulk mode's texts, as far as they need no server: the LOAD DATA LOCAL INFILE statement of
// a batch and its rows encoded in that statement's field and line format, produced on demand
// for the client library's local-infile reader, so the rows are never held whole. The
// connection side is LoadRows in bulk_load.h.

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "database/batch_insert.h"
#include "database/db.h"

namespace orderloader::database {

// The name under which a load statement asks for its rows: the server asks the client for a
// file of that name, and the connection offers its rows under it and nothing else.
inline constexpr std::string_view kLoadDataFileName = "rows";

// LOAD DATA LOCAL INFILE of the shape's columns into its table: tab between fields, LF after
// each row, backslash as the escape character, rows read in charset. The key column never goes:
// the server generates every key (a batch whose rows hold keys takes the INSERT path).
std::string LoadDataSql(const InsertShape& shape, std::string_view charset);

// One value as a field of that format: NULL as \N; a backslash, tab, LF, CR and NUL byte
// escaped (\\, \t, \n, \r, \0), so that no text ends a field or a row early or turns into NULL;
// numbers in decimal; a time as YYYY-MM-DD HH:MM:SS.ffffff in the zone, cut to microseconds as
// the binary binding does, the zero time as 0000-00-00 00:00:00.
void AppendLoadDataField(std::string* out, const Value& v, absl::TimeZone zone);
// The shape's columns of one row, tab-separated, and the LF that ends it.
void AppendLoadDataRow(std::string* out, const InsertShape& shape, const Row& row,
                       absl::TimeZone zone);

// The rows of a batch in that format, read piece by piece as the client library asks for them.
// Holds one row's encoding beyond what the reader has taken. src and shape must outlive it.
class LoadDataReader {
 public:
  LoadDataReader(const RowSource& src, const InsertShape& shape, absl::TimeZone zone)
      : src_(src), shape_(shape), zone_(zone) {}
  // Fills buf with up to len bytes; 0 once every row has been read.
  size_t Read(char* buf, size_t len);
  size_t rowsRead() const { return next_; }

 private:
  const RowSource& src_;
  const InsertShape& shape_;
  const absl::TimeZone zone_;
  size_t next_ = 0;  // the next row to encode
  Row row_;
  std::string pending_;  // encoded, not yet handed out
  size_t at_ = 0;        // how much of pending_ has been handed out
};

}  // namespace orderloader::database
