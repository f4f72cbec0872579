#pragma once
// What a file descriptor of this process (1: standard output, 2: standard error) receives while
// a function runs, for the tests of the bytes the log and the diagnostics write there.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace orderloader::testsupport {

inline std::string CapturedOutput(int fd, const std::function<void()>& fn) {
  std::fflush(nullptr);
  std::FILE* tmp = std::tmpfile();
  EXPECT_NE(tmp, nullptr);
  if (tmp == nullptr) return "";
  const int saved = dup(fd);
  dup2(fileno(tmp), fd);
  fn();
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

}  // namespace orderloader::testsupport
