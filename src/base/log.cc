#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "absl/time/clock.h"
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

void LogText(std::string_view text) { LogTextLines(EscapeControls(text)); }

void LogTextLines(std::string_view text) {
  lineSink().Write(text, [](std::string_view line) {
    // One write per line, so lines of concurrent tasks never interleave.
    writeAll(STDERR_FILENO, FormatLogLine(absl::Now(), line));
  });
}

void FatalText(std::string_view text) {
  LogText(text);
  ExitFatal();
}

void ExitFatal() {
  std::fflush(stdout);
  // No destructors: other tasks may still be running, and the reason is already logged.
  std::_Exit(1);
}

LogSink SwapLogSink(LogSink sink) { return lineSink().Swap(std::move(sink)); }

}  // namespace orderloader
