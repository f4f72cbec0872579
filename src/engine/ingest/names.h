#pragma once
// The names an ingestion run gives: note numbers, the date keys they are numbered by, and the
// stamped names of archived files and rejection logs. Pure functions over values.

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace orderloader::ingest {

// "VEXO/" + <yyyymmdd> + "/" + counter.
std::string NoteNumber(std::string_view dateKey, int64_t counter);
// The counter of a stored note: the third piece when split at every "/", read as a signed
// decimal integer. Anything that is no decimal integer counts as 0, so numbering restarts at 1.
int64_t NoteCounter(std::string_view note);
// <yyyymmdd> of a delivery date (UTC, as read); the zero time gives 00010101.
std::string DateKey(absl::Time deliveryDate);
// "<yyyy>-<mm>-<dd>_<HH><MM><SS>" in local time, as archive and rejection-log names carry it.
std::string FileStamp(absl::Time t);
// "RejectedData_<stamp><suffix>", or for n > 1 "RejectedData_<stamp>_<n><suffix>": the names a
// run's rejection log may take, each matched by the default fileLogExp "^RejectedData_.*\.log$".
std::string RejectionLogName(std::string_view stamp, int n, std::string_view suffix);
// The longest name a directory entry may have (NAME_MAX on Linux file systems).
inline constexpr size_t kNameMax = 255;
// "<stamp>_<name>", or "<stamp>_<n>_<name>" for the n-th clash. When that is longer than
// kNameMax bytes the name is cut to fit, at a character's boundary, and "~" with a hash of the
// whole name and the name's extension are put after it: the stamp stays, and two long names that
// differ only past the cut still get names of their own.
std::string ArchiveName(std::string_view stamp, std::string_view name, int clash);

}  // namespace orderloader::ingest
