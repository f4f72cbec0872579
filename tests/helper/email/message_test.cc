/*
 * Pins down how a Message is laid out as a multipart mail, how files become its attachments, and
 * how the Base64 and boundary helpers beneath it behave. ToBytes takes its boundary as an
 * argument, so the layout tests pass "B" and compare whole strings built from kHtmlPart and
 * attachmentPart. Files come from an in-memory file system that can be told to fail a read.
 * NewBoundary accepts a random source, so its exact digits and its failure can be tested without
 * chance.
 */
#include "helper/email/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "base/strings.h"
#include "fakes/mem_filesystem.h"
#include "helper/email/base64.h"

namespace orderloader::email {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;

// What every message starts with after its header lines, for boundary "B".
constexpr std::string_view kHtmlPart =
    "Content-Type: multipart/mixed; boundary=B\n"
    "\r\n--B\r\n"
    "Content-Type: text/html; charset=\"utf-8\"\r\n"
    "\r\n";

// The Base64 text must already be folded. The part opens with the CR LF that ends whatever
// precedes it and leaves out the closing "\r\n--B--", so parts can be chained and the caller
// appends that delimiter once.
std::string attachmentPart(std::string_view name, std::string_view base64) {
  return StrCat("\r\n--B\r\n", "Content-Type: text/plain; charset=\"utf-8\"\r\n",
                "Content-Transfer-Encoding: base64\r\n",
                "Content-Disposition: attachment; filename=", name, "\r\n", "Content-ID: <", name,
                ">\r\n\r\n", base64);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Header lines end in a bare "\n" here while the parts use CR LF; the send turns the former into
// CR LF on the wire.
TEST(MessageTest, ToBytesLaysOutHeadersBodyAndAttachments) {
  struct Case {
    std::string name;
    Message msg;
    std::string want;
  };
  // Parts follow the order of the names, not that of insertion: z.log is given first, yet a.log
  // comes out first. A CR or LF inside an address, subject or file name is written as a backslash
  // and a letter, so the subject with a break in it stays one header line.
  const Case kCases[] = {
      {"two To, no CC or BCC, no attachment: ends right after the body",
       {.To = {"a@example.com", "b@example.com"}, .Subject = "Hi", .Body = "<p>x</p>"},
       StrCat("Subject: Hi\nTo: a@example.com,b@example.com\nMIME-Version: 1.0\n", kHtmlPart,
              "<p>x</p>")},
      {"CC and BCC lines, BCC visible in the header",
       {.To = {"a@x"}, .CC = {"c@x", "d@x"}, .BCC = {"e@x"}, .Subject = "S", .Body = "b"},
       StrCat("Subject: S\nTo: a@x\nCc: c@x,d@x\nBcc: e@x\nMIME-Version: 1.0\n", kHtmlPart, "b")},
      {"empty To still gives the line",
       {.Subject = "S", .Body = ""},
       StrCat("Subject: S\nTo: \nMIME-Version: 1.0\n", kHtmlPart)},
      {"one attachment closes with the final boundary",
       {.To = {"a@x"}, .Subject = "S", .Body = "b", .Attachments = {{"r.log", "abc"}}},
       StrCat("Subject: S\nTo: a@x\nMIME-Version: 1.0\n", kHtmlPart, "b",
              attachmentPart("r.log", "YWJj"), "\r\n--B--")},
      {"two attachments in name order",
       {.To = {"a@x"},
        .Subject = "S",
        .Body = "b",
        .Attachments = {{"z.log", "ab"}, {"a.log", "a"}}},
       StrCat("Subject: S\nTo: a@x\nMIME-Version: 1.0\n", kHtmlPart, "b",
              attachmentPart("a.log", "YQ=="), attachmentPart("z.log", "YWI="), "\r\n--B--")},
      {"an empty file gives an empty Base64 part",
       {.To = {"a@x"}, .Subject = "S", .Body = "b", .Attachments = {{"e.log", ""}}},
       StrCat("Subject: S\nTo: a@x\nMIME-Version: 1.0\n", kHtmlPart, "b",
              attachmentPart("e.log", ""), "\r\n--B--")},
      {"line breaks in outside text add no header and no part",
       {.To = {"a@x\r\nBcc: spy@x"},
        .Subject = "S\nX: y",
        .Body = "b",
        .Attachments = {{"RejectedData_1.log\r\nContent-Type: text/html", "a"}}},
       StrCat("Subject: S\\nX: y\nTo: a@x\\r\\nBcc: spy@x\nMIME-Version: 1.0\n", kHtmlPart, "b",
              attachmentPart("RejectedData_1.log\\r\\nContent-Type: text/html", "YQ=="),
              "\r\n--B--")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.msg.ToBytes("B"), c.want);
  }
}

// Three bytes give four characters, so 57 bytes give 19 groups and 76 characters. With 56 the
// padded last group still fills the line to 76; with 58 the byte left over becomes "YQ==" on a
// line of its own.
TEST(MessageTest, Base64IsFoldedIntoLinesOf76) {
  struct Case {
    size_t bytes;
    std::string want;
  };
  // 57 bytes make exactly one line of 76; "aaa" is "YWFh".
  const Case kCases[] = {
      {56, repeat("YWFh", 18) + "YWE="},
      {57, repeat("YWFh", 19)},
      {58, repeat("YWFh", 19) + "\r\nYQ=="},
      {114, repeat("YWFh", 19) + "\r\n" + repeat("YWFh", 19)},  // no break after the last line
      {115, repeat("YWFh", 19) + "\r\n" + repeat("YWFh", 19) + "\r\nYQ=="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    Message msg{.Body = "b", .Attachments = {{"f", std::string(c.bytes, 'a')}}};
    const std::string bytes = msg.ToBytes("B");
    const std::string head = "Content-ID: <f>\r\n\r\n";
    const size_t start = bytes.find(head) + head.size();
    const size_t end = bytes.rfind("\r\n--B--");
    EXPECT_EQ(bytes.substr(start, end - start), c.want);
  }
}

TEST(Base64Test, EncodesAndDecodesTheStandardAlphabet) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Lengths one, two and three cover both paddings and none. The case with NULs needs its explicit
  // length of 10, as a plain C string would end at the first one. The last case alternates the
  // six-bit values 62 and 63, which reach "+" and "/".
  const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\0user\0pass", 10), "AHVzZXIAcGFzcw=="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    std::string decoded;
    ASSERT_TRUE(Base64Decode(c.text, &decoded).ok());
    EXPECT_EQ(decoded, c.bytes);
  }
}

TEST(Base64Test, DecodingNamesTheFirstBadByte) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Offsets count from zero. Text that ends too early is reported at its length, 3 for "Zm9";
  // broken padding at its first "="; text after complete padding at the byte that follows it. A
  // space is not skipped.
  const Case kCases[] = {
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 3"},  // unpadded
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // padding before the end
      {"Zm9v Zm9v", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string decoded;
    EXPECT_EQ(Base64Decode(c.text, &decoded).message(), c.want);
  }
}

TEST(AttachFileTest, StoresContentUnderTheBaseName) {
  fakes::MemFileSystem fs;
  fs.AddFile("in/a/RejectedData_1.log", "first");
  fs.AddFile("in/b/RejectedData_1.log", "second");
  fs.AddFile("plain.log", "no directory");
  Message msg;
  ASSERT_TRUE(msg.AttachFile(fs, "in/a/RejectedData_1.log").ok());
  ASSERT_TRUE(msg.AttachFile(fs, "in/b/RejectedData_1.log").ok());  // same name: replaces
  ASSERT_TRUE(msg.AttachFile(fs, "plain.log").ok());                // no "/": the whole path
  // Three calls leave two entries, in name order: "R" sorts before "p".
  EXPECT_THAT(msg.Attachments,
              ElementsAre(Pair("RejectedData_1.log", "second"), Pair("plain.log", "no directory")));
}

TEST(AttachFileTest, ReadFailureLeavesTheMessageAsItWas) {
  fakes::MemFileSystem fs;
  fs.AddFile("in/a.log", "kept");
  fs.AddFile("in/b.log", "unreadable");
  // The file exists, so this covers a read that fails rather than a missing path.
  fs.FailRead("in/b.log", "open in/b.log: permission denied");
  Message msg;
  ASSERT_TRUE(msg.AttachFile(fs, "in/a.log").ok());
  EXPECT_EQ(msg.AttachFile(fs, "in/missing.log").message(),
            "open in/missing.log: no such file or directory");
  EXPECT_EQ(msg.AttachFile(fs, "in/b.log").message(), "open in/b.log: permission denied");
  EXPECT_THAT(msg.Attachments, ElementsAre(Pair("a.log", "kept")));
}

TEST(BoundaryTest, SixtyLowerCaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string boundary;
    ASSERT_TRUE(NewBoundary(&boundary).ok());
    EXPECT_THAT(boundary, MatchesRegex("[0-9a-f]{60}"));
    seen.insert(boundary);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(BoundaryTest, WritesTheThirtyRandomBytesInHex) {
  std::string boundary;
  ASSERT_TRUE(NewBoundary(&boundary, [](unsigned char* out, size_t n) {
                // The last byte wraps: 29 * 9 is 261, which the cast makes 5, written "05" with
                // its leading zero kept.
                for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 9);
                return Error();
              }).ok());
  EXPECT_EQ(boundary, "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc05");
}

TEST(BoundaryTest, FailingRandomSourceGivesNoBoundary) {
  // The preset value shows that a failure leaves the output untouched.
  std::string boundary = "unchanged";
  Error err = NewBoundary(
      &boundary, [](unsigned char*, size_t) { return Error("random source: entropy exhausted"); });
  EXPECT_EQ(err.message(), "random source: entropy exhausted");
  EXPECT_EQ(boundary, "unchanged");
}

}  // namespace
}  // namespace orderloader::email
