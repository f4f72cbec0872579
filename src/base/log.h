#pragma once
// The process-wide line logger on standard error. Every line is stamped with the local date and
// time; operands are joined the way operators have always read this log. Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/sink.h"

namespace orderloader {

// One log operand as text: texts as they are, errors by their message, numbers in decimal.
class LogOperand {
 public:
  LogOperand(std::string_view s) : text_(s) {}        // NOLINT
  LogOperand(const char* s) : text_(s) {}             // NOLINT
  LogOperand(const std::string& s) : text_(s) {}      // NOLINT
  LogOperand(const Error& e) : text_(e.message()) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  LogOperand(I n) : owned_(std::to_string(n)), text_(owned_) {}  // NOLINT
  LogOperand(const LogOperand&) = delete;                        // views into the caller's operands
  std::string_view text() const { return text_; }

 private:
  std::string owned_;
  std::string_view text_;
};

// Writes one line of information: stamp, text, line break. Control characters in the text are
// escaped (EscapeControls), as in every line below, so outside text in it (a file name, a CSV
// field, a server's message) can never start a line of its own that reads like a genuine entry.
// A line's priority for the journal is the caller's choice of function (LogText information,
// LogWarning, LogError), never read from its words.
void LogText(std::string_view text);
// LogError for an entry of our own that spans lines (the scheduler's fault and its trace): the
// text is written as it is, and the caller escapes the outside text in it.
void LogErrorLines(std::string_view text);
// LogText for a line that warns (the journal files it as a warning).
void LogWarning(std::string_view text);
// LogText for a line that reports a failure (the journal files it as an error), whatever words
// it begins with.
void LogError(std::string_view text);
// Writes one fatal line and ends the process with `status` (1 unless the caller says which).
[[noreturn]] void FatalText(std::string_view text, int status = 1);
// Ends the process as FatalText does, for a stop whose line is logged already.
[[noreturn]] void ExitFatal(int status = 1);

// Operands joined by single blanks: "Error reading directory:" and an error give
// "Error reading directory: <error>".
template <class... A>
std::string JoinLogOperands(const A&... operands) {
  std::string line;
  bool first = true;
  auto add = [&](const LogOperand& o) {
    if (!first) line.push_back(' ');
    first = false;
    line.append(o.text());
  };
  (add(operands), ...);
  return line;
}

template <class... A>
void Logln(const A&... operands) {
  LogText(JoinLogOperands(operands...));
}

template <class... A>
void Errorln(const A&... operands) {
  LogError(JoinLogOperands(operands...));
}

template <class... A>
void Warnln(const A&... operands) {
  LogWarning(JoinLogOperands(operands...));
}

// Logln for a line that reports a failure (LogError) or warns (LogWarning).
template <class... A>
void Errorln(const A&... operands);
template <class... A>
void Warnln(const A&... operands);

// Fatal lines put the operands directly one after the other ("Error adding cron job:" and the
// error text, no blank), then exit with status 1.
template <class... A>
[[noreturn]] void Fatal(const A&... operands) {
  std::string line;
  (line.append(LogOperand(operands).text()), ...);
  FatalText(line);
}

// "<yyyy>/<mm>/<dd> <HH>:<MM>:<SS> " in the host's zone, then the text and a line break.
std::string FormatLogLine(absl::Time when, std::string_view text);

// Where lines go. The default writes FormatLogLine(now, text) to standard error, styled for what
// standard error is (base/output_style.h); a test swaps in its own sink (which receives the bare
// text) and restores the previous one (fakes::LogCapture).
using LogSink = TextSink::Fn;
LogSink SwapLogSink(LogSink sink);

}  // namespace orderloader
