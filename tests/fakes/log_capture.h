#pragma once
// Catches the line logger for the scope of a test: lines() are the bare texts, without stamps,
// in the order they were logged. Restores the previous sink when it goes.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace orderloader::fakes {

class LogCapture {
 public:
  LogCapture()
      : previous_(SwapLogSink([this](std::string_view text) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(text);
        })) {}
  LogCapture(const LogCapture&) = delete;  // the logger holds a pointer to this one
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { SwapLogSink(std::move(previous_)); }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace orderloader::fakes
