#pragma once
// The two small pieces every POSIX caller needs: the text of an errno value as our errors
// carry it, and a file descriptor that is closed on every way out of its owner.

#include <string>
#include <utility>

namespace orderloader {

// strerror's text with its first letter in lower case ("no such file or directory"), so it
// reads as the end of "<op> <path>: <reason>".
std::string ErrnoText(int errnum);

// Owns one descriptor (or none, -1) and closes it when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;  // one owner closes it, once
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its close error is lost: use release() and close(2) where it
  // matters) and takes fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace orderloader
