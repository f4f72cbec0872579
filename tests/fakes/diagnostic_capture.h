#pragma once
// Catches the database layer's diagnostics (normally on standard output) for the scope of a
// test: entries() are the bare texts, without the CR LF and stamp, in the order printed.
// Restores the previous sink when it goes.

#include <string>
#include <vector>

#include "database/diagnostics.h"
#include "fakes/text_capture.h"

namespace orderloader::fakes {

class DiagnosticCapture : public TextCapture {
 public:
  DiagnosticCapture() : TextCapture(&database::SwapDiagnosticSink) {}
  std::vector<std::string> entries() const { return texts(); }
};

}  // namespace orderloader::fakes
