/*
 * Checks how record types map to table and column names, without opening a database. Single names
 * go straight through ColumnName, while whole record types go through a template helper that
 * compares Describe's result with the type's own kFields and with plain lower-casing.
 */
#include "database/records.h"

#include <cctype>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "model/extractor_data_vexo.h"
#include "model/extractor_vexo.h"
#include "model/extractor_vexoCache.h"
#include "model/motorist.h"
#include "model/product.h"
#include "model/store.h"

namespace orderloader::database {
namespace {

TEST(ColumnNameTest, SplitsWordsAndLowers) {
  struct Case {
    std::string_view field, want;
  };
  // A digit stays with the word before it, and the run ending UserID stays whole because no small
  // letter follows.
  constexpr Case kCases[] = {
      {"Id_Product", "id_product"},
      {"Order_vexo_id", "order_vexo_id"},
      {"Product_Code", "product_code"},
      {"Nomor_nota", "nomor_nota"},
      {"Id", "id"},
      {"ProductCode", "product_code"},  // a capital after a small letter begins a word
      {"HTTPServer", "http_server"},    // the last capital of a run begins the next word
      {"UserID", "user_id"},
      {"Address2Line", "address2_line"},
      {"Double__Under_", "double_under"},  // single underscores only
      {"already_lower", "already_lower"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(ColumnName(c.field), c.want);
  }
}

template <class R>
void expectColumnsAreLowerFields(std::string_view table, int key) {
  SCOPED_TRACE(table);
  const TableDesc& d = Describe<R>();
  EXPECT_EQ(d.table, table);
  EXPECT_EQ(d.key, key);
  // A wrong count ends only this helper call, so the remaining types are still checked; without it
  // an empty column list would pass the loop.
  ASSERT_EQ(d.columns.size(), R::kFields.size());
  for (const ColumnDesc& c : d.columns) {
    std::string lower;
    // Adds no underscores: ProductCode would become productcode here, but product_code in
    // ColumnName.
    for (char ch : c.field) lower.push_back(static_cast<char>(std::tolower(ch)));
    EXPECT_EQ(c.column, lower);
  }
}

TEST(DescribeTest, EveryColumnIsItsFieldInLowerCase) {
  expectColumnsAreLowerFields<model::ExtractorVexo>("extractor_vexo", 0);
  expectColumnsAreLowerFields<model::ExtractorDataVexo>("extractor_data_vexo", 0);
  // Shares its table with ExtractorVexo.
  expectColumnsAreLowerFields<model::ExtractorVexoCache>("extractor_vexo", 0);
  expectColumnsAreLowerFields<model::Motorist>("motorist", 0);
  expectColumnsAreLowerFields<model::Store>("store", 0);
  expectColumnsAreLowerFields<model::Product>("product", -1);  // no key
  // Indexes follow column order, so a field inserted earlier shifts them.
  EXPECT_EQ(Describe<model::Product>().columns[0].type, ValueType::kInt64);
  EXPECT_EQ(Describe<model::ExtractorVexo>().columns[9].type, ValueType::kTime);
}

}  // namespace
}  // namespace orderloader::database
