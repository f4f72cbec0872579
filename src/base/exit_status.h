#pragma once
// The exit statuses both programs end with, so that systemd, a timer and scripts can tell
// "try again later" (a server that did not answer) from "fix me" (the configuration, the
// account, a file), and the kinds of failure that decide between them.

#include "base/error.h"

namespace orderloader {

inline constexpr int kExitOk = 0;
// A run that failed for another reason, or a fatal stop of the service itself.
inline constexpr int kExitFailed = 1;
// The command line was not understood; nothing was started.
inline constexpr int kExitUsage = 64;
// A file could not be read (it was refused); the other files were loaded.
inline constexpr int kExitDataErr = 65;
// A server the configuration names (the database, the mail server) did not answer, or another
// process holds the inbox: the same command later may well succeed.
inline constexpr int kExitTempFail = 75;
// The database or the mail server refused the account (user name or password).
inline constexpr int kExitNoPerm = 77;
// The configuration cannot work; restarting with the same file fails the same way.
inline constexpr int kExitConfig = 78;

// The kinds of failure that the exit status tells apart (Error::Is), made where they happen:
// the database layer and the mail dialogue attach them to the facility's own text.
inline constexpr Sentinel kServerUnreachable{"the server did not answer"};
inline constexpr Sentinel kAccountRefused{"the server refused the account"};

// A status for a failure: 75 for a server that did not answer, 77 for a refused account, else 1.
// Success is 0.
int ExitStatusOf(const Error& err);

// Of two outcomes the one to report: what needs an operator (78, 77, 1, 65) before what passes
// by itself (75), and any failure before success.
int WorseStatus(int a, int b);

}  // namespace orderloader
