#include "database/client_error.h"

#include <cstring>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/exit_status.h"

namespace orderloader::database {

std::string ClientErrorText(unsigned code, const char* state, const char* message) {
  if (state != nullptr && *state != '\0' && std::strcmp(state, "00000") != 0) {
    return absl::StrFormat("Error %d (%s): %s", code, state, message);
  }
  return absl::StrFormat("Error %d: %s", code, message);
}

Error ClientError(unsigned code, const char* state, const char* message) {
  std::string text = ClientErrorText(code, state, message);
  switch (code) {
    case 1040:  // too many connections
    case 1053:  // server shutdown in progress
    case 2001:  // cannot create a socket
    case 2002:  // cannot connect (socket or TCP refused)
    case 2003:  // cannot connect to the host
    case 2005:  // unknown host
    case 2006:  // server has gone away
    case 2013:  // lost connection during a query
    case 4031:  // disconnected for inactivity
      return Error(kServerUnreachable, std::move(text));
    case 1044:  // access denied to the database
    case 1045:  // access denied (user or password)
    case 1698:  // access denied without a password
      return Error(kAccountRefused, std::move(text));
    default:
      return Error(std::move(text));
  }
}

}  // namespace orderloader::database
