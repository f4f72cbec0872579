#include "base/clock.h"
#include "base/filesystem.h"
#include "database/opener.h"
#include "helper/email/tls_dialer.h"
#include "main/service.h"

int main() {
  orderloader::PosixFileSystem fs;
  orderloader::email::TlsDialer dialer;
  return orderloader::app::Run(orderloader::RealClock(), fs, orderloader::database::MariaDbOpener(),
                               dialer, /*stop=*/nullptr, /*openLease=*/nullptr,
                               /*releaseOnStopSignals=*/true);
}
