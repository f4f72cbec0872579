#pragma once
// Strict CSV reading for order files: comma-separated, LF or CR LF line ends, quoted fields,
// every record as wide as the first, read one record at a time. Fields refer into the data, so a
// whole file reads with a few allocations; only quoted fields that need rewriting are copied.
// Not thread-safe per object.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orderloader::csv {

// Returned when no record is left: the data is empty or holds only blank lines.
inline constexpr Sentinel kEOF{"EOF"};

// Where a piece of a larger text begins, when the text is cut at record boundaries so that its
// pieces can be read apart (each by a Reader of its own, on threads of their own): the line the
// piece starts on, and the field count of the text's first record (0: the piece is the first,
// and its first record fixes it). Read this way, the pieces give the records and faults, with
// their texts and line numbers, that the whole text gives, up to the first fault.
struct Resume {
  int64_t line = 1;
  size_t width = 0;
};

// How long a start of data is that ends in a line feed outside every quoted field, data itself
// starting at a record boundary; the longest such start, or 0 when there is none. Cut there, the
// data falls into two pieces that each start at a record boundary.
//
// A line feed lies outside quotes exactly where the quotes before it, from a record boundary on,
// are even in number: every record the reader takes holds an even number of quotes (a quoted
// field its two and doubled ones), while a quoted field still open holds an odd number so far.
// Data with a fault before the cut may be cut inside a record, but then the piece before the
// cut, read from a true boundary, meets that same fault first.
size_t CutAtRecord(std::string_view data);

// How often c occurs in data, at memchr's pace: counted a byte at a time, the line feeds and
// quotes of a large file cost a tenth of a second.
size_t CountByte(std::string_view data, char c);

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
  // Reads one piece of a larger text, cut at record boundaries (see Resume and CutAtRecord).
  Reader(std::string_view piece, Resume from);
  // Reads the data piece by piece from source, which fills up to size bytes of buf and sets
  // *got (0 only at the end of the data). Only the records not read yet are held, in a buffer
  // of bufferBytes that grows only for a record longer than it. Records, faults and their
  // texts are the same as for the whole data in memory; the fields of a record stay valid
  // until the next ReadRecord. An error of the source is returned as it is.
  using Source = std::function<Error(char* buf, size_t size, size_t* got)>;
  explicit Reader(Source source, size_t bufferBytes = 1 << 20);
  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;
  Reader(const Reader&) = delete;  // handed-out fields may point into its arena

  // Replaces *fields with the next record (the first call gives the header). The fields stay
  // valid while this Reader and the data live (read from a Source: until the next call).
  // Returns kEOF when no record is left.
  Error ReadRecord(std::vector<std::string_view>* fields);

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
    void Clear() {
      blocks_.clear();
      next_ = nullptr;
      left_ = 0;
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
  // One record from the bytes in the buffer, its width not checked yet.
  Error parseOnce(std::vector<std::string_view>* fields);
  // Whether the record just parsed (or the fault or end found) may change with the bytes that
  // follow the buffer: it touched the buffer's end while more data may come.
  bool wantsMore(const Error& err) const;
  // Keeps the bytes from the current line on, at the start of the buffer, and reads more after
  // them; sets final_ at the end of the data.
  Error refill();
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
  // Reading from a source: the buffer holds the bytes from begin_ to end_.
  Source source_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  bool final_ = true;   // no bytes come after end_
  bool short_ = false;  // the last parse ran into end_ inside a field or its closing quote
};

}  // namespace orderloader::csv
