#pragma once
// The order file: one CSV file of the inbox read into the run's orders, whole or not at all, and
// what tells a file that is still arriving from one that may be read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "engine/ingest/orders.h"

namespace orderloader::ingest {

// A file modified this close to when it is read, or changing while it is read, is taken to be
// still arriving (copied or uploaded). Then the run reads none of its files: an order spread over
// it and a settled one must be stored whole, by a later run that takes them together.
inline constexpr absl::Duration kSettleTime = absl::Seconds(2);
inline constexpr Sentinel kStillBeingWritten{"file still being written"};

// A large file logs how far its reading has got at most this often.
inline constexpr absl::Duration kProgressInterval = absl::Seconds(10);

// Whether a file modified at `modified` may still be being written at `now`. A mtime far in the
// future (clock skew, a fake clock) says nothing about a writer and does not hold a file back.
bool MayStillBeWritten(absl::Time modified, absl::Time now);

// How a file is read. A large file is cut into pieces at record boundaries, the pieces parsed on
// threads of their own and joined in file order, so that the run gets to its first insert
// sooner; the records, the faults and their texts are those of reading it on one thread.
struct FileReadingOptions {
  // A file smaller than this is read on one thread: threads would gain it little.
  int64_t parallelFrom = int64_t{4} << 20;
  // Bytes a piece holds at least; a piece grows until it ends at a record boundary.
  size_t pieceBytes = size_t{1} << 20;
  // Threads that parse pieces beside the one that reads the file and joins them: 0 for one
  // less than the machine's cores, at most 3; no parallel reading on a single core.
  int parsers = 0;
};

// Reads the inbox entry `name` into *orders and keeps what file it read (orders->readAs), to be
// compared before the file is archived. A later row of a known order, also one of an earlier
// file, adds its amount to that order's header. Returns kStillBeingWritten, with *orders as it
// was, for a file still arriving (see kSettleTime); any other failure is logged and leaves
// *orders as it was too, and the line logged goes to *refusal when it is given ("Error reading
// CSV: record on line 7: wrong number of fields"). fs and clock are used for this call only.
Error ReadOrderFile(FileSystem& fs, Clock& clock, const std::string& inbox, const std::string& name,
                    Orders* orders, std::string* refusal = nullptr,
                    const FileReadingOptions& options = {});

}  // namespace orderloader::ingest
