#pragma once
// Start-up and the scheduled jobs of orderloader.

namespace orderloader::app {

// Banner, configuration, database, schedules, then the keep-alive loop; never returns unless a
// fatal stop ends the process first.
int Run();

}  // namespace orderloader::app
