#include "base/clock.h"
#include "base/filesystem.h"
#include "basic/main/basic.h"
#include "database/opener.h"

int main() {
  orderloader::PosixFileSystem fs;
  return orderloader::basic::Run(orderloader::RealClock(), fs,
                                 orderloader::database::MariaDbOpener());
}
