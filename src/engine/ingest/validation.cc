#include "engine/ingest/validation.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/records.h"

namespace orderloader::ingest {
namespace {

constexpr std::string_view kReasonLine = "\n           ";  // a line feed and eleven blanks

// Brings the processed-order list up to date with the headers stored since it was last read.
Error refreshProcessedOrders(database::Db& db, std::vector<model::ExtractorVexoCache>* orders,
                             bool allColumns) {
  const uint64_t latestExtractorVexoId = orders->empty() ? 0 : orders->back().Id;
  database::Query q;
  if (!allColumns) q.select = {"id", "order_vexo_id"};
  q.where = "id > ?";
  q.args = {database::Arg(latestExtractorVexoId)};
  q.order = "id";
  std::vector<model::ExtractorVexoCache> fresh;
  Error err = database::Find(db, &fresh, q);
  if (!err.ok()) return err;
  orders->insert(orders->end(), fresh.begin(), fresh.end());
  return {};
}

// The registered codes, looked up for every order.
struct Registered {
  Registered(const DataIngest& data, bool withCouriers) {
    for (const model::Store& s : *data.Store) customers.insert(s.Customer_code);
    if (withCouriers) {
      for (const model::Motorist& m : *data.Motorist) couriers.insert(m.Motorist_code);
    }
    for (const model::Product& p : *data.Product) products.insert(p.Product_Code);
    for (const model::ExtractorVexoCache& o : *data.Orders) processed.insert(o.Order_vexo_id);
  }
  absl::flat_hash_set<std::string_view> customers;
  absl::flat_hash_set<std::string_view> couriers;
  absl::flat_hash_set<std::string_view> products;
  absl::flat_hash_set<int64_t> processed;
};

// Lines grouped by order id, each group in line order: positions into the lines sorted by their
// order's first header (a counting sort). A list per order cost a large run about 25 bytes a line
// more than these 4 (a run never holds 2^32 lines).
class LineGroups {
 public:
  explicit LineGroups(const Orders& orders) {
    const auto& headers = orders.ExtractorVexo;
    const LineList& lines = orders.ExtractorDataVexo;
    groupOf_.reserve(headers.size());
    for (size_t h = 0; h < headers.size(); ++h) {
      groupOf_.emplace(headers[h].Order_vexo_id, static_cast<uint32_t>(h));
    }
    start_.assign(headers.size() + 1, 0);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (auto g = groupOf_.find(lines.orderOf(i)); g != groupOf_.end()) ++start_[g->second + 1];
    }
    for (size_t g = 1; g < start_.size(); ++g) start_[g] += start_[g - 1];
    grouped_.resize(start_.back());
    std::vector<uint32_t> next(start_.begin(), start_.end() - 1);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (auto g = groupOf_.find(lines.orderOf(i)); g != groupOf_.end()) {
        grouped_[next[g->second]++] = static_cast<uint32_t>(i);
      }
    }
  }
  // The positions of the order's lines, in line order; none for an order without lines.
  std::span<const uint32_t> of(int64_t orderVexoId) const {
    auto g = groupOf_.find(orderVexoId);
    if (g == groupOf_.end()) return {};
    return std::span<const uint32_t>(grouped_).subspan(start_[g->second],
                                                       start_[g->second + 1] - start_[g->second]);
  }

 private:
  absl::flat_hash_map<int64_t, uint32_t> groupOf_;
  std::vector<uint32_t> start_;
  std::vector<uint32_t> grouped_;
};

// The reasons of one order, each followed by its continuation; empty for an accepted order.
std::string reasonsOf(const model::ExtractorVexo& h, const Orders& orders,
                      const Registered& registered, const LineGroups& groups,
                      const Variant& variant) {
  std::string reasons;
  // What the reader found comes first: a text that is not UTF-8 also makes its code
  // unregistered, and the reason that explains it is the reading one.
  if (auto faults = orders.readFaults.find(h.Order_vexo_id); faults != orders.readFaults.end()) {
    for (std::string_view column : faults->second.notUtf8) {
      StrAppend(&reasons, " text is not valid UTF-8 in ", column, kReasonLine);
    }
    if (faults->second.wraps != 0) StrAppend(&reasons, " total price overflows", kReasonLine);
  }
  // Names and codes come from the files: escaped, so none can end the entry early or forge one
  // of its own in the log that operators read.
  if (!registered.customers.contains(h.Customer_code)) {
    StrAppend(&reasons, " unregistered customer code: ", EscapeControls(h.Customer_code),
              kReasonLine);
  }
  if (variant.checkCourier && !registered.couriers.contains(h.Courier_code)) {
    StrAppend(&reasons, " unregistered courier code : ", EscapeControls(h.Courier_code),
              kReasonLine);
  }
  if (registered.processed.contains(h.Order_vexo_id)) {
    StrAppend(&reasons, " order has been processed before  ", kReasonLine);
  }
  for (uint32_t i : groups.of(h.Order_vexo_id)) {
    const std::string_view product = orders.ExtractorDataVexo.productOf(i);
    if (!registered.products.contains(product)) {
      StrAppend(&reasons, " unregistered product code : ", EscapeControls(product),
                variant.productContinuation);
    }
  }
  return reasons;
}

}  // namespace

Error CheckOrders(database::Db* db, const DataIngest& data, const Variant& variant, Orders* orders,
                  Checked* checked) {
  // Checking orders against reference data that was never read would reject every order as
  // unregistered: the run stops instead and its files wait in the inbox.
  if (data.latestRefesh == nullptr || IsZeroTime(*data.latestRefesh)) {
    return Error("reference data not loaded: no cache refresh has completed yet");
  }
  if (Error err = refreshProcessedOrders(*db, data.Orders, variant.readAllOrderColumns);
      !err.ok()) {
    Logln("Error refreshing Vexo Orders cache: ", err);
    // Without the latest stored orders an order loaded meanwhile would pass a second time.
    return err;
  }
  const Registered registered(data, variant.checkCourier);
  const LineGroups groups(*orders);
  absl::flat_hash_set<int64_t> rejected;
  for (const model::ExtractorVexo& h : orders->ExtractorVexo) {
    const std::string reasons = reasonsOf(h, *orders, registered, groups, variant);
    if (reasons.empty()) continue;
    StrAppend(&checked->rejections, "Error when processing transaction VEXO : ", h.Order_vexo_id,
              "\nFile name : ", EscapeControls(h.File_name), "\nReason    :", reasons, "\n");
    rejected.insert(h.Order_vexo_id);
  }
  orders->readFaults.clear();  // the faulty orders are all rejected now
  checked->ordersRejected = static_cast<int64_t>(rejected.size());
  if (!rejected.empty())
    orders->dropOrders([&](int64_t order) { return rejected.contains(order); });
  return {};
}

}  // namespace orderloader::ingest
