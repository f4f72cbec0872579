/*
 * Turns a record's field name into its column name. One pass over the characters gathers
 * lower-cased words, ending one at an underscore or a qualifying capital, and the words are then
 * joined.
 */
#include "database/records.h"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace orderloader::database {

std::string ColumnName(std::string_view field) {
  auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::vector<std::string> words;
  std::string word;
  auto endWord = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has unspecified content, so the clear makes the next word start empty.
    word.clear();
  };
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '_') {
      endWord();
      continue;
    }
    if (isUpper(c) && !word.empty()) {
      // A non-empty word means i is at least 1 and the previous character was no underscore, so
      // this index stays in range.
      char prev = field[i - 1];
      bool nextLower = i + 1 < field.size() && isLower(field[i + 1]);
      // "ProductCode" splits before C; "HTTPServer" before S (the last capital of a run that
      // begins a lower-case word); "UserID" keeps ID together.
      if (isLower(prev) || isDigit(prev) || (isUpper(prev) && nextLower)) endWord();
    }
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  endWord();
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back('_');
    out.append(w);
  }
  return out;
}

}  // namespace orderloader::database
