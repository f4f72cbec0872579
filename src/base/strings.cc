/*
 * Makes arbitrary bytes presentable as text. The UTF-8 functions all walk their input through
 * utf8Length, which measures the sequence at the front, and they differ in what they do with a bad
 * byte: EscapeControls and ValidUtf8 spell it in hex, IsValidUtf8 gives up. Quote stands apart and
 * looks at single bytes without checking UTF-8.
 */
#include "base/strings.h"

#include <string>
#include <string_view>

#include "absl/strings/str_format.h"

namespace orderloader {
namespace {

// Length of the valid UTF-8 sequence that begins text, or 0 when its first byte begins none.
size_t utf8Length(std::string_view text) {
  // The cast matters where char is signed: 0xC2 would otherwise compare as a negative number.
  // Callers must pass non-empty text, since the first byte is read at once.
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong below U+0800
    if (b0 == 0xED) high = 0x9F;  // the surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong below U+10000
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  // The size test comes first so that a sequence cut off at the end of the text counts as invalid
  // instead of being read past its end.
  if (text.size() < n || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return n;
}

void appendHex(std::string* out, std::string_view bytes) {
  for (unsigned char c : bytes) *out += absl::StrFormat("\\x%02x", c);
}

// Whether a valid sequence is a control character or a line break outside ASCII: C1
// (U+0080..U+009F) and U+2028, U+2029.
bool isWideControl(std::string_view seq) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(seq[i]); };
  // The sequence is already known to be valid, so its second byte is at least 0x80 and only the
  // upper bound needs a test.
  if (seq.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
  return seq.size() == 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Bytes from 0x80 up fall through to the plain branch, so UTF-8 names stay readable.
        if (c < 0x20 || c == 0x7f) {
          out += absl::StrFormat("\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = utf8Length(text);
    // A bad byte is taken alone and the scan resumes right behind it: the bytes E2 41 give \xe2
    // and then A, so a broken sequence never swallows the good text after it.
    const std::string_view seq = text.substr(0, n == 0 ? 1 : n);
    text.remove_prefix(seq.size());
    if (n == 0 || isWideControl(seq)) {
      appendHex(&out, seq);
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(seq[0]);
    if (n > 1 || (c >= 0x20 && c != 0x7f)) {
      out.append(seq);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      appendHex(&out, seq);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t n = utf8Length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = utf8Length(text);
    if (n == 0) {
      appendHex(&out, text.substr(0, 1));
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace orderloader
