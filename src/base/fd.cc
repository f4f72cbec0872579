/*
 * Turns errno values into error text and closes the descriptor an OwnedFd holds before it takes
 * another.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

namespace orderloader {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace orderloader
