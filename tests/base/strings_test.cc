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

TEST(StrCatTest, JoinsTextsCharactersAndNumbers) {
  std::string out =
      StrCat("id ", uint64_t{18446744073709551615u}, ' ', int64_t{-5}, "/", std::string_view("x"));
  EXPECT_EQ(out, "id 18446744073709551615 -5/x");
  StrAppend(&out, ":", 0);
  EXPECT_EQ(out, "id 18446744073709551615 -5/x:0");
}

}  // namespace
}  // namespace orderloader
