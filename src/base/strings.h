#pragma once
// Text joining for std::string_view, and quoting of names in messages. Debian's abseil has its
// own string_view type, which its StrCat does not take from std::string_view, so we join with
// this one.

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

namespace orderloader {

namespace strings_internal {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, char> &&
                                        !std::is_same_v<I, bool>,
                                    int> = 0>
void append(std::string& out, I n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}
}  // namespace strings_internal

template <class... A>
std::string StrCat(const A&... pieces) {
  std::string out;
  (strings_internal::append(out, pieces), ...);
  return out;
}

template <class... A>
void StrAppend(std::string* out, const A&... pieces) {
  (strings_internal::append(*out, pieces), ...);
}

// Text in double quotes with quotes, backslashes and control characters escaped, as the log's
// %q shows names.
std::string Quote(std::string_view text);

// Outside text (a file name, a CSV field, a server's message) made safe to show on one line of
// the log, the rejection log or a mail header: a line feed, carriage return or tab becomes \n,
// \r or \t, every other control character (C0, DEL, C1, the Unicode line and paragraph
// separators) and every byte that is not part of valid UTF-8 becomes \xNN, one per byte. Text
// without such characters comes back unchanged, backslashes included, so a server's message
// that already shows bytes as \xNN reads as it always did.
std::string EscapeControls(std::string_view text);

// Whether text is valid UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool IsValidUtf8(std::string_view text);
// The text with each byte that is not part of valid UTF-8 written as \xNN, and everything else
// as it is: what a database column in UTF-8 can take of a name made of arbitrary bytes.
std::string ValidUtf8(std::string_view text);

}  // namespace orderloader
