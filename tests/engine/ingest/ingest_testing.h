#pragma once
// Shared pieces of the ingestion tests: real scratch directories, order files built from rows,
// and records shown as text so a failed comparison names the field that differs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "support/civil_time.h"
#include "support/temp_dir.h"

namespace orderloader::ingest::testutil {

using TempDir = testsupport::TempDir;

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.good()) << "writing " << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a directory, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline constexpr std::string_view kHeader =
    "Order_Id,TA_Code,Kecamatan,Store_Code,Store_Name,Inserted_Date,Delivery_Date,Total_Price,"
    "SKU_Id,Qty,Unit_Price";

// One row of an order file, each field as written in the file.
struct OrderRow {
  std::string order = "1001";
  std::string ta = "TA01";
  std::string kecamatan = "Menteng";
  std::string store = "ST01";
  std::string storeName = "Toko Satu";
  std::string inserted = "14-08-2023 09:15:30";
  std::string delivery = "15-08-2023";
  std::string total = "5000";
  std::string sku = "SKU-A";
  std::string qty = "2";
  std::string unit = "2500";
};

inline std::string CsvLine(const OrderRow& r) {
  return StrCat(r.order, ",", r.ta, ",", r.kecamatan, ",", r.store, ",", r.storeName, ",",
                r.inserted, ",", r.delivery, ",", r.total, ",", r.sku, ",", r.qty, ",", r.unit);
}

// The header and one line per row, each ended by a line feed.
inline std::string Csv(const std::vector<OrderRow>& rows) {
  std::string out = StrCat(kHeader, "\n");
  for (const OrderRow& r : rows) StrAppend(&out, CsvLine(r), "\n");
  return out;
}

inline std::string TimeText(absl::Time t) {
  if (IsZeroTime(t)) return "zero";
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S UTC", t, absl::UTCTimeZone());
}

// "Field=value ..." for every field of a record, in field order.
template <class R>
std::string Text(const R& r) {
  std::string out;
  for (const auto& f : R::kFields) {
    if (!out.empty()) out.push_back(' ');
    StrAppend(&out, f.name, "=");
    std::visit(
        [&](auto m) {
          using M = std::remove_cvref_t<decltype(r.*m)>;
          if constexpr (std::is_same_v<M, std::string>) {
            StrAppend(&out, "\"", r.*m, "\"");
          } else if constexpr (std::is_same_v<M, absl::Time>) {
            StrAppend(&out, TimeText(r.*m));
          } else {
            StrAppend(&out, r.*m);
          }
        },
        f.member);
  }
  return out;
}

// The texts of a list of records: a vector of them, or the run's list of lines.
template <class List>
std::vector<std::string> Texts(const List& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(Text(r));
  return out;
}

// A civil time in the host's zone, as file stamps and the refresh hour read the clock.
inline absl::Time Local(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), LocalZone());
}
using testsupport::Utc;

}  // namespace orderloader::ingest::testutil
