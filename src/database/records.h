#pragma once
// Typed operations over the Db seam: a record type's description (from its field list and
// table name) and the conversions between records and rows.

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "model/record.h"

namespace orderloader::database {

// The column rule: words split at underscores and at upper-case letters that begin a new word,
// joined with single underscores, lower-cased. Id_Product gives id_product.
std::string ColumnName(std::string_view field);

template <class R>
const TableDesc& Describe() {
  static const TableDesc desc = [] {
    TableDesc d;
    d.table = std::string(R::TableName());
    for (const auto& f : R::kFields) {
      ValueType t = std::visit(
          [](auto m) {
            using M = std::remove_cvref_t<decltype(std::declval<R>().*m)>;
            if constexpr (std::is_same_v<M, uint64_t>)
              return ValueType::kUint64;
            else if constexpr (std::is_same_v<M, int64_t>)
              return ValueType::kInt64;
            else if constexpr (std::is_same_v<M, std::string>)
              return ValueType::kText;
            else
              return ValueType::kTime;
          },
          f.member);
      if (f.autoIncrementKey) d.key = static_cast<int>(d.columns.size());
      if (f.unique) d.unique = static_cast<int>(d.columns.size());
      d.columns.push_back(ColumnDesc{ColumnName(f.name), std::string(f.name), t});
    }
    return d;
  }();
  return desc;
}

template <class R>
void ToRow(const R& r, Row* row) {
  row->resize(R::kFields.size());
  for (size_t i = 0; i < R::kFields.size(); ++i) {
    std::visit([&](auto m) { (*row)[i] = r.*m; }, R::kFields[i].member);
  }
}

// Fills the fields that the row holds a value for; Null leaves a field as it is.
template <class R>
void FromRow(const Row& row, R* r) {
  for (size_t i = 0; i < R::kFields.size() && i < row.size(); ++i) {
    std::visit(
        [&](auto m) {
          using M = std::remove_cvref_t<decltype(r->*m)>;
          if (const M* v = std::get_if<M>(&row[i])) r->*m = *v;
        },
        R::kFields[i].member);
  }
}

template <class R>
class RecordRows final : public RowSource {
 public:
  explicit RecordRows(std::vector<R>* list) : list_(list) {}
  size_t size() const override { return list_->size(); }
  void Get(size_t i, Row* row) const override { ToRow((*list_)[i], row); }
  void SetKey(size_t i, uint64_t key) override {
    for (const auto& f : R::kFields) {
      if (!f.autoIncrementKey) continue;
      std::visit(
          [&](auto m) {
            using M = std::remove_cvref_t<decltype((*list_)[i].*m)>;
            if constexpr (std::is_same_v<M, uint64_t>) (*list_)[i].*m = key;
          },
          f.member);
    }
  }

 private:
  std::vector<R>* list_;
};

template <class R>
Error Find(Db& db, std::vector<R>* out, const Query& q,
           std::source_location loc = std::source_location::current()) {
  std::vector<Row> rows;
  int64_t count = 0;
  Error err = db.Find(Describe<R>(), q, &rows, &count, loc);
  if (!err.ok()) return err;  // a failed read leaves the caller's list as it was
  out->clear();
  out->reserve(rows.size());
  for (const Row& row : rows) {
    R r;
    FromRow(row, &r);
    out->push_back(std::move(r));
  }
  return {};
}

template <class R>
Error First(Db& db, R* out, const Query& q,
            std::source_location loc = std::source_location::current()) {
  Row row;
  Error err = db.First(Describe<R>(), q, &row, loc);
  if (err.ok()) FromRow(row, out);
  return err;
}

template <class R>
Error Insert(Db& db, std::vector<R>* list, int64_t* affected,
             std::source_location loc = std::source_location::current()) {
  RecordRows<R> rows(list);
  return db.Insert(Describe<R>(), &rows, affected, loc);
}

template <class R>
Error Insert(Tx& tx, std::vector<R>* list, int64_t* affected,
             std::source_location loc = std::source_location::current()) {
  RecordRows<R> rows(list);
  return tx.Insert(Describe<R>(), &rows, affected, loc);
}

}  // namespace orderloader::database
