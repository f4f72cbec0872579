#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "absl/time/clock.h"
#include "base/output_style.h"
#include "base/strings.h"

namespace orderloader {
namespace {

TextSink& lineSink() {
  static TextSink sink;  // nothing swapped in: standard error
  return sink;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // nowhere left to report it
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogLine(absl::Time when, std::string_view text) {
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", when, absl::LocalTimeZone());
  line.append(text);
  line.push_back('\n');
  return line;
}

namespace {

void logAt(Priority priority, std::string_view text) {
  lineSink().Write(text, [priority](std::string_view line) {
    static const OutputStyle style = StyleOf(STDERR_FILENO);
    // One write per line, so lines of concurrent tasks never interleave.
    writeAll(STDERR_FILENO, Styled(style, priority, FormatLogLine(absl::Now(), line)));
  });
}

}  // namespace

void LogText(std::string_view text) { logAt(Priority::kInfo, EscapeControls(text)); }

void LogErrorLines(std::string_view text) { logAt(Priority::kError, text); }

void LogWarning(std::string_view text) { logAt(Priority::kWarning, EscapeControls(text)); }

void LogError(std::string_view text) { logAt(Priority::kError, EscapeControls(text)); }

void FatalText(std::string_view text, int status) {
  logAt(Priority::kError, EscapeControls(text));
  ExitFatal(status);
}

void ExitFatal(int status) {
  std::fflush(stdout);
  // No destructors: other tasks may still be running, and the reason is already logged.
  std::_Exit(status);
}

LogSink SwapLogSink(LogSink sink) { return lineSink().Swap(std::move(sink)); }

}  // namespace orderloader
