#include "basic/main/basic.h"

#include <cstdio>

namespace orderloader::basic {

int Run() { return 0; }

}  // namespace orderloader::basic
