#pragma once
// How a stored run's files leave the inbox: the moving list kept in the archive directory while
// they move, so that a run stopped between two moves has the rest moved by the next one. The
// moves themselves are the engine's (archiving.cc); the list's line format is pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/filesystem.h"

namespace orderloader::ingest {

// In the archive directory while a run moves its files there: the names, sizes and modification
// times of the files still to move.
inline constexpr std::string_view kMovingListName = ".orderloader-moving";

// One file of the moving list, as it was when the run listed it.
struct MovingEntry {
  std::string name;
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // since 1970, UTC

  bool operator==(const MovingEntry&) const = default;
};

// One line of the list: "<size> <modified, ns since 1970> <name length>:<name>\n". The length
// keeps names with blanks or line feeds whole.
std::string MovingLine(std::string_view name, const FileInfo& info);
// Appends the entries of a whole list, in order. False when the text is not such a list (a line
// cut short, a field that is no number); *entries then holds the lines before the fault.
bool ParseMovingList(std::string_view text, std::vector<MovingEntry>* entries);

}  // namespace orderloader::ingest
