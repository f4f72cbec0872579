#pragma once
// Hands out a compact list's entries in order as model records (by value), each made when asked
// for.

#include <cstddef>
#include <iterator>

namespace orderloader::ingest {

template <class List, class Record>
class RecordIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Record;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Record;

  RecordIterator() = default;
  RecordIterator(const List* list, size_t i) : list_(list), i_(i) {}
  Record operator*() const { return (*list_)[i_]; }
  RecordIterator& operator++() {
    ++i_;
    return *this;
  }
  RecordIterator operator++(int) {
    RecordIterator before = *this;
    ++i_;
    return before;
  }
  bool operator==(const RecordIterator& o) const { return i_ == o.i_; }

 private:
  const List* list_ = nullptr;
  size_t i_ = 0;
};

}  // namespace orderloader::ingest
