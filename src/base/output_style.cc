/*
 * Decides from a descriptor and the environment how a stream is written, then rewrites text to
 * match. StyleOf gathers the facts for DecideStyle; Styled runs a fresh StyledWriter, whose Filter
 * goes byte by byte and carries its escape state and line start into the next call.
 */
#include "base/output_style.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orderloader {

OutputStyle DecideStyle(bool isTerminal, const char* noColor, const char* journalStream,
                        unsigned long long device, unsigned long long inode) {
  OutputStyle style;
  style.colour = isTerminal && noColor == nullptr;
  if (journalStream != nullptr) {
    unsigned long long dev = 0, ino = 0;
    // Catches trailing text: "8:1234" converts two items and is accepted, "8:1234x" converts three
    // and is not.
    char tail = '\0';
    // Exactly "<dev>:<ino>": anything else is not a stream systemd handed us.
    if (std::sscanf(journalStream, "%llu:%llu%c", &dev, &ino, &tail) == 2) {
      style.priorityPrefix = dev == device && ino == inode;
    }
  }
  return style;
}

OutputStyle StyleOf(int fd) {
  struct stat st {};
  unsigned long long dev = 0, ino = 0;
  if (::fstat(fd, &st) == 0) {
    dev = st.st_dev;
    ino = st.st_ino;
  }
  return DecideStyle(::isatty(fd) == 1, std::getenv("NO_COLOR"), std::getenv("JOURNAL_STREAM"), dev,
                     ino);
}

std::string StyledWriter::Filter(std::string_view piece) {
  if (style_.colour && !style_.priorityPrefix) return std::string(piece);
  std::string out;
  out.reserve(piece.size() + 8);
  for (char c : piece) {
    if (!style_.colour) {
      // ESC [ parameters final-byte: the colour codes of the diagnostics.
      if (state_ == kEscape) {
        state_ = c == '[' ? kCsi : kText;
        continue;
      }
      if (state_ == kCsi) {
        // In ESC "[31mOK" the digits lie below 0x40 and are dropped, "m" (0x6d) ends the sequence,
        // and "OK" is kept.
        if (c >= 0x40 && c <= 0x7e) state_ = kText;
        continue;
      }
      if (c == '\33') {
        state_ = kEscape;
        continue;
      }
      if (c == '\r') continue;  // the journal shows a line holding one as blob data
    }
    // The prefix waits for the first byte that is kept, so dropped codes never use it up and an
    // empty line gets none.
    if (style_.priorityPrefix && lineStart_ && c != '\n') {
      out.push_back('<');
      out.push_back(static_cast<char>('0' + static_cast<int>(priority_)));
      out.push_back('>');
    }
    lineStart_ = c == '\n';
    out.push_back(c);
  }
  return out;
}

std::string Styled(OutputStyle style, Priority priority, std::string_view text) {
  StyledWriter w(style, priority);
  return w.Filter(text);
}

}  // namespace orderloader
