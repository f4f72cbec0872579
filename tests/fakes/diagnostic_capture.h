#pragma once
// Catches the database layer's diagnostics (normally on standard output) for the scope of a
// test: entries() are the bare texts, without the CR LF and stamp, in the order printed.
// Restores the previous sink when it goes.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/diagnostics.h"

namespace orderloader::fakes {

class DiagnosticCapture {
 public:
  DiagnosticCapture()
      : previous_(database::SwapDiagnosticSink([this](std::string_view text) {
          std::lock_guard<std::mutex> lock(mu_);
          entries_.emplace_back(text);
        })) {}
  DiagnosticCapture(const DiagnosticCapture&) = delete;  // the layer holds a pointer to this
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;
  ~DiagnosticCapture() { database::SwapDiagnosticSink(std::move(previous_)); }

  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  database::DiagnosticSink previous_;
};

}  // namespace orderloader::fakes
