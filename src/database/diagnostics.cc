#include "database/diagnostics.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/clock.h"
#include "base/output_style.h"
#include "base/sink.h"
#include "base/strings.h"
#include "database/db.h"

namespace orderloader::database {
namespace {

TextSink& diagnosticSink() {
  static TextSink sink;  // nothing swapped in: standard output
  return sink;
}

// Standard output's style, asked once: plain for the journal or a file, coloured on a terminal.
const OutputStyle& outStyle() {
  static const OutputStyle style = StyleOf(STDOUT_FILENO);
  return style;
}

void writeStyled(StyledWriter& styler, std::string_view bytes) {
  const std::string out = styler.Filter(bytes);
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// One entry, styled for what standard output is, and flushed.
void writeStdout(Priority priority, std::string_view bytes) {
  StyledWriter styler(outStyle(), priority);
  writeStyled(styler, bytes);
  std::fflush(stdout);
}

// CR LF and the local stamp that open every entry.
std::string entryStart(absl::Time when) {
  std::string out = "\r\n";
  out.append(absl::FormatTime("%Y/%m/%d %H:%M:%S ", when, LocalZone()));
  return out;
}

// One entry made of head, the statement's pieces and tail, written to standard output as it is
// produced, or collected whole for a test sink.
void printPieces(Priority priority, std::string_view head, const StatementWriter& sql,
                 std::string_view tail) {
  diagnosticSink().WritePieces(
      [&](TextSink::Emit emit) {
        emit(head);
        sql([&](std::string_view piece) { emit(piece); });
        emit(tail);
      },
      [&](TextSink::Producer produce) {
        char last = '\0';
        StyledWriter styler(outStyle(), priority);
        auto write = [&](std::string_view piece) {
          if (piece.empty()) return;
          writeStyled(styler, piece);
          last = piece.back();
        };
        write(entryStart(absl::Now()));
        produce(write);
        if (last != '\n') std::fputc('\n', stdout);  // as FormatDiagnostic ends an entry
        std::fflush(stdout);
      });
}

}  // namespace

DiagnosticSink SwapDiagnosticSink(DiagnosticSink sink) {
  return diagnosticSink().Swap(std::move(sink));
}

std::string FormatDiagnostic(absl::Time when, std::string_view text) {
  std::string out = entryStart(when);
  out.append(text);
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  return out;
}

void PrintDiagnostic(Priority priority, std::string_view text) {
  PrintDiagnosticAt(priority, absl::Now(), text);
}

void PrintDiagnosticAt(Priority priority, absl::Time when, std::string_view text) {
  diagnosticSink().Write(text, [priority, when](std::string_view bare) {
    writeStdout(priority, FormatDiagnostic(when, bare));
  });
}

void PrintDiagnosticRaw(std::string_view text) {
  diagnosticSink().Write(text, [](std::string_view bare) { writeStdout(Priority::kInfo, bare); });
}

std::string CallerText(const std::source_location& loc) {
  return StrCat(std::string_view(loc.file_name()), ":", loc.line());
}

std::string FailedStatementText(std::string_view caller, std::string_view error, double ms,
                                int64_t rows, std::string_view sql) {
  return absl::StrFormat(
      "\33[31;1m%s \33[35;1m%s\n\33[0m\33[33m[%.3fms] \33[34;1m[rows:%d]\33[0m %s", caller, error,
      ms, rows, sql);
}

std::string SlowStatementText(std::string_view caller, double ms, int64_t rows,
                              std::string_view sql) {
  std::string slow = StrCat("SLOW SQL >= ", absl::FormatDuration(kSlowStatement));
  return absl::StrFormat(
      "\33[32m%s \33[33m%s\n\33[0m\33[31;1m[%.3fms] \33[33m[rows:%d]\33[35m %s\33[0m", caller, slow,
      ms, rows, sql);
}

std::string OpenFailureText(std::string_view caller, std::string_view error) {
  return absl::StrFormat(
      "\33[35m%s\n\33[0m\33[31m[error] \33[0mfailed to initialize database, got error %s", caller,
      error);
}

void PrintSlowStatement(std::string_view caller, double ms, int64_t rows,
                        const StatementWriter& sql) {
  // The texts around the statement, from the one format: the statement is the last operand.
  std::string text = SlowStatementText(caller, ms, rows, "");
  constexpr std::string_view kTail = "\33[0m";
  printPieces(Priority::kWarning, std::string_view(text).substr(0, text.size() - kTail.size()), sql,
              kTail);
}

void PrintFailedStatement(Priority priority, std::string_view caller, std::string_view error,
                          double ms, int64_t rows, const StatementWriter& sql) {
  printPieces(priority, FailedStatementText(caller, error, ms, rows, ""), sql, "");
}

void ReportStatement(const std::source_location& loc, absl::Duration elapsed, const Error& err,
                     int64_t rows, const StatementWriter& sql) {
  const double ms = absl::FDivDuration(elapsed, absl::Milliseconds(1));
  if (!err.ok()) {
    // A first-row read that finds nothing did what it was asked (the first note of a new
    // date): its entry is there for debugging, not a failure.
    const Priority priority = err.Is(kRecordNotFound) ? Priority::kDebug : Priority::kError;
    PrintFailedStatement(priority, CallerText(loc), err.message(), ms, rows, sql);
  } else if (elapsed > kSlowStatement) {
    PrintSlowStatement(CallerText(loc), ms, rows, sql);
  }
}

}  // namespace orderloader::database
