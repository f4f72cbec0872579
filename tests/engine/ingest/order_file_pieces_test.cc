// A large order file read in pieces on several threads against the same file read on one:
// generated files with what makes pieces hard to join (orders whose rows lie far apart and in
// two files, quoted fields holding line ends, CR LF and blank lines, texts that are not UTF-8,
// totals that wrap and come back), with and without a fault. Also run under ThreadSanitizer.

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/ingest/ingest_fixture.h"
#include "engine/ingest/order_file.h"
#include "engine/ingest/orders.h"
#include "fakes/log_capture.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using testutil::kHeader;
using testutil::Texts;

// All that a reading leaves in the run's orders, as text, and what it returned and logged.
struct Outcome {
  std::string error;
  std::vector<std::string> logged;
  std::vector<std::string> headers;
  std::vector<std::string> lines;
  std::map<int64_t, std::string> faults;
  std::vector<std::string> files;

  bool operator==(const Outcome&) const = default;
};

std::string textOf(const Outcome& o) {
  std::string out = StrCat("error: ", o.error, "\n");
  for (const auto& l : o.logged) StrAppend(&out, "log: ", l, "\n");
  StrAppend(&out, o.headers.size(), " headers, ", o.lines.size(), " lines, ", o.faults.size(),
            " faulty orders\n");
  return out;
}

class OrderFileInPiecesTest : public testutil::IngestTest {
 protected:
  // Reads the files in turn into one run's orders, as a run does.
  Outcome readAll(const std::vector<std::string>& names, const FileReadingOptions& options) {
    Orders orders;
    Outcome out;
    fakes::LogCapture log;
    for (const std::string& name : names) {
      Error err = ReadOrderFile(fs_, clock_, inbox_, name, &orders, nullptr, options);
      if (!err.ok()) StrAppend(&out.error, name, ": ", err.message(), "; ");
    }
    out.logged = log.lines();
    out.headers = Texts(orders.ExtractorVexo);
    out.lines = Texts(orders.ExtractorDataVexo);
    for (const auto& [order, f] : orders.readFaults) {
      std::string text = StrCat("wraps ", f.wraps);
      for (std::string_view column : f.notUtf8) StrAppend(&text, " ", column);
      out.faults[order] = text;
    }
    for (const auto& [name, info] : orders.readAs) out.files.push_back(name);
    std::sort(out.files.begin(), out.files.end());
    return out;
  }

  // Every way of reading in pieces gives what one thread gives.
  void expectSameInPieces(const std::vector<std::string>& names) {
    const Outcome one = readAll(names, {});
    EXPECT_FALSE(one.headers.empty() && one.error.empty());
    for (size_t piece : {1, 97, 4096}) {
      for (int parsers : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", " << parsers << " parsers");
        const Outcome got =
            readAll(names, {.parallelFrom = 0, .pieceBytes = piece, .parsers = parsers});
        EXPECT_EQ(got, one) << textOf(got) << "one thread:\n" << textOf(one);
      }
    }
  }
};

// The header and `rows` rows, each with its line end, over orders numbered from `firstOrder`; an
// order's rows are spread over the file, some continuing an order of the file before (ids below
// firstOrder).
std::vector<std::string> generateRows(std::mt19937& rng, int rows, int64_t firstOrder) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto text = [&](std::string_view base) {
    std::string t(base);
    switch (pick(12)) {
      case 0:
        t += "\xff";  // not UTF-8
        break;
      case 1:
        t = StrCat("\"", t, ", \"\"quoted\"\"\nover lines\"");
        break;
      case 2:
        t = StrCat("\"", t, "\r\n\"");
        break;
      default:
        break;
    }
    return t;
  };
  std::vector<std::string> out = {StrCat(kHeader, pick(2) == 0 ? "\r\n" : "\n")};
  for (int r = 0; r < rows; ++r) {
    std::string row;
    if (pick(20) == 0) row += pick(2) == 0 ? "\n" : "\r\n";  // a blank line
    const int64_t order = firstOrder - 40 + pick(rows / 3 + 40);
    // Totals near the ends of the range wrap, and some orders come back into it.
    std::string total = std::to_string(pick(1000));
    if (pick(15) == 0) total = pick(2) == 0 ? "9223372036854775000" : "-9223372036854775000";
    StrAppend(&row, order, ",", text("TA"), ",", text("Kec"), ",", text("ST"), ",", text("Store"),
              ",14-08-2023 09:15:", 10 + pick(50), ",", 10 + pick(18), "-08-2023,", total, ",",
              text("SKU"), ",", pick(9), ",", pick(500), pick(3) == 0 ? "\r\n" : "\n");
    out.push_back(row);
  }
  return out;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += r;
  return out;
}

std::string generate(std::mt19937& rng, int rows, int64_t firstOrder) {
  return joined(generateRows(rng, rows, firstOrder));
}

TEST_F(OrderFileInPiecesTest, SameOrdersFaultsAndTextsAsOneThread) {
  std::mt19937 rng(20250101);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    put("a.csv", generate(rng, 600, 1000));
    put("b.csv", generate(rng, 400, 1150));
    // The files hold what the pieces must get right.
    const Outcome one = readAll({"a.csv", "b.csv"}, {});
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(one.lines.size(), 1000u);
    int notUtf8 = 0, wrapped = 0;
    for (const auto& [order, text] : one.faults) {
      notUtf8 += text.find("_") != std::string::npos;
      wrapped += !text.starts_with("wraps 0");
    }
    EXPECT_GT(notUtf8, 10);
    EXPECT_GT(wrapped, 2);
    expectSameInPieces({"a.csv", "b.csv"});
  }
}

TEST_F(OrderFileInPiecesTest, SameFaultAnywhereInTheFile) {
  std::mt19937 rng(7);
  put("a.csv", generate(rng, 300, 1000));
  const std::vector<std::string> good = generateRows(rng, 300, 1100);
  // Faults near the start, in the middle and at the end, of every kind the reader knows, some
  // after a quoted field over lines.
  const std::string kFaults[] = {
      "1,2,3\n",
      "10\"0,a,b,c,d,e,f,g,h,i,j\n",
      "\"10\"0,a,b,c,d,e,f,g,h,i,j\n",
      "\"x\ny\"z,a,b,c,d,e,f,g,h,i,j\n",
      "\"open to the end\n",
  };
  for (const std::string& fault : kFaults) {
    for (size_t at : {size_t{1}, good.size() / 2, good.size()}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(fault) << " before row " << at);
      std::vector<std::string> rows = good;
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), fault);
      put("b.csv", joined(rows));
      const Outcome one = readAll({"a.csv", "b.csv"}, {});
      EXPECT_NE(one.error, "");
      expectSameInPieces({"a.csv", "b.csv"});
    }
  }
}

}  // namespace
}  // namespace orderloader::ingest
