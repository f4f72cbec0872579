#pragma once
// The client library's errors as the layer returns them: the client's own text, and for the
// failures a program must tell apart (a server that did not answer, a refused login) the kind
// that says so. Pure: needs no client library.

#include <string>

#include "base/error.h"

namespace orderloader::database {

// "Error %d (%s): %s", or "Error %d: %s" without an SQLSTATE.
std::string ClientErrorText(unsigned code, const char* state, const char* message);

// ClientErrorText as an Error, of kind kServerUnreachable (base/exit_status.h) when the server
// could not be reached, went away or takes no more connections, and kAccountRefused when it
// refused the login, so that a program can tell "try again" from "fix the password".
Error ClientError(unsigned code, const char* state, const char* message);

}  // namespace orderloader::database
