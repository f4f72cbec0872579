#pragma once
// Where the two programs' ingestion runs differ, chosen when the engine is made, and the stop
// that ends orderloader-basic where orderloader goes on. Values only: each part of the run takes
// what it needs of them.

#include <string_view>

#include "base/error.h"

namespace orderloader::ingest {

struct Variant {
  bool checkCourier = false;  // courier code must be registered
  std::string_view productContinuation = "\n           ";
  std::string_view rejectLogSuffix = ".log";  // RejectedData_<stamp><suffix>
  bool readAllOrderColumns = false;           // processed-order refresh selects "*"
  bool writeFailureOwnLine = false;           // "...: <error>\n" instead of "...:<error>"
  bool fatalListing = false;                  // a failed inbox listing stops the program (kStop)
  bool fatalMove = false;                     // a failed archive move stops the program
  bool fatalInsert = false;                   // a failed insert stops the program
  bool logNothingToInsert = true;             // "Nothing to be inserted, blyat!"

  static Variant Service() { return {}; }
  static Variant Basic();
};

// "This program stops here": orderloader-basic's fatal failures (a listing, a move or an insert
// that fails). The engine has logged the fatal line and left everything as it stood at that
// point; the program ends the process. The engine itself never does.
inline constexpr Sentinel kStop{"the program stops here"};

}  // namespace orderloader::ingest
