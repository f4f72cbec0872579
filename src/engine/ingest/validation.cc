#include "engine/ingest/validation.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// The lines whose product code is not registered, grouped by the position of their order's
// first header and in line order within each group. Only these lines are listed: grouping every
// line by its order cost a large run 8 bytes a line and 4 an order (a run never holds 2^32
// lines).
class UnregisteredProducts {
 public:
  UnregisteredProducts(const Orders& orders, const Registered& registered) {
    const LineList& lines = orders.ExtractorDataVexo;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (registered.products.contains(lines.productOf(i))) continue;
      if (auto [h, found] = orders.find(lines.orderOf(i)); found) {
        lines_.push_back({static_cast<uint32_t>(h), static_cast<uint32_t>(i)});
      }
    }
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const Line& a, const Line& b) { return a.header < b.header; });
  }
  // The positions of the listed lines of the order whose first header is at h, in line order.
  template <typename F>
  void forEach(size_t h, F f) const {
    auto at = std::lower_bound(lines_.begin(), lines_.end(), h,
                               [](const Line& l, size_t header) { return l.header < header; });
    for (; at != lines_.end() && at->header == h; ++at) f(at->line);
  }

 private:
  struct Line {
    uint32_t header;
    uint32_t line;
  };
  std::vector<Line> lines_;
};

// The reasons of the order whose header is at h, each followed by its continuation; empty for an
// accepted order. *curable tells whether every reason is a code not registered yet, which
// registering cures.
std::string reasonsOf(size_t h, const Orders& orders, const Registered& registered,
                      const UnregisteredProducts& unregistered, const Variant& variant,
                      bool* curable) {
  const HeaderList& headers = orders.ExtractorVexo;
  const int64_t order = headers.orderOf(h);
  std::string reasons;
  *curable = true;
  // What the reader found comes first: a text that is not UTF-8 also makes its code
  // unregistered, and the reason that explains it is the reading one.
  if (auto faults = orders.readFaults.find(order); faults != orders.readFaults.end()) {
    for (std::string_view column : faults->second.notUtf8) {
      StrAppend(&reasons, " text is not valid UTF-8 in ", column, kReasonLine);
    }
    if (faults->second.wraps != 0) StrAppend(&reasons, " total price overflows", kReasonLine);
    *curable = false;
  }
  // Names and codes come from the files: escaped, so none can end the entry early or forge one
  // of its own in the log that operators read.
  if (const std::string_view customer = headers.customerCodeOf(h);
      !registered.customers.contains(customer)) {
    StrAppend(&reasons, " unregistered customer code: ", EscapeControls(customer), kReasonLine);
  }
  if (const std::string_view courier = headers.courierCodeOf(h);
      variant.checkCourier && !registered.couriers.contains(courier)) {
    StrAppend(&reasons, " unregistered courier code : ", EscapeControls(courier), kReasonLine);
  }
  if (registered.processed.contains(order)) {
    StrAppend(&reasons, " order has been processed before  ", kReasonLine);
    *curable = false;  // delivered again, it would be refused again
  }
  // The lines are grouped under the first header of their order id.
  if (auto [first, found] = orders.find(order); found) {
    unregistered.forEach(first, [&](uint32_t i) {
      StrAppend(&reasons, " unregistered product code : ",
                EscapeControls(orders.ExtractorDataVexo.productOf(i)), variant.productContinuation);
    });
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
    Errorln("Error refreshing Vexo Orders cache: ", err);
    // Without the latest stored orders an order loaded meanwhile would pass a second time.
    return err;
  }
  const Registered registered(data, variant.checkCourier);
  orders->reindex();  // also the headers appended to the list directly
  const UnregisteredProducts unregistered(*orders, registered);
  const HeaderList& headers = orders->ExtractorVexo;
  absl::flat_hash_set<int64_t> rejected;
  for (size_t h = 0; h < headers.size(); ++h) {
    bool curable = false;
    const std::string reasons = reasonsOf(h, *orders, registered, unregistered, variant, &curable);
    if (reasons.empty()) continue;
    if (curable) checked->curable.insert(headers.orderOf(h));
    StrAppend(&checked->rejections, "Error when processing transaction VEXO : ", headers.orderOf(h),
              "\nFile name : ", EscapeControls(headers.fileNameOf(h)), "\nReason    :", reasons,
              "\n");
    rejected.insert(headers.orderOf(h));
  }
  orders->readFaults.clear();  // the faulty orders are all rejected now
  checked->ordersRejected = static_cast<int64_t>(rejected.size());
  if (!rejected.empty())
    orders->dropOrders([&](int64_t order) { return rejected.contains(order); });
  return {};
}

}  // namespace orderloader::ingest
