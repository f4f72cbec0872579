#pragma once
// How a record describes itself to the database layer: its fields in order, each with its name,
// value type (through the member it points at), whether it is the auto-increment key and whether
// its values are unique in the table.
// The column of a field follows from its name by the layer's column rule.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "absl/time/time.h"

namespace orderloader::model {

template <class R>
struct Field {
  using Member = std::variant<uint64_t R::*, int64_t R::*, std::string R::*, absl::Time R::*>;
  std::string_view name;
  Member member;
  bool autoIncrementKey = false;
  // The table holds each value of this field once (a unique index): the rows of a bulk load,
  // which reports no keys, find their generated keys by it.
  bool unique = false;
};

}  // namespace orderloader::model
