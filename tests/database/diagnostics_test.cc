/*
 * Checks the exact texts of diagnostic entries and how they reach standard output or a test sink.
 * The first test pins the bytes that the text builders give; the later ones use those builders to
 * make their expected entries. Before a comparison with captured output, the entry loses its time
 * stamp and the expected text its colours. A capture sink is set up only around the checks that
 * read it, as the others need the entry on standard output.
 */
#include "database/diagnostics.h"

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/output_style.h"
#include "database/db.h"
#include "fakes/diagnostic_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/captured_output.h"

namespace orderloader::database {
namespace {

TEST(DiagnosticsTest, EntryForms) {
  // The civil time is taken in LocalZone() and must come out with the same digits, so the result
  // does not depend on the machine's zone.
  absl::Time when = absl::FromCivil(absl::CivilSecond(2024, 3, 7, 9, 5, 1), LocalZone());
  EXPECT_EQ(FormatDiagnostic(when, "text"), "\r\n2024/03/07 09:05:01 text\n");
  // A line feed the text already has is not doubled: both forms give the same entry.
  EXPECT_EQ(FormatDiagnostic(when, "text\n"), "\r\n2024/03/07 09:05:01 text\n");
  // Milliseconds are rounded to three decimals, 1.23456 to 1.235. The text has no line feed at its
  // end; printing adds it.
  EXPECT_EQ(FailedStatementText("src/x.cc:12", "record not found", 1.23456, 0,
                                "SELECT * FROM `t` LIMIT 1"),
            "\33[31;1msrc/x.cc:12 \33[35;1mrecord not found\n\33[0m\33[33m[1.235ms] "
            "\33[34;1m[rows:0]\33[0m SELECT * FROM `t` LIMIT 1");
  // The same three decimals pad 250.5 to 250.500. The colour reset comes after the statement here,
  // but before it in a failed entry.
  EXPECT_EQ(SlowStatementText("src/x.cc:12", 250.5, 3, "SELECT 1"),
            "\33[32msrc/x.cc:12 \33[33mSLOW SQL >= 200ms\n\33[0m\33[31;1m[250.500ms] "
            "\33[33m[rows:3]\33[35m SELECT 1\33[0m");
  EXPECT_EQ(OpenFailureText("src/main.cc:40", "Error 1045 (28000): Access denied"),
            "\33[35msrc/main.cc:40\n\33[0m\33[31m[error] \33[0mfailed to initialize database, "
            "got error Error 1045 (28000): Access denied");
}

// The entry without its stamp ("\n<yyyy>/<mm>/<dd> <HH>:<MM>:<SS> ", the CR dropped as for any
// stream that is not a terminal), which is the clock's.
std::string withoutStamp(const std::string& entry) {
  // One line feed, then ten characters of date, a space, eight of time and a space: 1 + 20 = 21.
  constexpr size_t kStamp = 1 + 20;
  EXPECT_GE(entry.size(), kStamp);
  EXPECT_EQ(entry.substr(0, 1), "\n");
  // EXPECT does not stop the function, so an entry that is too short still gets here; the min
  // keeps substr from throwing on it.
  return entry.substr(std::min(entry.size(), kStamp));
}

// A text as a file receives it: no colour codes, no carriage returns.
std::string plain(const std::string& text) {
  return Styled(OutputStyle{.colour = false}, Priority::kInfo, text);
}

// A statement written piecewise reaches standard output, and a test sink, exactly as the whole
// text does.
TEST(DiagnosticsTest, PiecewiseStatementsPrintTheSameEntries) {
  const StatementWriter sql = [](const std::function<void(std::string_view)>& emit) {
    emit("INSERT INTO `t` (`a`) VALUES ");
    // An empty piece must leave no trace in the entry.
    emit("");
    emit("('x'),('y')");
  };
  const std::string whole = "INSERT INTO `t` (`a`) VALUES ('x'),('y')";
  // The builder's text has no final line feed but the printed entry does, hence the one added to
  // the expected side.
  EXPECT_EQ(withoutStamp(testsupport::CapturedOutput(
                1, [&] { PrintSlowStatement("src/x.cc:12", 250.5, 2, sql); })),
            plain(SlowStatementText("src/x.cc:12", 250.5, 2, whole) + "\n"));
  EXPECT_EQ(
      withoutStamp(testsupport::CapturedOutput(1,
                                               [&] {
                                                 PrintFailedStatement(
                                                     Priority::kError, "src/x.cc:12",
                                                     "Error 1062 (23000): dup", 1.5, 0, sql);
                                               })),
      plain(FailedStatementText("src/x.cc:12", "Error 1062 (23000): dup", 1.5, 0, whole) + "\n"));
  const StatementWriter endsInLineFeed = [](const std::function<void(std::string_view)>& emit) {
    emit("SELECT 1\n");
  };
  EXPECT_EQ(withoutStamp(testsupport::CapturedOutput(1,
                                                     [&] {
                                                       PrintFailedStatement(Priority::kError,
                                                                            "src/x.cc:12", "e", 1.5,
                                                                            0, endsInLineFeed);
                                                     })),
            plain(FailedStatementText("src/x.cc:12", "e", 1.5, 0, "SELECT 1\n")));  // no second LF

  fakes::DiagnosticCapture capture;
  PrintSlowStatement("src/x.cc:12", 250.5, 2, sql);
  // The sink receives the entry with its colours but without stamp or final line feed, so it is
  // compared with the builder's text directly.
  EXPECT_EQ(capture.entries(),
            std::vector<std::string>{SlowStatementText("src/x.cc:12", 250.5, 2, whole)});
}

// The raw text goes to standard output byte for byte, with no entry framing, and to a test
// sink as it is; ordinary entries keep their framing next to it.
TEST(DiagnosticsTest, RawTextIsWrittenExactlyAsGiven) {
  const std::string raw = "Error creating rejection log file: open x: permission denied";
  EXPECT_EQ(testsupport::CapturedOutput(1, [&] { PrintDiagnosticRaw(raw); }), raw);
  const std::string both = testsupport::CapturedOutput(1, [&] {
    PrintDiagnosticRaw("a\n");
    PrintDiagnostic(Priority::kInfo, "b");
    PrintDiagnosticRaw("c");
  });
  EXPECT_EQ(both.substr(0, 2), "a\n");
  // The output is "a\n", the framed entry "\n<stamp>b\n" and then "c"; without the first two bytes
  // and the stamp, "b\nc" is left.
  EXPECT_EQ(withoutStamp(both.substr(2)), "b\nc");

  fakes::DiagnosticCapture capture;
  PrintDiagnosticRaw(raw);
  PrintDiagnostic(Priority::kInfo, "b");
  EXPECT_EQ(capture.entries(), (std::vector<std::string>{raw, "b"}));
}

// Which operations print, and that a statement is written out only when one does.
TEST(ReportStatementTest, PrintsFailuresAndSlowStatementsOnly) {
  struct Case {
    std::string_view name;
    absl::Duration elapsed;
    Error err;
    int64_t rows;
    std::string want;  // empty: nothing printed
  };
  // One location serves both the expected texts and the calls, so the caller they print is the
  // same.
  const std::source_location loc = std::source_location::current();
  const std::string caller = CallerText(loc);
  // The threshold itself is not slow: 200 ms prints nothing, 250 ms does. A failure prints however
  // fast it was, and one that is also slow prints the failed entry alone.
  const Case kCases[] = {
      {"fast", absl::Milliseconds(3), Error(), 2, ""},
      {"at the threshold", absl::Milliseconds(200), Error(), 2, ""},
      {"slow", absl::Milliseconds(250), Error(), 2,
       SlowStatementText(caller, 250, 2, "SELECT * FROM `t`")},
      {"failed", absl::Microseconds(1500), Error("Error 1146 (42S02): no table"), 0,
       FailedStatementText(caller, "Error 1146 (42S02): no table", 1.5, 0, "SELECT * FROM `t`")},
      {"failed and slow", absl::Milliseconds(300), Error(kRecordNotFound), 0,
       FailedStatementText(caller, "record not found", 300, 0, "SELECT * FROM `t`")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fakes::DiagnosticCapture capture;
    // Counts the runs of the statement writer, which must be none when nothing prints and exactly
    // one when an entry does.
    int written = 0;
    ReportStatement(loc, c.elapsed, c.err, c.rows,
                    [&](const std::function<void(std::string_view)>& emit) {
                      ++written;
                      emit("SELECT * FROM `t`");
                    });
    if (c.want.empty()) {
      EXPECT_THAT(capture.entries(), ::testing::IsEmpty());
      EXPECT_EQ(written, 0);  // an operation that succeeds in time never pays for the text
    } else {
      EXPECT_EQ(capture.entries(), std::vector<std::string>{c.want});
      EXPECT_EQ(written, 1);
    }
  }
}

}  // namespace
}  // namespace orderloader::database
