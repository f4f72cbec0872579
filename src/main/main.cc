/*
 * Parses the command line into an Invocation and passes it with the real clock, files, database
 * and mail dialer to Run, whose result becomes the exit status.
 */
#include "base/clock.h"
#include "base/filesystem.h"
#include "database/opener.h"
#include "helper/email/tls_dialer.h"
#include "main/service.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
  orderloader::startup::Invocation inv;
  int status = 0;
  // False ends the process here, with the code left in status.
  if (!orderloader::startup::FromCommandLine(orderloader::app::kProgram, argc, argv, &inv,
                                             &status)) {
    return status;
  }
  orderloader::PosixFileSystem fs;
  orderloader::email::TlsDialer dialer;
  return orderloader::app::Run(orderloader::RealClock(), fs, orderloader::database::MariaDbOpener(),
                               dialer, nullptr, inv, /*openLease=*/nullptr,
                               /*watchSignals=*/true);
}
