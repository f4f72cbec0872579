#pragma once
// Catches the line logger for the scope of a test: lines() are the bare texts, without stamps,
// in the order they were logged. Restores the previous sink when it goes.

#include <string>
#include <vector>

#include "base/log.h"
#include "fakes/text_capture.h"

namespace orderloader::fakes {

class LogCapture : public TextCapture {
 public:
  LogCapture() : TextCapture(&SwapLogSink) {}
  std::vector<std::string> lines() const { return texts(); }
};

}  // namespace orderloader::fakes
