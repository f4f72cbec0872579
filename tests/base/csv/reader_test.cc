#include "base/csv/reader.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace orderloader::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

struct Outcome {
  Records records;  // header first
  std::string headerError;
  std::string rowsError;
};

// Reads the way the order-file reader does: the header by itself, then record by record to the
// end. A fault keeps only the header, as the order-file reader takes nothing of a faulty file.
Outcome readWith(Reader reader) {
  Outcome out;
  std::vector<std::string_view> fields;
  Error err = reader.ReadRecord(&fields);
  if (!err.ok()) {
    out.headerError = std::string(err.message());
    return out;
  }
  out.records.emplace_back(fields.begin(), fields.end());
  const size_t width = fields.size();
  while (true) {
    err = reader.ReadRecord(&fields);
    if (err.Is(kEOF)) break;
    if (!err.ok()) {
      out.rowsError = std::string(err.message());
      out.records.resize(1);
      return out;
    }
    EXPECT_EQ(fields.size(), width);
    out.records.emplace_back(fields.begin(), fields.end());
  }
  EXPECT_TRUE(reader.ReadRecord(&fields).Is(kEOF));  // the end stays the end
  return out;
}

Outcome read(std::string_view data) { return readWith(Reader(data)); }

// The same data through a Reader that reads it in pieces: a buffer of bufferBytes, filled by a
// source that hands out at most piece bytes at a time (as a pipe or a short read would).
Outcome readStreamed(std::string_view data, size_t bufferBytes, size_t piece) {
  size_t at = 0;
  Reader reader(
      [&](char* buf, size_t size, size_t* got) -> Error {
        *got = std::min({size, piece, data.size() - at});
        std::copy_n(data.data() + at, *got, buf);
        at += *got;
        return {};
      },
      bufferBytes);
  return readWith(std::move(reader));
}

// The pieces of data cut at record boundaries the way the order-file reader cuts a large file:
// each piece at least `piece` bytes (or the rest of the data), ending at the last cut
// CutAtRecord finds in it, and grown until it finds one.
std::vector<std::string_view> cutAtRecords(std::string_view data, size_t piece) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < data.size();) {
    size_t cut = 0;
    for (size_t want = piece;; want *= 2) {
      const std::string_view window = data.substr(at, want);
      if (at + window.size() == data.size()) {
        cut = window.size();
        break;
      }
      cut = CutAtRecord(window);
      if (cut > 0) break;
    }
    pieces.push_back(data.substr(at, cut));
    at += cut;
  }
  return pieces;
}

// The data cut at record boundaries, every piece read by a Reader of its own that resumes where
// the pieces before it end (their line feeds counted, the header's width), the first fault
// ending the reading: what the order-file reader's threads do.
Outcome readCut(std::string_view data, size_t piece) {
  Outcome out;
  Resume from;
  bool haveHeader = false;
  for (std::string_view p : cutAtRecords(data, piece)) {
    EXPECT_TRUE(p.data() + p.size() == data.data() + data.size() || p.ends_with('\n'));
    Reader reader(p, from);
    std::vector<std::string_view> fields;
    for (;;) {
      Error err = reader.ReadRecord(&fields);
      if (err.Is(kEOF)) break;
      if (!err.ok()) {
        (haveHeader ? out.rowsError : out.headerError) = std::string(err.message());
        out.records.resize(haveHeader ? 1 : 0);
        return out;
      }
      if (!haveHeader) from.width = fields.size();
      haveHeader = true;
      out.records.emplace_back(fields.begin(), fields.end());
    }
    from.line += std::count(p.begin(), p.end(), '\n');
  }
  if (!haveHeader) out.headerError = "EOF";
  return out;
}

// Records and faults, their texts and line numbers, are the same however the data is cut into
// pieces: records and quoted fields across the buffer's end, CR LF split between two reads, a
// record longer than the buffer, blank lines filling it; and cut at record boundaries into
// pieces read apart, down to a piece for every record and every blank line.
void expectSameInPieces(std::string_view data) {
  const Outcome whole = read(data);
  for (size_t piece : {1, 2, 3, 5, 8, 64}) {
    SCOPED_TRACE(testing::Message() << "cut at records, pieces of " << piece);
    const Outcome got = readCut(data, piece);
    EXPECT_EQ(got.headerError, whole.headerError);
    EXPECT_EQ(got.rowsError, whole.rowsError);
    EXPECT_EQ(got.records, whole.records);
  }
  for (size_t bufferBytes : {4, 5, 7, 16, 1 << 20}) {
    for (size_t piece : {1, 2, 3, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << "buffer " << bufferBytes << ", pieces of " << piece);
      const Outcome got = readStreamed(data, bufferBytes, piece);
      EXPECT_EQ(got.headerError, whole.headerError);
      EXPECT_EQ(got.rowsError, whole.rowsError);
      EXPECT_EQ(got.records, whole.records);
    }
  }
}

