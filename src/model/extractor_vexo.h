/*
 * Maps an order header to its table: kFields pairs each field's name with a pointer to its member,
 * which is how the database layer learns the columns. Storing a header generates its Id, which its
 * stored order lines carry in Extractor_id.
 */
#pragma once
// The order header, one per order id of an order file; stored in extractor_vexo.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "model/record.h"

namespace orderloader::model {

struct ExtractorVexo {
  uint64_t Id = 0;  // key, auto-increment: zero until stored
  std::string File_name;
  // ExtractorVexoCache reads this same column, so a change of name or type belongs in both.
  int64_t Order_vexo_id = 0;
  std::string Motorist_code;
  std::string Courier_code;
  std::string Kecamatan;
  std::string Customer_code;
  std::string Customer_name;
  std::string Distributor_code;
  absl::Time Order_date = kZeroTime;
  absl::Time Delivery_date = kZeroTime;
  // The database check wants a unique index on this column alone; one spanning a second column
  // would still let two headers share a note number.
  std::string Nomor_nota;
  int64_t Total_order = 0;
  std::string Status_cancel;
  std::string Is_processed;
  absl::Time Created_at = kZeroTime;
  absl::Time Start_executed = kZeroTime;
  absl::Time End_executed = kZeroTime;
  std::string Reason_cancel;
  absl::Time Updated_at = kZeroTime;
  std::string Updated_by;

  static std::string_view TableName() { return "extractor_vexo"; }
  // Raise the size with each new entry: 22 with only 21 entries would still compile, leaving a
  // last Field with an empty name and a null member pointer.
  static constexpr std::array<Field<ExtractorVexo>, 21> kFields{{
      {"Id", &ExtractorVexo::Id, true},
      {"File_name", &ExtractorVexo::File_name},
      {"Order_vexo_id", &ExtractorVexo::Order_vexo_id},
      {"Motorist_code", &ExtractorVexo::Motorist_code},
      {"Courier_code", &ExtractorVexo::Courier_code},
      {"Kecamatan", &ExtractorVexo::Kecamatan},
      {"Customer_code", &ExtractorVexo::Customer_code},
      {"Customer_name", &ExtractorVexo::Customer_name},
      {"Distributor_code", &ExtractorVexo::Distributor_code},
      {"Order_date", &ExtractorVexo::Order_date},
      {"Delivery_date", &ExtractorVexo::Delivery_date},
      {"Nomor_nota", &ExtractorVexo::Nomor_nota, false, true},
      {"Total_order", &ExtractorVexo::Total_order},
      {"Status_cancel", &ExtractorVexo::Status_cancel},
      {"Is_processed", &ExtractorVexo::Is_processed},
      {"Created_at", &ExtractorVexo::Created_at},
      {"Start_executed", &ExtractorVexo::Start_executed},
      {"End_executed", &ExtractorVexo::End_executed},
      {"Reason_cancel", &ExtractorVexo::Reason_cancel},
      {"Updated_at", &ExtractorVexo::Updated_at},
      {"Updated_by", &ExtractorVexo::Updated_by},
  }};
};

}  // namespace orderloader::model
