#pragma once
// How the process's two output streams are written for whoever reads them. A terminal gets the
// colour codes and carriage returns as the texts carry them; a pipe, a file or the journal gets
// plain lines; and when the stream is the journal, each line starts with its syslog priority
// ("<3>" errors, "<4>" warnings, "<6>" the rest) so that `journalctl -p err` finds failures.

#include <string>
#include <string_view>

namespace orderloader {

enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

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

// A log line's priority from its text: the lines that report a failure begin with "Error"
// (or are the scheduler's "cron: panic"); everything else is information.
Priority PriorityOf(std::string_view text);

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
