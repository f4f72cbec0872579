#pragma once
// Base64 with the standard alphabet and "=" padding, for attachments and the PLAIN login. Our own
// few lines rather than OpenSSL's BIO chain: attachments are encoded straight into the message.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orderloader::email {

// One run of characters, four for every three bytes rounded up; empty input gives "".
std::string Base64Encode(std::string_view bytes);

// The same run cut into lines of lineLength characters joined by CR LF, with no line break after
// the last line.
std::string Base64Lines(std::string_view bytes, size_t lineLength);

// Strict decoding: padding required, no blanks or line breaks. A failure names the offending
// byte: "illegal base64 data at input byte 3".
Error Base64Decode(std::string_view text, std::string* bytes);

}  // namespace orderloader::email
