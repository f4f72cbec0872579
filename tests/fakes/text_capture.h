#pragma once
// Catches one TextSink (the line log or the database diagnostics) for the scope of a test:
// texts() are the bare texts, without stamps and line ends, in the order written. Restores the
// previous function when it goes.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sink.h"

namespace orderloader::fakes {

class TextCapture {
 public:
  // swap is the sink's own swap function (SwapLogSink, database::SwapDiagnosticSink).
  using Swap = TextSink::Fn (*)(TextSink::Fn fn);
  explicit TextCapture(Swap swap)
      : swap_(swap), previous_(swap([this](std::string_view text) {
          std::lock_guard<std::mutex> lock(mu_);
          texts_.emplace_back(text);
        })) {}
  TextCapture(const TextCapture&) = delete;  // the sink holds a pointer to this one
  TextCapture& operator=(const TextCapture&) = delete;
  ~TextCapture() { swap_(std::move(previous_)); }

  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.clear();
  }

 private:
  const Swap swap_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  TextSink::Fn previous_;
};

}  // namespace orderloader::fakes
