#include "base/csv/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"

namespace orderloader::csv {
namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kBadQuote = "extraneous or missing \" in quoted-field";

// Byte classes for the two scanning loops: a lookup per byte keeps them branch-light.
constexpr std::array<bool, 256> byteClass(std::string_view stops) {
  std::array<bool, 256> table{};
  for (char c : stops) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kEndsPlain = byteClass(",\n\"");
constexpr std::array<bool, 256> kEndsQuoted = byteClass("\n\"");

inline const char* scan(const char* p, const char* end, const std::array<bool, 256>& stops) {
  while (end - p >= 4) {
    if (stops[static_cast<unsigned char>(p[0])]) return p;
    if (stops[static_cast<unsigned char>(p[1])]) return p + 1;
    if (stops[static_cast<unsigned char>(p[2])]) return p + 2;
    if (stops[static_cast<unsigned char>(p[3])]) return p + 3;
    p += 4;
  }
  while (p < end && !stops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Writes the value of a quoted field whose raw text holds doubled quotes or CR LF to out
// (room for raw.size() bytes) and returns its size: each "" stands for one quote, and a CR LF
// inside the field reads as LF, as it does between records.
size_t rewrite(std::string_view raw, char* out) {
  char* w = out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      ++i;  // the parser saw to it that every quote in here is doubled
    } else if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      continue;
    }
    *w++ = c;
  }
  return static_cast<size_t>(w - out);
}

}  // namespace

char* Reader::FieldArena::Allocate(size_t n) {
  if (n > left_) {
    const size_t size = std::max(kBlockSize, n);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }
  char* out = next_;
  next_ += n;
  left_ -= n;
  return out;
}

Reader::Reader(std::string_view data)
    : begin_(data.data()), end_(data.data() + data.size()), p_(begin_), lineStart_(begin_) {
  // A CR that ends the data is taken as its line end, so a last line of "a,b\r" is "a,b".
  if (end_ > begin_ && end_[-1] == '\r') --end_;
}

Reader::Reader(std::string_view piece, Resume from) : Reader(piece) {
  line_ = from.line;
  width_ = from.width;
}

size_t CountByte(std::string_view data, char c) {
  size_t n = 0;
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
    if (p == nullptr) break;
    ++n;
    ++p;
  }
  return n;
}

size_t CutAtRecord(std::string_view data) {
  // The quotes' parity up to each line feed, counted backwards from the data's end: the cut
  // is mostly within the last record, so little of the data is looked at twice.
  bool odd = CountByte(data, '"') % 2 != 0;
  for (size_t i = data.size(); i > 0; --i) {
    const char c = data[i - 1];
    if (c == '"') {
      odd = !odd;
    } else if (c == '\n' && !odd) {
      return i;
    }
  }
  return 0;
}

Reader::Reader(Source source, size_t bufferBytes)
    : begin_(nullptr),
      end_(nullptr),
      p_(nullptr),
      lineStart_(nullptr),
      source_(std::move(source)),
      buf_(std::make_unique_for_overwrite<char[]>(std::max<size_t>(bufferBytes, 4))),
      cap_(std::max<size_t>(bufferBytes, 4)),
      final_(false) {
  begin_ = end_ = p_ = lineStart_ = buf_.get();
}

Error Reader::refill() {
  // lineStart_ is where the record being read began (every record starts a line), and it is
  // kept: a fault's column counts from there, and a record is parsed again from it whole.
  const size_t keep = static_cast<size_t>(end_ - lineStart_);
  const size_t at = static_cast<size_t>(p_ - lineStart_);
  if (keep == cap_) {
    // One record fills the buffer: twice the room, so a long record costs few passes.
    auto bigger = std::make_unique_for_overwrite<char[]>(2 * cap_);
    std::memcpy(bigger.get(), lineStart_, keep);
    buf_ = std::move(bigger);
    cap_ *= 2;
  } else if (keep > 0 && lineStart_ != buf_.get()) {
    std::memmove(buf_.get(), lineStart_, keep);
  }
  size_t got = 0;
  if (Error err = source_(buf_.get() + keep, cap_ - keep, &got); !err.ok()) return err;
  begin_ = buf_.get();
  lineStart_ = begin_;
  p_ = begin_ + at;
  end_ = begin_ + keep + got;
  if (got == 0) {
    final_ = true;
    // As for data in memory: a CR that ends the data is its last line end.
    if (end_ > begin_ && end_[-1] == '\r') --end_;
  }
  return {};
}

