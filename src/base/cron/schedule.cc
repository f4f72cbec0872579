#include "base/cron/schedule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/strings.h"

namespace orderloader::cron {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

struct Field {
  int min;
  int max;
  const std::string_view* names;  // names[i] stands for min + i; null when the field has none
  size_t nameCount;
};

constexpr Field kSecondField{0, 59, nullptr, 0};
constexpr Field kMinuteField{0, 59, nullptr, 0};
constexpr Field kHourField{0, 23, nullptr, 0};
constexpr Field kDomField{1, 31, nullptr, 0};
constexpr Field kMonthField{1, 12, kMonthNames.data(), kMonthNames.size()};
constexpr Field kDowField{0, 6, kWeekdayNames.data(), kWeekdayNames.size()};

// Descriptors are shorthands for field expressions, so they share one evaluation path.
struct Descriptor {
  std::string_view name;
  std::string_view fields;
};
constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
};
constexpr std::string_view kEveryPrefix = "@every ";

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Fields are separated by runs of blanks; blanks before the first and after the last count for
// nothing.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t begin = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > begin) fields.push_back(text.substr(begin, i - begin));
  }
  return fields;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A signed decimal integer, all of `text`.
Error parseNumber(std::string_view text, int64_t* value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view reason) {
    return Error(
        absl::StrFormat("Failed to parse int from %s: parsing %s: %s", text, Quote(text), reason));
  };
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return fail("invalid syntax");
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (end != digits.data() + digits.size()) return fail("invalid syntax");
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return fail("value out of range");
  }
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {};
}

Error parseValue(std::string_view text, const Field& field, int64_t* value) {
  for (size_t i = 0; i < field.nameCount; ++i) {
    if (equalsIgnoreCase(text, field.names[i])) {
      *value = field.min + static_cast<int64_t>(i);
      return {};
    }
  }
  return parseNumber(text, value);
}

// One list item: `*` or `?`, a value or a range `a-b`, each with an optional `/step`.
Error parseItem(std::string_view item, const Field& field, uint64_t* bits, bool* star) {
  std::vector<std::string_view> rangeAndStep = split(item, '/');
  if (rangeAndStep.size() > 2) return Error(absl::StrFormat("Too many slashes: %s", item));
  std::vector<std::string_view> lowAndHigh = split(rangeAndStep[0], '-');
  if (lowAndHigh.size() > 2) return Error(absl::StrFormat("Too many hyphens: %s", item));

  bool whole = lowAndHigh.size() == 1 && (lowAndHigh[0] == "*" || lowAndHigh[0] == "?");
  int64_t start = field.min;
  int64_t end = field.max;
  if (!whole) {
    if (Error err = parseValue(lowAndHigh[0], field, &start); !err.ok()) return err;
    end = start;
    if (lowAndHigh.size() == 2) {
      if (Error err = parseValue(lowAndHigh[1], field, &end); !err.ok()) return err;
    }
  }
  int64_t step = 1;
  if (rangeAndStep.size() == 2) {
    if (Error err = parseNumber(rangeAndStep[1], &step); !err.ok()) return err;
    if (step < 0) {
      return Error(absl::StrFormat("Negative number (%d) not allowed: %s", step, rangeAndStep[1]));
    }
    // "5/15" means every 15th from 5 on, not just 5.
    if (!whole && lowAndHigh.size() == 1) end = field.max;
  }

  if (start < field.min) {
    return Error(
        absl::StrFormat("Beginning of range (%d) below minimum (%d): %s", start, field.min, item));
  }
  if (end > field.max) {
    return Error(absl::StrFormat("End of range (%d) above maximum (%d): %s", end, field.max, item));
  }
  if (start > end) {
    return Error(
        absl::StrFormat("Beginning of range (%d) beyond end of range (%d): %s", start, end, item));
  }
  if (step == 0) {
    return Error(absl::StrFormat("Step of range should be a positive number: %s", item));
  }
  // Stops before v + step could pass end, so a step as large as an int64 cannot overflow.
  for (int64_t v = start;; v += step) {
    *bits |= uint64_t{1} << v;
    if (step > end - v) break;
  }
  *star = *star || whole;
  return {};
}

Error parseField(std::string_view text, const Field& field, uint64_t* bits, bool* star) {
  for (std::string_view item : split(text, ',')) {
    if (Error err = parseItem(item, field, bits, star); !err.ok()) return err;
  }
  return {};
}

// The interval of "@every <duration>".
Error parseEvery(std::string_view expr, absl::Duration* interval) {
  absl::Duration written;
  if (Error err = ReadDuration(expr.substr(kEveryPrefix.size()), &written); !err.ok()) {
    return Error(absl::StrFormat("Failed to parse duration %s: %s", expr, err.message()));
  }
  // Activations fall on whole seconds, so a finer interval could not be kept anyway.
  *interval = std::max(absl::Trunc(written, absl::Seconds(1)), absl::Seconds(1));
  return {};
}

}  // namespace

