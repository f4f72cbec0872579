/*
 * Parses the command line, then hands Run the real clock, file system and database opener; Run's
 * result becomes the exit status.
 */
#include "base/clock.h"
#include "base/filesystem.h"
#include "basic/main/basic.h"
#include "database/opener.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
  orderloader::startup::Invocation inv;
  int status = 0;
  if (!orderloader::startup::FromCommandLine(orderloader::basic::kProgram, argc, argv, &inv,
                                             &status)) {
    return status;
  }
  orderloader::PosixFileSystem fs;
  // With a null stop, only a watched signal ends Run's idle loop.
  return orderloader::basic::Run(orderloader::RealClock(), fs,
                                 orderloader::database::MariaDbOpener(), nullptr, inv,
                                 /*watchSignals=*/true);
}
