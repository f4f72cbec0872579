#pragma once
// The one place OpenSSL's error queue becomes an Error text, so every TLS, random and key failure
// reads the way OpenSSL itself words it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orderloader::email {

// Drains this thread's OpenSSL error queue: "<what>: <first reason>; <next reason>…", or "<what>"
// alone when the queue is empty.
Error OpenSslError(std::string_view what);

}  // namespace orderloader::email
