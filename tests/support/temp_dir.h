#pragma once
// A scratch directory for tests that need a real file system: made fresh under $TMPDIR (or the
// working directory) and removed with all it holds when the test ends.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "gtest/gtest.h"

namespace orderloader::testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ol-test") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : ".") + "/" +
                       std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    std::error_code ec;
    path_ = std::filesystem::absolute(tmpl, ec).lexically_normal().string();
  }
  TempDir(const TempDir&) = delete;  // owns the directory
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates a subdirectory (and its parents) and returns its path.
  std::string Sub(std::string_view name) const {
    std::string p = path_ + "/" + std::string(name);
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    EXPECT_FALSE(ec) << ec.message();
    return p;
  }

 private:
  std::string path_;
};

}  // namespace orderloader::testsupport
