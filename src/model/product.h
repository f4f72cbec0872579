#pragma once
// A registered product; read only. Its id is an ordinary column: the product table has no key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/record.h"

namespace orderloader::model {

struct Product {
  int64_t Id_Product = 0;
  std::string Product_Code;

  static std::string_view TableName() { return "product"; }
  static constexpr std::array<Field<Product>, 2> kFields{{
      {"Id_Product", &Product::Id_Product},
      {"Product_Code", &Product::Product_Code},
  }};
};

}  // namespace orderloader::model