Error Parse(std::string_view expr, absl::TimeZone zone, Schedule* schedule) {
  if (expr.empty()) return Error(std::string("Empty spec string"));
  if (expr[0] == '@') {
    if (expr.substr(0, kEveryPrefix.size()) == kEveryPrefix) {
      Schedule parsed;
      if (Error err = parseEvery(expr, &parsed.every_); !err.ok()) return err;
      parsed.zone_ = zone;
      *schedule = parsed;
      return {};
    }
    for (const Descriptor& d : kDescriptors) {
      if (expr == d.name) return Parse(d.fields, zone, schedule);
    }
    return Error(absl::StrFormat("Unrecognized descriptor: %s", expr));
  }

  std::vector<std::string_view> fields = splitFields(expr);
  if (fields.size() < 5 || fields.size() > 6) {
    return Error(
        absl::StrFormat("Expected %d to %d fields, found %d: %s", 5, 6, fields.size(), expr));
  }
  if (fields.size() == 5) fields.push_back("*");

  Schedule parsed;
  parsed.zone_ = zone;
  bool ignored = false;  // only the day fields care how they were written
  const struct {
    const Field& field;
    uint64_t* bits;
    bool* star;
  } columns[] = {
      {kSecondField, &parsed.seconds_, &ignored},
      {kMinuteField, &parsed.minutes_, &ignored},
      {kHourField, &parsed.hours_, &ignored},
      {kDomField, &parsed.daysOfMonth_, &parsed.domStar_},
      {kMonthField, &parsed.months_, &ignored},
      {kDowField, &parsed.daysOfWeek_, &parsed.dowStar_},
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    if (Error err = parseField(fields[i], columns[i].field, columns[i].bits, columns[i].star);
        !err.ok()) {
      return err;
    }
  }
  *schedule = parsed;
  return {};
}

bool Schedule::dayMatches(absl::CivilDay day) const {
  // absl counts weekdays from Monday; the expressions count from Sunday.
  int weekday = (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;
  bool dom = (daysOfMonth_ >> day.day()) & 1;
  bool dow = (daysOfWeek_ >> weekday) & 1;
  // "1,15 * * mon" would otherwise never fire: two restricted day fields widen each other, and
  // a field written with * only narrows the other.
  if (domStar_ || dowStar_) return dom && dow;
  return dom || dow;
}

bool Schedule::nextWallTime(absl::CivilSecond from, absl::civil_year_t lastYear,
                            absl::CivilSecond* match) const {
  absl::CivilSecond t = from;
  // Each miss jumps to the start of the next month, day, hour or minute, so even an expression
  // that never matches costs a few hundred steps over five years, not one per second.
  while (t.year() <= lastYear) {
    if (!((months_ >> t.month()) & 1)) {
      t = absl::CivilSecond(absl::CivilMonth(t) + 1);
    } else if (!dayMatches(absl::CivilDay(t))) {
      t = absl::CivilSecond(absl::CivilDay(t) + 1);
    } else if (!((hours_ >> t.hour()) & 1)) {
      t = absl::CivilSecond(absl::CivilHour(t) + 1);
    } else if (!((minutes_ >> t.minute()) & 1)) {
      t = absl::CivilSecond(absl::CivilMinute(t) + 1);
    } else if (!((seconds_ >> t.second()) & 1)) {
      t += 1;
    } else {
      *match = t;
      return true;
    }
  }
  return false;
}

absl::Time Schedule::Next(absl::Time after) const {
  if (after == absl::InfiniteFuture()) return after;
  if (every_ > absl::ZeroDuration()) {
    return absl::UnixEpoch() + absl::Floor(after - absl::UnixEpoch(), absl::Seconds(1)) + every_;
  }
  absl::CivilSecond from = absl::ToCivilSecond(after, zone_) + 1;
  const absl::civil_year_t lastYear = from.year() + 5;
  absl::CivilSecond wall;
  while (nextWallTime(from, lastYear, &wall)) {
    absl::TimeZone::TimeInfo info = zone_.At(wall);
    switch (info.kind) {
      case absl::TimeZone::TimeInfo::UNIQUE:
        if (info.pre > after) return info.pre;
        from = wall + 1;
        break;
      case absl::TimeZone::TimeInfo::SKIPPED:
        // The clock jumps over this wall time today; carry on after the jump.
        from = std::max(wall + 1, absl::ToCivilSecond(info.trans, zone_));
        break;
      case absl::TimeZone::TimeInfo::REPEATED: {
        absl::Time first = std::min(info.pre, info.post);
        if (first > after) return first;
        // `after` lies in the second pass of a repeated hour: its wall times already fired
        // in the first pass, so go on where the repetition ends.
        from = std::max(wall + 1, absl::ToCivilSecond(info.trans - absl::Seconds(1), zone_) + 1);
        break;
      }
    }
  }
  return absl::InfiniteFuture();
}

}  // namespace orderloader::cron
