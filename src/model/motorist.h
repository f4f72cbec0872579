/*
 * Ties the key and the code of the motorist table to struct members; the database check selects
 * both columns and asks for no INSERT right here.
 */
#pragma once
// A registered motorist (courier); read only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/record.h"

namespace orderloader::model {

struct Motorist {
  uint64_t Id_motorist = 0;
  std::string Motorist_code;

  static std::string_view TableName() { return "motorist"; }
  static constexpr std::array<Field<Motorist>, 2> kFields{{
      {"Id_motorist", &Motorist::Id_motorist, true},
      {"Motorist_code", &Motorist::Motorist_code},
  }};
};

}  // namespace orderloader::model