TEST(ReaderTest, ReadsRecords) {
  struct Case {
    std::string name, data;
    Records want;
  };
  const Case kCases[] = {
      {"lf", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"cr lf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"final cr", "a,b\r\nc,d\r", {{"a", "b"}, {"c", "d"}}},
      {"blank lines everywhere", "\n\r\na,b\n\n\r\nc,d\n\n\r\n", {{"a", "b"}, {"c", "d"}}},
      {"header only", "a,b\n", {{"a", "b"}}},
      {"nothing trimmed", " a , b \n\tc,d \n", {{" a ", " b "}, {"\tc", "d "}}},
      {"empty fields", "a,,\n,,\n", {{"a", "", ""}, {"", "", ""}}},
      {"trailing comma at end", "a,b\nc,", {{"a", "b"}, {"c", ""}}},
      {"empty quoted", "a,\"\"\n\"\",b\n", {{"a", ""}, {"", "b"}}},
      {"quoted comma and quote", "\"a,1\",\"b\"\"q\"\"\"\n", {{"a,1", "b\"q\""}}},
      {"only a doubled quote", "\"\"\"\"\n", {{"\""}}},
      {"quoted line ends", "h1,h2\n\"x\ny\",\"\nz\n\"\n", {{"h1", "h2"}, {"x\ny", "\nz\n"}}},
      {"quoted cr lf reads as lf", "\"x\r\ny\",z\r\n", {{"x\ny", "z"}}},
      {"quoted blank line is content", "\"a\n\nb\"\n", {{"a\n\nb"}}},
      {"quoted then cr at end", "h\n\"a\"\r", {{"h"}, {"a"}}},
      {"lone cr is content", "a\rb,c\n", {{"a\rb", "c"}}},
      {"cr before cr lf is content", "h\n\r\r\n", {{"h"}, {"\r"}}},
      {"line of blanks is one field", "h\n \n", {{"h"}, {" "}}},
      {"utf-8 untouched", "naïve,\"ü,ß\"\n", {{"naïve", "ü,ß"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome got = read(c.data);
    EXPECT_EQ(got.headerError, "");
    EXPECT_EQ(got.rowsError, "");
    EXPECT_EQ(got.records, c.want);
    expectSameInPieces(c.data);
  }
}

TEST(ReaderTest, EmptyDataHasNoHeader) {
  for (std::string_view data : {"", "\n", "\r\n\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(data)));
    Reader reader(data);
    std::vector<std::string_view> header;
    Error err = reader.ReadRecord(&header);
    EXPECT_TRUE(err.Is(kEOF));
    EXPECT_EQ(err.message(), "EOF");
    expectSameInPieces(data);
  }
}

TEST(ReaderTest, DescribesFaults) {
  struct Case {
    std::string name, data;
    bool inHeader;
    std::string want;
  };
  const std::string kBare = "bare \" in non-quoted-field";
  const std::string kBad = "extraneous or missing \" in quoted-field";
  const Case kCases[] = {
      // Field counts, reported at the line where the record starts.
      {"too few", "a,b\nc\n", false, "record on line 2: wrong number of fields"},
      {"too many after blank line", "a,b\n1,2\n\n1,2,3\n", false,
       "record on line 4: wrong number of fields"},
      {"line of blanks", "a,b\n1,2\n \n", false, "record on line 3: wrong number of fields"},
      {"multi-line record", "a,b\n1,2\n\"x\ny\"\n", false,
       "record on line 3: wrong number of fields"},
      {"cr lf lines", "a,b\r\n\r\n1\r\n", false, "record on line 3: wrong number of fields"},
      // A quote in an unquoted field: the column of that quote.
      {"bare in middle", "a,b\nc,d\"e\n", false, "parse error on line 2, column 4: " + kBare},
      {"bare at end of field", "ab\"\n", true, "parse error on line 1, column 3: " + kBare},
      {"quote after blank", "a, \"b\"\n", true, "parse error on line 1, column 4: " + kBare},
      {"bare in header after blank lines", "\n\nab,c\"\n", true,
       "parse error on line 3, column 5: " + kBare},
      // A closing quote followed by anything but a comma or line end: the column of that quote.
      {"closing quote then letter", "\"ab\"x\n", true, "parse error on line 1, column 4: " + kBad},
      {"closing quote then blank", "h1,h2\n\"ab\" ,c\n", false,
       "parse error on line 2, column 4: " + kBad},
      {"second field", "a,\"b\"c\n", true, "parse error on line 1, column 5: " + kBad},
      {"after doubled quote", "\"a\"\"b\"c\n", true, "parse error on line 1, column 6: " + kBad},
      {"closing quote then lone cr", "\"a\"\rb\n", true,
       "parse error on line 1, column 3: " + kBad},
      // Faults after a quoted field with a line end: the record's start line comes first.
      {"extraneous on later line", "h1,h2\n1,\"x\ny\"z\n", false,
       "record on line 2; parse error on line 3, column 2: " + kBad},
      {"bare on later line", "h1,h2\n\"x\ny\",a\"b\n", false,
       "record on line 2; parse error on line 3, column 5: " + kBare},
      {"header spanning lines", "\"a\n\nb\"c,d\n", true,
       "record on line 1; parse error on line 3, column 2: " + kBad},
      // A quoted field still open at the end: just past the last byte of the last line.
      {"open at end", "a,\"bc", true, "parse error on line 1, column 6: " + kBad},
      {"open at end after lf", "a,\"bc\n", true, "parse error on line 1, column 7: " + kBad},
      {"open at end after cr lf", "a,\"bc\r\n", true, "parse error on line 1, column 7: " + kBad},
      {"open at end after final cr", "h\n\"x\r", false, "parse error on line 2, column 3: " + kBad},
      {"open quote alone", "h\n\"", false, "parse error on line 2, column 2: " + kBad},
      {"open after doubled quote", "\"a\"\"", true, "parse error on line 1, column 5: " + kBad},
      {"open over lines", "h\n\"x\nyz", false,
       "record on line 2; parse error on line 3, column 3: " + kBad},
      {"open over lines with lf", "h\n\"x\nyz\n", false,
       "record on line 2; parse error on line 3, column 4: " + kBad},
      {"open over blank lines", "h\n\"x\n\n", false,
       "record on line 2; parse error on line 3, column 2: " + kBad},
      {"open over cr lf lines", "h\r\n\"x\r\nyz\r\n", false,
       "record on line 2; parse error on line 3, column 4: " + kBad},
      // The first fault wins, before the field count is looked at.
      {"quote fault in short row", "a,b,c\n\"x\"y\n", false,
       "parse error on line 2, column 3: " + kBad},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome got = read(c.data);
    EXPECT_EQ(got.headerError, c.inHeader ? c.want : "");
    EXPECT_EQ(got.rowsError, c.inHeader ? "" : c.want);
    expectSameInPieces(c.data);
  }
}

TEST(ReaderTest, LaterReadRecordChecksWidth) {
  Reader reader("a,b\n1,2\n3\n");
  std::vector<std::string_view> fields;
  ASSERT_TRUE(reader.ReadRecord(&fields).ok());
  ASSERT_TRUE(reader.ReadRecord(&fields).ok());
  EXPECT_THAT(fields, testing::ElementsAre("1", "2"));
  EXPECT_EQ(reader.ReadRecord(&fields).message(), "record on line 3: wrong number of fields");
}

TEST(ReaderTest, FieldsOutliveMovesAndViewTheData) {
  std::string data = "\"h\"\"1\",h2\n\"a\"\"b\",plain\n\"q\",\"x\r\ny\"\n";
  Reader reader(data);
  std::vector<std::string_view> header, first, second;
  ASSERT_TRUE(reader.ReadRecord(&header).ok());
  ASSERT_TRUE(reader.ReadRecord(&first).ok());
  Reader movedReader = std::move(reader);
  ASSERT_TRUE(movedReader.ReadRecord(&second).ok());
  EXPECT_THAT(first, testing::ElementsAre("a\"b", "plain"));
  EXPECT_THAT(second, testing::ElementsAre("q", "x\ny"));
  // Fields that need no rewriting are views into the data itself, not copies.
  EXPECT_EQ(first[1].data(), data.data() + data.find("plain"));
  EXPECT_EQ(second[0].data(), data.data() + data.find("q"));
  EXPECT_EQ(header[1].data(), data.data() + data.find("h2"));
  EXPECT_EQ(header[0], "h\"1");  // rewritten, in the moved reader's keeping
}

TEST(ReaderTest, LargeRewrittenFieldsKeepEarlierOnes) {
  // Fields bigger than an arena block, and many small ones, must not move each other.
  std::string big(200000, 'x');
  std::string data = "h\n";
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    std::string value = (i % 1000 == 7 ? big : std::to_string(i)) + "\"";
    want.push_back(value);
    data += "\"" + value.substr(0, value.size() - 1) + "\"\"\"\n";
  }
  Reader reader(data);
  std::vector<std::string_view> fields;
  ASSERT_TRUE(reader.ReadRecord(&fields).ok());
  std::vector<std::string_view> kept;  // every field read, checked only at the end
  while (reader.ReadRecord(&fields).ok()) kept.push_back(fields[0]);
  ASSERT_EQ(kept.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(kept[i], want[i]) << i;
}

TEST(ReaderTest, WideRecordsOverBlankLines) {
  std::string data(200000, ',');
  data += "\n" + std::string(200000, '\n') + std::string(200000, ',') + "\n";
  Outcome got = read(data);
  EXPECT_EQ(got.headerError + got.rowsError, "");
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[1].size(), 200001u);
}

// Random well-formed CSV with the records it stands for. Bytes are kept to those every reader
// agrees on: no NUL and no CR except in a CR LF line end outside quotes.
struct Document {
  std::string data;
  Records records;
};

Document randomDocument(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string plainBytes = "abcXYZ019 \t.;:-_'\\|\xc3\xa9";
  const std::string quotedBytes = plainBytes + ",\n\"";
  auto lineEnd = [&] { return pick(2) == 0 ? std::string("\n") : std::string("\r\n"); };
  Document doc;
  const int columns = 1 + pick(5);
  const int records = 1 + pick(12);
  for (int r = 0; r < records; ++r) {
    while (pick(4) == 0) doc.data += lineEnd();  // blank lines
    std::vector<std::string> record;
    for (int c = 0; c < columns; ++c) {
      if (c > 0) doc.data += ',';
      const int length = pick(4) == 0 ? 0 : 1 + pick(8);
      // A lone empty unquoted field would be a blank line, so that one is quoted.
      const bool quoted = pick(3) == 0 || (columns == 1 && length == 0);
      std::string value, raw;
      for (int i = 0; i < length; ++i) {
        const std::string& from = quoted ? quotedBytes : plainBytes;
        const char b = from[pick(static_cast<int>(from.size()))];
        value += b;
        raw += b;
        if (b == '"') raw += '"';
      }
      doc.data += quoted ? "\"" + raw + "\"" : raw;
      record.push_back(value);
    }
    doc.records.push_back(record);
    if (r + 1 < records || pick(2) == 0) doc.data += lineEnd();
  }
  while (pick(3) == 0) doc.data += lineEnd();
  return doc;
}

TEST(ReaderPropertyTest, RandomValidCsvReadsBack) {
  std::mt19937 rng(20240307);
  for (int i = 0; i < 2000; ++i) {
    Document doc = randomDocument(rng);
    SCOPED_TRACE(testing::PrintToString(doc.data));
    Outcome got = read(doc.data);
    ASSERT_EQ(got.headerError, "");
    ASSERT_EQ(got.rowsError, "");
    ASSERT_EQ(got.records, doc.records);
    if (i % 10 == 0) expectSameInPieces(doc.data);
  }
}

std::string hexDecode(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The same documents through Python's csv module in strict mode, as an independent reader. The
// script prints each record as blank-separated fields, each 'x' and its bytes in hex, and "end"
// after each document.
TEST(ReaderPropertyTest, AgreesWithPythonCsvModule) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  std::mt19937 rng(77);
  std::vector<Document> docs;
  std::vector<std::string> paths;
  testsupport::TempDir dir("ol-csv-oracle");
  for (int i = 0; i < 300; ++i) {
    docs.push_back(randomDocument(rng));
    std::string path = dir.path() + "/" + std::to_string(i) + ".csv";
    std::ofstream(path, std::ios::binary) << docs.back().data;
    paths.push_back(path);
  }
  std::string command = std::string(kPython) + " " + OL_SOURCE_DIR "/tests/base/csv/csv_oracle.py";
  for (const std::string& p : paths) command += " '" + p + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = pclose(pipe);
  ASSERT_EQ(status, 0) << output;

  std::vector<Records> python(1);
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (line == "end") {
      python.emplace_back();
      continue;
    }
    std::vector<std::string> record;
    for (size_t f = 0; f <= line.size();) {
      size_t blank = line.find(' ', f);
      if (blank == std::string_view::npos) blank = line.size();
      record.push_back(hexDecode(line.substr(f + 1, blank - f - 1)));
      f = blank + 1;
    }
    python.back().push_back(record);
  }
  python.pop_back();  // after the last "end"
  ASSERT_EQ(python.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(docs[i].data));
    Outcome got = read(docs[i].data);
    ASSERT_EQ(got.headerError + got.rowsError, "");
    ASSERT_EQ(got.records, python[i]);
  }
}

}  // namespace
}  // namespace orderloader::csv
