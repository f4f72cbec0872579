#pragma once
// The exit statuses both programs end with, so that systemd and scripts can tell a broken
// configuration (no use restarting) from a run that failed or a service that was not there.

namespace orderloader {

inline constexpr int kExitOk = 0;
// A run that failed, or a fatal stop of the service itself.
inline constexpr int kExitFailed = 1;
// The command line was not understood; nothing was started.
inline constexpr int kExitUsage = 64;
// A service the configuration names (the database, the mail server) did not answer.
inline constexpr int kExitUnavailable = 69;
// The configuration cannot work; restarting with the same file fails the same way.
inline constexpr int kExitConfig = 78;

}  // namespace orderloader
