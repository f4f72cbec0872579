/*
 * Collects the calling thread's queued OpenSSL errors into one message, oldest first.
 */
#include "helper/email/openssl_error.h"

#include <openssl/err.h>

#include "base/strings.h"

namespace orderloader::email {

Error OpenSslError(std::string_view what) {
  std::string text(what);
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    // Always terminates buf, cutting a longer text to 255 characters.
    ERR_error_string_n(code, buf, sizeof buf);
    StrAppend(&text, first ? ": " : "; ", std::string_view(buf));
    first = false;
  }
  return Error(std::move(text));
}

}  // namespace orderloader::email
