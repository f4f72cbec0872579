/*
 * Binds the auto-increment key and the customer code of the store table to struct members, which
 * the database check selects without needing INSERT.
 */
#pragma once
// A registered store (customer); read only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/record.h"

namespace orderloader::model {

struct Store {
  uint64_t Id_store = 0;
  std::string Customer_code;

  static std::string_view TableName() { return "store"; }
  static constexpr std::array<Field<Store>, 2> kFields{{
      {"Id_store", &Store::Id_store, true},
      {"Customer_code", &Store::Customer_code},
  }};
};

}  // namespace orderloader::model
