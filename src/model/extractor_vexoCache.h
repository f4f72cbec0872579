#pragma once
// Key and order id of a stored order header, as the reference-data cache holds it. It has no
// table of its own: it reads two columns of extractor_vexo.

#include <array>
#include <cstdint>
#include <string_view>

#include "model/record.h"

namespace orderloader::model {

struct ExtractorVexoCache {
  uint64_t Id = 0;
  int64_t Order_vexo_id = 0;

  static std::string_view TableName() { return "extractor_vexo"; }
  static constexpr std::array<Field<ExtractorVexoCache>, 2> kFields{{
      {"Id", &ExtractorVexoCache::Id, true},
      {"Order_vexo_id", &ExtractorVexoCache::Order_vexo_id},
  }};
};

}  // namespace orderloader::model
