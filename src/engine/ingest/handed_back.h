#pragma once
// Rejected orders handed back: the original rows of the orders rejected only for a code that is
// not registered yet (store, product, courier), written byte for byte under their file's header
// line as an order file of their own, RejectedOrders_<stamp>.csv, into the configured folder.
// Once the code is registered, that file delivered into the inbox loads like any other. Written
// durably before the run's commit, taken back when the run stores nothing, kept after it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "model/handed_back.h"

namespace orderloader::ingest {

using model::kHandedBackLabel;
using model::kHandedBackPrefix;

class HandedBack {
 public:
  // fs, clock, inbox and folder must outlive this object. An empty folder: nothing is written.
  HandedBack(FileSystem& fs, Clock& clock, const std::string& inbox, const std::string& folder)
      : fs_(fs), clock_(clock), inbox_(inbox), folder_(folder) {}

  // Writes the rows of the orders in `orderIds` from `files` (inbox names, in reading order),
  // each file still as it was read (readAs), and makes them durable. One file for each header
  // line the rows come under; *names gets their bare names in the folder (none without such
  // rows). A file changed since it was read is passed over: it stays in the inbox to be read
  // again. On failure nothing written by this call is left.
  Error Write(const std::vector<std::string>& files,
              const absl::flat_hash_map<std::string, FileInfo>& readAs,
              const absl::flat_hash_set<int64_t>& orderIds, std::vector<std::string>* names);
  // The run stores nothing after all: the files written go again.
  void TakeBack();
  // The run's commit is made: the files stay.
  void Keep() { written_.clear(); }

  // The header line of a file and the rows under it, each with its own line end.
  struct Rows {
    std::string header;
    std::string rows;
  };

 private:
  // Adds the rows of the orders from one inbox file to *byHeader (in order of first header).
  Error collect(const std::string& name, const absl::flat_hash_set<int64_t>& orderIds,
                std::vector<Rows>* byHeader);
  Error writeOne(const Rows& rows, const std::string& stamp, int index, std::string* name);

  FileSystem& fs_;
  Clock& clock_;
  const std::string& inbox_;
  const std::string& folder_;
  std::vector<std::string> written_;  // paths written since the last Keep or TakeBack
};

// Splits CSV text into its records, bytes as they are: a record ends at a line feed outside
// quotes and keeps it; lines holding only their line end are no records. Fed piece by piece;
// the text is one the reader took, so quotes pair up.
class RecordSplitter {
 public:
  // Hands each whole record to `record`; the last, without a line end, comes with Finish.
  template <class F>
  void Feed(std::string_view piece, F&& record) {
    for (char c : piece) {
      current_.push_back(c);
      if (c == '"') inQuotes_ = !inQuotes_;
      if (c != '\n' || inQuotes_) continue;
      if (current_ != "\n" && current_ != "\r\n") record(std::string_view(current_));
      current_.clear();
    }
  }
  template <class F>
  void Finish(F&& record) {
    if (!current_.empty() && current_ != "\r") record(std::string_view(current_));
    current_.clear();
  }

 private:
  std::string current_;
  bool inQuotes_ = false;
};

}  // namespace orderloader::ingest
