/*
 * Turns a batch into bulk-load text. LoadDataSql lists the columns in the shape's order and
 * AppendLoadDataRow writes the fields in that same order, so the two must change together, as must
 * the statement's delimiters and the escapes. LoadDataReader::Read drives the encoding, pulling
 * rows from the source into a buffer and copying slices of it out.
 */
#include "database/load_data.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "base/strings.h"
#include "database/results.h"
#include "database/statement.h"

namespace orderloader::database {
namespace {

// Fills buf from the right, which pads with zeros: 42 at width 6 gives 000042. Digits beyond width
// are dropped, and width must not exceed buf's 8 bytes.
void appendDigits(std::string* out, unsigned long v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out->append(buf, static_cast<size_t>(width));
}

void appendTime(std::string* out, absl::Time t, absl::TimeZone zone) {
  DateTimeParts p;
  if (!BoundTimeParts(t, zone, &p)) {
    // No year of four digits: the server refuses the text, and the insert path says why.
    AppendBoundTimeText(out, t, zone);
    return;
  }
  appendDigits(out, p.year, 4);
  out->push_back('-');
  appendDigits(out, p.month, 2);
  out->push_back('-');
  appendDigits(out, p.day, 2);
  out->push_back(' ');
  appendDigits(out, p.hour, 2);
  out->push_back(':');
  appendDigits(out, p.minute, 2);
  out->push_back(':');
  appendDigits(out, p.second, 2);
  out->push_back('.');
  appendDigits(out, p.micros, 6);
}

// For a, tab, b the loop appends a, then a backslash and t, and sets from to 2; the append after
// the loop adds b.
void appendEscaped(std::string* out, std::string_view text) {
  // Whole runs between the bytes to escape at a time: wide texts are mostly plain.
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char esc;
    switch (text[i]) {
      case '\\':
        esc = '\\';
        break;
      case '\t':
        esc = 't';
        break;
      case '\n':
        esc = 'n';
        break;
      case '\r':
        esc = 'r';
        break;
      case '\0':
        esc = '0';
        break;
      default:
        continue;
    }
    out->append(text.substr(from, i - from));
    out->push_back('\\');
    out->push_back(esc);
    from = i + 1;
  }
  out->append(text.substr(from));
}

}  // namespace

std::string LoadDataSql(const InsertShape& shape, std::string_view charset) {
  std::string out = StrCat("LOAD DATA LOCAL INFILE '", kLoadDataFileName, "' INTO TABLE ");
  AppendQuotedName(&out, shape.table->table);
  out.append(" CHARACTER SET ");
  out.append(charset);
  // The server parses these literals once more: it receives backslash-t and a doubled backslash,
  // and reads a tab and a single backslash.
  out.append(" FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (");
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendQuotedName(&out, shape.table->columns[shape.columns[i]].column);
  }
  out.push_back(')');
  return out;
}

void AppendLoadDataField(std::string* out, const Value& v, absl::TimeZone zone) {
  if (const std::string* s = std::get_if<std::string>(&v)) {
    appendEscaped(out, *s);
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    StrAppend(out, *i);
  } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
    StrAppend(out, *u);
  } else if (const absl::Time* t = std::get_if<absl::Time>(&v)) {
    appendTime(out, *t, zone);
  } else {
    // Written without escaping: a text that holds backslash-N goes out with its backslash doubled,
    // so the two stay distinct.
    out->append("\\N");
  }
}

void AppendLoadDataRow(std::string* out, const InsertShape& shape, const Row& row,
                       absl::TimeZone zone) {
  static const Value kNull;
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    if (i > 0) out->push_back('\t');
    const size_t c = static_cast<size_t>(shape.columns[i]);
    // A row too short for a column gives NULL there, so each line has as many fields as the
    // statement names.
    AppendLoadDataField(out, c < row.size() ? row[c] : kNull, zone);
  }
  out->push_back('\n');
}

// With len 4096 and rows of 100 bytes, 41 rows are encoded, 4096 of their 4100 bytes are copied,
// and the last 4 open the next call.
size_t LoadDataReader::Read(char* buf, size_t len) {
  size_t filled = 0;
  while (filled < len) {
    if (at_ == pending_.size()) {
      if (next_ == src_.size()) break;
      pending_.clear();
      at_ = 0;
      // Rows until about a piece's worth, so a narrow row costs no call of its own.
      while (next_ < src_.size() && pending_.size() < len) {
        src_.Get(next_++, &row_);
        AppendLoadDataRow(&pending_, shape_, row_, zone_);
      }
    }
    const size_t n = std::min(len - filled, pending_.size() - at_);
    std::memcpy(buf + filled, pending_.data() + at_, n);
    filled += n;
    at_ += n;
  }
  // A wide row's text is not kept once it has been handed out.
  if (at_ == pending_.size() && pending_.capacity() > (4u << 20)) std::string().swap(pending_);
  return filled;
}

}  // namespace orderloader::database
