#include "engine/ingest/names.h"

#include <charconv>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "base/clock.h"
#include "base/strings.h"

namespace orderloader::ingest {

std::string NoteNumber(std::string_view dateKey, int64_t counter) {
  return StrCat("VEXO/", dateKey, "/", counter);
}

int64_t NoteCounter(std::string_view note) {
  size_t first = note.find('/');
  if (first == std::string_view::npos) return 0;
  size_t second = note.find('/', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view digits = note.substr(second + 1);
  digits = digits.substr(0, digits.find('/'));
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars takes a minus of its own; "+-5" is no integer and must not count as -5.
    if (!digits.empty() && digits.front() == '-') return 0;
  }
  int64_t n = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size() || digits.empty()) {
    return 0;
  }
  return n;
}

std::string DateKey(absl::Time deliveryDate) {
  // Zero-padded by hand: FormatTime's %Y writes year 1 as "1", and the zero time (a date that
  // did not parse) must give 00010101.
  const absl::CivilDay day = absl::ToCivilDay(deliveryDate, absl::UTCTimeZone());
  return absl::StrFormat("%04d%02d%02d", day.year(), day.month(), day.day());
}

std::string FileStamp(absl::Time t) { return absl::FormatTime("%Y-%m-%d_%H%M%S", t, LocalZone()); }

std::string RejectionLogName(std::string_view stamp, int n, std::string_view suffix) {
  if (n <= 1) return StrCat("RejectedData_", stamp, suffix);
  return StrCat("RejectedData_", stamp, "_", n, suffix);
}

namespace {

// FNV-1a: stable across builds and hosts, which std::hash is not, so a name shortened today is
// shortened the same way tomorrow.
uint64_t nameHash(std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string ArchiveName(std::string_view stamp, std::string_view name, int clash) {
  const std::string prefix = clash == 0 ? StrCat(stamp, "_") : StrCat(stamp, "_", clash, "_");
  if (prefix.size() + name.size() <= kNameMax) return StrCat(prefix, name);
  // Keep a short extension: the archive is read by people and tools that go by it.
  std::string_view extension;
  if (const size_t dot = name.rfind('.');
      dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) {
    extension = name.substr(dot);
  }
  const std::string tail = StrCat("~", absl::StrFormat("%016x", nameHash(name)), extension);
  size_t keep = kNameMax - prefix.size() - tail.size();
  // Never cut a UTF-8 sequence: back off over continuation bytes to the start of a character.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return StrCat(prefix, name.substr(0, keep), tail);
}

}  // namespace orderloader::ingest
