#include "base/csv/values.h"

#include <cstddef>

#include "base/clock.h"

namespace orderloader::csv {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads n digits at s[pos]; the caller has checked that they are in range.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (years counted from March,
// so the leap day falls at the end of the cycle).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "<dd>-<mm>-<yyyy>" at the start of s, checked against the calendar.
bool parseDay(std::string_view s, int64_t* days) {
  int d, m, y;
  if (s.size() < 10 || s[2] != '-' || s[5] != '-' || !digits(s, 0, 2, &d) || !digits(s, 3, 2, &m) ||
      !digits(s, 6, 4, &y)) {
    return false;
  }
  if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return false;
  *days = daysFromCivil(y, m, d);
  return true;
}

}  // namespace

int64_t ParseInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool clamped = false;
  // Every byte is checked even after an overflow: "99999999999999999999x" is no integer.
  for (; i < s.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (digit > 9) return 0;
    if (clamped) continue;
    if (v > (limit - digit) / 10) {
      clamped = true;
      v = limit;
    } else {
      v = v * 10 + digit;
    }
  }
  return negative ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
}

absl::Time ParseDate(std::string_view s) {
  int64_t days;
  if (s.size() != 10 || !parseDay(s, &days)) return kZeroTime;
  return absl::FromUnixSeconds(days * 86400);
}

absl::Time ParseDateTime(std::string_view s) {
  int64_t days;
  if (!parseDay(s, &days) || s.size() < 18 || s[10] != ' ' || !isDigit(s[11])) return kZeroTime;
  size_t p = 11;
  int hour = s[p++] - '0';
  if (isDigit(s[p])) hour = hour * 10 + (s[p++] - '0');
  int minute, second;
  if (s.size() < p + 6 || s[p] != ':' || !digits(s, p + 1, 2, &minute) || s[p + 3] != ':' ||
      !digits(s, p + 4, 2, &second)) {
    return kZeroTime;
  }
  if (hour > 23 || minute > 59 || second > 59) return kZeroTime;
  p += 6;
  int64_t nanos = 0;
  if (p < s.size()) {
    if ((s[p] != '.' && s[p] != ',') || p + 1 == s.size()) return kZeroTime;
    int64_t scale = 100000000;
    for (++p; p < s.size(); ++p) {
      if (!isDigit(s[p])) return kZeroTime;
      nanos += (s[p] - '0') * scale;
      scale /= 10;  // digits past the ninth add 0
    }
  }
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return absl::FromUnixSeconds(seconds) + absl::Nanoseconds(nanos);
}

}  // namespace orderloader::csv
