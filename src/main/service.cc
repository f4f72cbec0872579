#include "main/service.h"

#include "main/banner.h"
#include "model/config/config.h"

namespace orderloader::app {

int Run() {
  PrintBanner(Banner());
  config::Config cfg = config::New();
  (void)cfg;
  return 0;
}

}  // namespace orderloader::app
