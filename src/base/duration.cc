/*
 * Sums number-and-unit pairs into a nanosecond total in 128-bit integers, so no floating-point
 * rounding enters. The sign is taken off first and applied to the finished total. *duration is
 * written only on success, and each error quotes the whole input, sign included.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/strings.h"

namespace orderloader {

Error ReadDuration(std::string_view text, absl::Duration* duration) {
  const std::string_view whole = text;
  auto invalid = [&] { return Error(StrCat("invalid duration ", Quote(whole))); };
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") {
    *duration = absl::ZeroDuration();
    return {};
  }
  if (text.empty()) return invalid();
  using Nanos = unsigned __int128;
  constexpr Nanos kLimit = Nanos{1} << 63;  // one past the largest int64
  Nanos total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!text.empty()) {
    Nanos integer = 0;
    size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      integer = integer * 10 + static_cast<unsigned>(text[i] - '0');
      // Checked after each digit, integer stays below 2^63, so its product with an hour's
      // nanoseconds fits 128 bits easily.
      if (integer >= kLimit) return invalid();
    }
    bool hasInteger = i > 0;
    Nanos fraction = 0;
    Nanos scale = 1;
    bool hasFraction = false;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && isDigit(text[i]); ++i) {
        hasFraction = true;
        if (scale < Nanos{1000000000000000000}) {  // later digits are below a nanosecond
          fraction = fraction * 10 + static_cast<unsigned>(text[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!hasInteger && !hasFraction) return invalid();
    text.remove_prefix(i);

    // The unit runs up to the next digit or point: "1h30m" gives "h" and leaves "30m" for the next
    // round.
    size_t unitEnd = 0;
    while (unitEnd < text.size() && text[unitEnd] != '.' && !isDigit(text[unitEnd])) ++unitEnd;
    std::string_view unit = text.substr(0, unitEnd);
    text.remove_prefix(unitEnd);
    Nanos perUnit;
    if (unit.empty()) {
      return Error(StrCat("missing unit in duration ", Quote(whole)));
    } else if (unit == "ns") {
      perUnit = 1;
    } else if (unit == "us") {
      perUnit = 1000;
    } else if (unit == "ms") {
      perUnit = 1000000;
    } else if (unit == "s") {
      perUnit = 1000000000;
    } else if (unit == "m") {
      perUnit = Nanos{60} * 1000000000;
    } else if (unit == "h") {
      perUnit = Nanos{3600} * 1000000000;
    } else {
      return Error(StrCat("unknown unit ", Quote(unit), " in duration ", Quote(whole)));
    }
    // Multiplying before dividing keeps whole nanoseconds: "1.5s" has fraction 5 and scale 10, so
    // it adds 1000000000 + 500000000. Any remainder below a nanosecond is cut off.
    total += integer * perUnit + fraction * perUnit / scale;
    if (total >= kLimit) return invalid();
  }
  // total is below 2^63 here, so neither the cast nor the negation can overflow.
  auto nanos = static_cast<int64_t>(total);
  *duration = absl::Nanoseconds(negative ? -nanos : nanos);
  return {};
}

}  // namespace orderloader
