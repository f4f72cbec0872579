// Order files come from other systems and from people. Every byte sequence must give records or
// one of the reader's faults, never a crash, and the three ways of reading a file must agree:
// record by record, header then ReadAll, and ReadAll with the wide offsets of files over 2 GiB.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv/reader.h"
#include "base/error.h"

namespace orderloader::csv {
class ReaderTestPeer {
 public:
  static void UseWideOffsets(Reader& reader) { reader.narrowLimit_ = 0; }
};
}  // namespace orderloader::csv

namespace {

using orderloader::Error;
using orderloader::csv::kEOF;
using orderloader::csv::Reader;
using orderloader::csv::ReaderTestPeer;
using orderloader::csv::Table;

using Records = std::vector<std::vector<std::string>>;

struct Outcome {
  Records records;  // the header first
  std::string error;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "csv_fuzzer: %s\n", what);
  std::abort();
}

Outcome recordByRecord(std::string_view data) {
  Outcome out;
  Reader reader(data);
  std::vector<std::string_view> fields;
  for (;;) {
    Error err = reader.ReadRecord(&fields);
    if (err.Is(kEOF)) {
      if (out.records.empty()) out.error = "EOF";
      return out;
    }
    if (!err.ok()) {
      out.error = std::string(err.message());
      if (out.error.empty()) fail("a fault without text");
      return out;
    }
    if (fields.empty()) fail("a record without fields");
    if (!out.records.empty() && fields.size() != out.records.front().size()) {
      fail("a record of another width than the header");
    }
    out.records.emplace_back(fields.begin(), fields.end());
  }
}

Outcome headerThenAll(std::string_view data, bool wide) {
  Outcome out;
  Reader reader(data);
  if (wide) ReaderTestPeer::UseWideOffsets(reader);
  std::vector<std::string_view> header;
  Error err = reader.ReadRecord(&header);
  if (!err.ok()) {
    out.error = std::string(err.message());
    return out;
  }
  out.records.emplace_back(header.begin(), header.end());
  Table rows;
  err = reader.ReadAll(&rows);
  if (!err.ok()) {
    if (!rows.empty()) fail("ReadAll kept rows after a fault");
    out.error = std::string(err.message());
    out.records.resize(1);
    return out;
  }
  if (rows.columns() != header.size() && !rows.empty()) fail("table width differs from header");
  for (size_t r = 0; r < rows.size(); ++r) {
    Table::Row row = rows[r];
    std::vector<std::string>& copy = out.records.emplace_back();
    for (size_t c = 0; c < row.size(); ++c) copy.emplace_back(row[c]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Outcome single = recordByRecord(text);
  Outcome all = headerThenAll(text, /*wide=*/false);
  Outcome wide = headerThenAll(text, /*wide=*/true);

  if (single.error != all.error) fail("ReadRecord and ReadAll report different faults");
  // On a fault ReadAll takes no row, so only the header can be compared then.
  if (single.error.empty() || single.error == "EOF") {
    if (single.records != all.records) fail("ReadRecord and ReadAll read different records");
  } else if (!single.records.empty() && !all.records.empty() &&
             single.records.front() != all.records.front()) {
    fail("ReadRecord and ReadAll read different headers");
  }
  if (all.error != wide.error || all.records != wide.records) {
    fail("narrow and wide offsets read differently");
  }
  return 0;
}
