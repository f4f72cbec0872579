#pragma once
// How the process's two output streams are written for whoever reads them. A terminal gets the
// colour codes and carriage returns as the texts carry them; a pipe, a file or the journal gets
// plain lines; and when the stream is the journal, each line starts with its syslog priority
// ("<3>" errors, "<4>" warnings, "<6>" information, "<7>" debug) so that `journalctl -p err`
// finds failures. The priority is the writer's to say: nothing here reads it from the text.

#include <string>
#include <string_view>

namespace orderloader {

enum class Priority { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

struct OutputStyle {
  bool colour = true;           // keep escape sequences and carriage returns
  bool priorityPrefix = false;  // "<n>" at the start of every line
};

// The style for a stream: colour only on a terminal and without NO_COLOR (any value, even
// empty); priority prefixes when JOURNAL_STREAM ("<device>:<inode>") names the stream's file.
OutputStyle DecideStyle(bool isTerminal, const char* noColor, const char* journalStream,
                        unsigned long long device, unsigned long long inode);
// DecideStyle for an open descriptor and the process's environment; asked once per stream.
OutputStyle StyleOf(int fd);

// Rewrites text written piece by piece to one stream: drops escape sequences and carriage
// returns when colour is off, and puts the priority in front of every line when asked. Keeps
// its state between pieces, so a sequence or a line may be split anywhere.
class StyledWriter {
 public:
  StyledWriter(OutputStyle style, Priority priority) : style_(style), priority_(priority) {}
  // The bytes to write for this piece.
  std::string Filter(std::string_view piece);

 private:
  OutputStyle style_;
  Priority priority_;
  bool lineStart_ = true;
  enum { kText, kEscape, kCsi } state_ = kText;
};

// Filter of one whole text with a fresh writer.
std::string Styled(OutputStyle style, Priority priority, std::string_view text);

}  // namespace orderloader
