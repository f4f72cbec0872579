#pragma once
// Start-up and the one scheduled job of orderloader-basic.

namespace orderloader::basic {

int Run();

}  // namespace orderloader::basic
