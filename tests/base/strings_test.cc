#include "base/strings.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace orderloader {
namespace {

TEST(QuoteTest, Escapes) {
  EXPECT_EQ(Quote("Store_Code"), "\"Store_Code\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
}

TEST(QuoteTest, ControlCharactersAndUtf8) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  const Case kCases[] = {
      {"", "\"\""},
      {"\r\a\b\f\v", "\"\\r\\a\\b\\f\\v\""},
      {"\x7f", "\"\\x7f\""},
      {"a\0b"sv, "\"a\\x00b\""},                               // a NUL inside is shown, not an end
      {"Toko Sembako \xC3\xA9", "\"Toko Sembako \xC3\xA9\""},  // UTF-8 bytes pass unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

// What an operator must be able to trust: whatever the outside text holds, it shows as one line,
// and text without control characters or broken UTF-8 shows exactly as it is.
TEST(EscapeControlsTest, KeepsOutsideTextOnOneLine) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  const Case kCases[] = {
      {"orders_1.csv", "orders_1.csv"},
      {"", ""},
      // A forged log line: the break and the stamp after it stay inside the one line.
      {"a.csv\n2024/03/07 10:00:00 Success sending email logs!",
       "a.csv\\n2024/03/07 10:00:00 Success sending email logs!"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},  // no terminal colours from a name
      {"a\0b\x7f\x01"sv, "a\\x00b\\x7f\\x01"},
      // Backslashes are not doubled: a server's own \xNN and a Windows path read as sent.
      {"Incorrect string value: '\\xE9' for column", "Incorrect string value: '\\xE9' for column"},
      {"C:\\inbox\\a.csv", "C:\\inbox\\a.csv"},
      {"Toko Sembako \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Toko Sembako \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Latin-1 bytes, a lone continuation byte, a cut sequence, an overlong slash, a surrogate.
      {"caf\xE9", "caf\\xe9"},
      {"\x80x", "\\x80x"},
      {"ab\xE2\x82", "ab\\xe2\\x82"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // Line breaks outside ASCII: NEL (C1) and the line and paragraph separators.
      {"a\xC2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"\xC2\xA0", "\xC2\xA0"},  // a no-break space is no control
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeControls(c.text), c.want);
  }
}

TEST(Utf8Test, ValidatesAndRepairs) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string_view repaired;
  };
  using namespace std::string_view_literals;
  const Case kCases[] = {
      {"", true, ""},
      {"Toko \xC3\xA9\xF0\x9F\x98\x80", true, "Toko \xC3\xA9\xF0\x9F\x98\x80"},
      {"line\nbreak\0"sv, true, "line\nbreak\0"sv},  // controls are valid UTF-8
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // the last ones
      {"caf\xE9.csv", false, "caf\\xe9.csv"},
      {"\xE0\x9F\xBF", false, "\\xe0\\x9f\\xbf"},  // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false, "\\xf0\\x8f\\xbf\\xbf"},
      {"\xF5\x80\x80\x80", false, "\\xf5\\x80\\x80\\x80"},
      {"\xC3", false, "\\xc3"},
      {"\xC3(", false, "\\xc3("},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(EscapeControls(c.text));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(ValidUtf8(c.text), c.repaired);
    EXPECT_TRUE(IsValidUtf8(ValidUtf8(c.text)));
  }
}

TEST(StrCatTest, JoinsTextsCharactersAndNumbers) {
  std::string out =
      StrCat("id ", uint64_t{18446744073709551615u}, ' ', int64_t{-5}, "/", std::string_view("x"));
  EXPECT_EQ(out, "id 18446744073709551615 -5/x");
  StrAppend(&out, ":", 0);
  EXPECT_EQ(out, "id 18446744073709551615 -5/x:0");
}

}  // namespace
}  // namespace orderloader
