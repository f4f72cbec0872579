#pragma once
// The order line, one per data row of an order file; stored in extractor_data_vexo, linked to
// its header by the header's id.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "model/record.h"

namespace orderloader::model {

struct ExtractorDataVexo {
  uint64_t Id = 0;  // key, auto-increment: zero until stored
  // In the run's lists the order id as read; in the stored row the header's id.
  int64_t Extractor_id = 0;
  std::string Product_code;
  int64_t Qty = 0;
  int64_t Price = 0;
  int64_t Price_total = 0;
  std::string Is_processed;
  absl::Time Created_at = kZeroTime;
  absl::Time Processed_at = kZeroTime;

  static std::string_view TableName() { return "extractor_data_vexo"; }
  static constexpr std::array<Field<ExtractorDataVexo>, 9> kFields{{
      {"Id", &ExtractorDataVexo::Id, true},
      {"Extractor_id", &ExtractorDataVexo::Extractor_id},
      {"Product_code", &ExtractorDataVexo::Product_code},
      {"Qty", &ExtractorDataVexo::Qty},
      {"Price", &ExtractorDataVexo::Price},
      {"Price_total", &ExtractorDataVexo::Price_total},
      {"Is_processed", &ExtractorDataVexo::Is_processed},
      {"Created_at", &ExtractorDataVexo::Created_at},
      {"Processed_at", &ExtractorDataVexo::Processed_at},
  }};
};

}  // namespace orderloader::model
