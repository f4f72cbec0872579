/*
 * Maps an error's sentinel to an exit status and picks between two statuses by a separate ranking,
 * because their numbers do not follow urgency.
 */
#include "base/exit_status.h"

namespace orderloader {

int ExitStatusOf(const Error& err) {
  if (err.ok()) return kExitOk;
  if (err.Is(kServerUnreachable)) return kExitTempFail;
  if (err.Is(kAccountRefused)) return kExitNoPerm;
  return kExitFailed;
}

namespace {

// Higher is reported first.
int rank(int status) {
  switch (status) {
    case kExitOk:
      return 0;
    case kExitTempFail:
      return 1;
    case kExitDataErr:
      return 2;
    case kExitFailed:
      return 3;
    case kExitNoPerm:
      return 4;
    default:
      return 5;  // the configuration's, and any other
  }
}

}  // namespace

// On equal rank a is kept; WorseStatus(75, 1) gives 1.
int WorseStatus(int a, int b) { return rank(b) > rank(a) ? b : a; }

}  // namespace orderloader
