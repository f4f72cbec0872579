#pragma once
// The database layer's own diagnostics on standard output: failed statements, slow statements
// and a failed opening, each as one entry "\r\n<yyyy>/<mm>/<dd> <HH>:<MM>:<SS> <text>[\n]".
// Safe from any thread; a test swaps the sink to read the entries' texts.

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/output_style.h"
#include "base/sink.h"

namespace orderloader::database {

inline constexpr absl::Duration kSlowStatement = absl::Milliseconds(200);

// Where entries go. The default writes FormatDiagnostic(now, text) to standard output; a test
// swaps in its own sink (which receives the bare text) and restores the previous one
// (fakes::DiagnosticCapture).
using DiagnosticSink = TextSink::Fn;
DiagnosticSink SwapDiagnosticSink(DiagnosticSink sink);

// One entry at the priority the caller gives it (for the journal: a failure is an error, a slow
// statement a warning, a routine miss debug).
void PrintDiagnostic(Priority priority, std::string_view text);
// The same entry stamped with when instead of the time of printing: for an entry made at one
// time and printed later.
void PrintDiagnosticAt(Priority priority, absl::Time when, std::string_view text);
// Writes text to standard output exactly as given, without CR LF, stamp or final line break,
// through the same sink: for the one validation message that shares standard output with the
// database diagnostics. A test sink receives the same text.
void PrintDiagnosticRaw(std::string_view text);

// CR LF, the local stamp and a blank, the text, and LF unless the text ends in one.
std::string FormatDiagnostic(absl::Time when, std::string_view text);

// "file:line" of the system's call that issued the operation.
std::string CallerText(const std::source_location& loc);

std::string FailedStatementText(std::string_view caller, std::string_view error, double ms,
                                int64_t rows, std::string_view sql);
std::string SlowStatementText(std::string_view caller, double ms, int64_t rows,
                              std::string_view sql);
std::string OpenFailureText(std::string_view caller, std::string_view error);

// Writes a statement's text piece by piece.
using StatementWriter = std::function<void(const std::function<void(std::string_view)>& emit)>;
// PrintDiagnostic(kWarning, SlowStatementText(...)) and PrintDiagnostic(priority,
// FailedStatementText(...)) with the statement written piecewise: the same bytes reach standard
// output, but the text of a batch insert of a million rows is never held whole (a test sink
// still receives it whole).
void PrintSlowStatement(std::string_view caller, double ms, int64_t rows,
                        const StatementWriter& sql);
void PrintFailedStatement(Priority priority, std::string_view caller, std::string_view error,
                          double ms, int64_t rows, const StatementWriter& sql);

// An operation's diagnostic, if it has one: the failed-statement entry when err is set (an
// error; debug for kRecordNotFound, a read that found nothing), the slow-statement entry (a
// warning) when it took longer than kSlowStatement (elapsed counts from the start of the
// operation), nothing otherwise. The statement is written out only then, so an operation
// that succeeds in time never pays for it.
void ReportStatement(const std::source_location& loc, absl::Duration elapsed, const Error& err,
                     int64_t rows, const StatementWriter& sql);

}  // namespace orderloader::database
