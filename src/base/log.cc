#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/output_style.h"

namespace orderloader {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& currentSink() {
  static LogSink sink;  // empty: standard error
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
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (currentSink()) {
    currentSink()(text);
    return;
  }
  static const OutputStyle style = StyleOf(STDERR_FILENO);
  // One write per line, so lines of concurrent tasks never interleave.
  writeAll(STDERR_FILENO, Styled(style, priority, FormatLogLine(absl::Now(), text)));
}

}  // namespace

void LogText(std::string_view text) { logAt(PriorityOf(text), text); }

void LogWarning(std::string_view text) { logAt(Priority::kWarning, text); }

void FatalText(std::string_view text, int status) {
  logAt(Priority::kError, text);
  ExitFatal(status);
}

void ExitFatal(int status) {
  std::fflush(stdout);
  // No destructors: other tasks may still be running, and the reason is already logged.
  std::_Exit(status);
}

LogSink SwapLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  std::swap(currentSink(), sink);
  return sink;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += absl::StrFormat("\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orderloader