template <class Plain, class Rewritten>
Error Reader::parseRecord(Plain&& plain, Rewritten&& rewritten, size_t* fields) {
  // Blank lines are skipped here, between records; inside a quoted field they are content.
  for (;;) {
    if (p_ < end_ && *p_ == '\n') {
      startLine(++p_);
    } else if (end_ - p_ >= 2 && p_[0] == '\r' && p_[1] == '\n') {
      p_ += 2;
      startLine(p_);
    } else {
      break;
    }
  }
  if (p_ == end_) return kEOF;
  const int64_t recordLine = line_;
  recordStart_ = recordLine;
  size_t& count = *fields;

  for (;;) {
    if (p_ < end_ && *p_ == '"') {
      const char* open = p_;
      const char* q = open + 1;
      bool needsRewrite = false;
      for (;;) {
        q = scan(q, end_, kEndsQuoted);
        if (q == end_) {
          short_ = true;
          return unterminated(recordLine);
        }
        if (*q == '\n') {
          if (q[-1] == '\r') needsRewrite = true;
          startLine(++q);
          continue;
        }
        if (end_ - q >= 2 && q[1] == '"') {
          needsRewrite = true;
          q += 2;
          continue;
        }
        break;  // q is the closing quote
      }
      const size_t size = static_cast<size_t>(q - open - 1);
      if (needsRewrite) {
        rewritten(std::string_view(open + 1, size));
      } else {
        plain(open + 1, size);
      }
      ++count;
      const char* after = q + 1;
      if (after == end_) {
        p_ = end_;
        return {};
      }
      if (*after == ',') {
        p_ = after + 1;
        continue;
      }
      if (*after == '\n') {
        p_ = after + 1;
        startLine(p_);
        return {};
      }
      if (end_ - after >= 2 && after[0] == '\r' && after[1] == '\n') {
        p_ = after + 2;
        startLine(p_);
        return {};
      }
      if (end_ - after < 2) short_ = true;  // a CR that may be followed by its LF
      return faultAt(recordLine, q, kBadQuote);
    }

    const char* start = p_;
    const char* q = scan(start, end_, kEndsPlain);
    if (q == end_) {
      plain(start, static_cast<size_t>(q - start));
      ++count;
      p_ = end_;
      return {};
    }
    if (*q == ',') {
      plain(start, static_cast<size_t>(q - start));
      ++count;
      p_ = q + 1;
      continue;
    }
    if (*q == '\n') {
      const char* last = (q > start && q[-1] == '\r') ? q - 1 : q;  // CR LF is one line end
      plain(start, static_cast<size_t>(last - start));
      ++count;
      p_ = q + 1;
      startLine(p_);
      return {};
    }
    return faultAt(recordLine, q, kBareQuote);
  }
}

Error Reader::ReadRecord(std::vector<std::string_view>* fields) {
  if (!source_) {
    if (Error err = parseOnce(fields); !err.ok()) return err;
    return checkWidth(fields->size());
  }
  arena_.Clear();  // the fields of the record before are gone with it
  for (;;) {
    const char* from = p_;
    const int64_t line = line_;
    const char* lineStart = lineStart_;
    const int64_t recordStart = recordStart_;
    Error err = parseOnce(fields);
    if (final_ || !wantsMore(err)) {
      if (!err.ok()) return err;
      return checkWidth(fields->size());
    }
    // Blank lines skipped up to the buffer's end stay skipped; a record is parsed again from
    // its start once more of it is in the buffer.
    if (!err.Is(kEOF)) {
      p_ = from;
      line_ = line;
      lineStart_ = lineStart;
      recordStart_ = recordStart;
    }
    arena_.Clear();
    if (Error readErr = refill(); !readErr.ok()) return readErr;
  }
}

bool Reader::wantsMore(const Error& err) const {
  if (err.Is(kEOF) || short_) return true;
  // A record is complete when its line feed was read; one that ran to the buffer's end may go on.
  return err.ok() && (p_ == begin_ || p_[-1] != '\n');
}

Error Reader::parseOnce(std::vector<std::string_view>* fields) {
  short_ = false;
  fields->clear();
  auto plain = [&](const char* begin, size_t size) { fields->emplace_back(begin, size); };
  auto rewritten = [&](std::string_view raw) {
    char* out = arena_.Allocate(raw.size());
    const size_t size = rewrite(raw, out);
    arena_.Unused(raw.size() - size);
    fields->emplace_back(out, size);
  };
  size_t count = 0;
  return parseRecord(plain, rewritten, &count);
}

Error Reader::checkWidth(size_t fields) {
  if (width_ == 0) {
    width_ = fields;
    return {};
  }
  if (fields == width_) return {};
  return Error(absl::StrFormat("record on line %d: wrong number of fields", recordStart_));
}

Error Reader::faultAt(int64_t recordLine, const char* quote, std::string_view what) const {
  return fault(recordLine, line_, quote - lineStart_ + 1, what);
}

Error Reader::fault(int64_t recordLine, int64_t line, int64_t column, std::string_view what) {
  if (line != recordLine) {
    return Error(absl::StrFormat("record on line %d; parse error on line %d, column %d: %s",
                                 recordLine, line, column, what));
  }
  return Error(absl::StrFormat("parse error on line %d, column %d: %s", line, column, what));
}

Error Reader::unterminated(int64_t recordLine) const {
  // Reported just past the last line. When the data ends with a line feed that line is the one
  // before the (empty) current one, and its CR LF counts as a single byte.
  if (lineStart_ < end_) return fault(recordLine, line_, end_ - lineStart_ + 1, kBadQuote);
  const char* last = end_ - 1;  // the final line feed
  const char* start = last;
  while (start > begin_ && start[-1] != '\n') --start;
  int64_t length = end_ - start;
  if (last > start && last[-1] == '\r') --length;
  return fault(recordLine, line_ - 1, length + 1, kBadQuote);
}

}  // namespace orderloader::csv
