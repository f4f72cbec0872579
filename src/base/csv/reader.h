#pragma once
// Strict CSV reading for order files: comma-separated, LF or CR LF line ends, quoted fields,
// every record as wide as the first. Fields refer into the data, so a whole file reads with a
// few allocations; only quoted fields that need rewriting are copied. Not thread-safe per object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orderloader::csv {

// Returned when no record is left: the data is empty or holds only blank lines.
inline constexpr Sentinel kEOF{"EOF"};

// The records after the header: rows of equal width. Each field is kept as 8 bytes of offset
// and length (16 when the data passes 2 GiB), into the Reader's data or into the table's own
// text for rewritten quoted fields: a file of short fields then needs less memory than its size,
// and fresh memory is what reading a large file costs most. The data must outlive the table.
class Table {
 public:
  Table() = default;
  Table(Table&&) = default;
  Table& operator=(Table&&) = default;
  Table(const Table&) = delete;  // costly, and never needed

  class Row {
   public:
    size_t size() const { return table_->columns_; }
    std::string_view operator[](size_t column) const { return table_->field(first_ + column); }

   private:
    friend class Table;
    Row(const Table* table, size_t first) : table_(table), first_(first) {}
    const Table* table_;
    size_t first_;
  };

  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  size_t columns() const { return columns_; }
  Row operator[](size_t row) const { return Row(this, row * columns_); }
  void clear();

 private:
  friend class Reader;
  template <class Int>
  struct Span {
    static constexpr Int kInText = Int{1} << (sizeof(Int) * 8 - 1);  // flag in size
    Int offset;
    Int size;
  };

  template <class Int>
  std::string_view resolve(Span<Int> s) const {
    const char* base = (s.size & Span<Int>::kInText) ? text_.data() : data_;
    return {base + s.offset, static_cast<size_t>(s.size & ~Span<Int>::kInText)};
  }
  std::string_view field(size_t i) const {
    return wide_ ? resolve(wideSpans_[i]) : resolve(spans_[i]);
  }

  const char* data_ = nullptr;
  size_t columns_ = 0;
  size_t rows_ = 0;
  bool wide_ = false;
  std::vector<Span<uint32_t>> spans_;
  std::vector<Span<uint64_t>> wideSpans_;
  std::string text_;
};

// Reads records from one piece of data held in memory; the data must outlive the Reader and
// every field it hands out. The first record read fixes the field count for all later ones.
//
// Faults are described as operators have long seen them, L and S being line numbers:
//   "record on line S: wrong number of fields"
//   "parse error on line L, column C: bare \" in non-quoted-field"
//   "parse error on line L, column C: extraneous or missing \" in quoted-field"
//   "record on line S; parse error on line L, column C: ..." when the fault lies on a later
//   line than the record's start S (after a quoted field with a line end in it).
// Lines count line feeds from 1, blank lines included; S is where the record starts. C is the
// 1-based byte position in line L of the offending quote: the stray quote in an unquoted field,
// or the closing quote of a quoted field that is followed by something other than a comma or a
// line end (for "ab"x that is the quote before x, column 4, not the x). A quoted field left open
// at the end of the data has no offending quote; it is reported just past the last byte of the
// last line, a CR LF ending that line counted as one byte. A CR as the very last byte of the
// data is dropped, as a line end.
class Reader {
 public:
  explicit Reader(std::string_view data);
  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;
  Reader(const Reader&) = delete;  // handed-out fields may point into its arena

  // Replaces *fields with the next record (the first call gives the header). The fields stay
  // valid while this Reader and the data live. Returns kEOF when no record is left.
  Error ReadRecord(std::vector<std::string_view>* fields);

  // Reads every remaining record into *rows. Reaching the end is success, also with no rows.
  // On a fault *rows is left empty: a file is taken whole or not at all.
  Error ReadAll(Table* rows);

 private:
  // Bytes for rewritten fields of ReadRecord. Blocks never move, so views into them stay valid
  // until the arena is destroyed, even when it is moved.
  class FieldArena {
   public:
    FieldArena() = default;
    FieldArena(FieldArena&&) = default;
    FieldArena& operator=(FieldArena&&) = default;
    FieldArena(const FieldArena&) = delete;  // views point into the blocks it owns
    char* Allocate(size_t n);
    void Unused(size_t n) {
      next_ -= n;
      left_ += n;
    }

   private:
    static constexpr size_t kBlockSize = 16 << 10;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    size_t left_ = 0;
  };

  // Hands each field to plain(begin, size) when it is a piece of the data, or to rewritten(raw)
  // when it is a quoted field holding "" or CR LF; counts them in *fields.
  template <class Plain, class Rewritten>
  Error parseRecord(Plain&& plain, Rewritten&& rewritten, size_t* fields);
  template <class Int>
  Error readRows(Table* rows);
  Error checkWidth(size_t fields);
  Error faultAt(int64_t recordLine, const char* quote, std::string_view what) const;
  Error unterminated(int64_t recordLine) const;
  static Error fault(int64_t recordLine, int64_t line, int64_t column, std::string_view what);
  void startLine(const char* p) {
    ++line_;
    lineStart_ = p;
  }

  const char* begin_;
  const char* end_;
  const char* p_;
  const char* lineStart_;
  int64_t line_ = 1;
  int64_t recordStart_ = 0;  // the line where the latest record began
  size_t width_ = 0;         // fields per record; 0 until the first record is read
  FieldArena arena_;
  // Larger data is stored with wide offsets (narrow ones keep a bit to mark rewritten fields);
  // tests lower it to exercise the wide path.
  uint64_t narrowLimit_ = INT32_MAX;
  friend class ReaderTestPeer;
};

}  // namespace orderloader::csv
