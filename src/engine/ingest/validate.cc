// Validation: the checks every order of a run must pass, and the rejection log.

#include <functional>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/diagnostics.h"
#include "database/records.h"
#include "engine/ingest/names.h"
#include "engine/ingest/vexo.h"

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

}  // namespace

Error Vexo::validate(Error* refusal, const std::function<Error()>& store) {
  rejections += checkOrders(refusal);
  if (!refusal->ok()) return {};
  if (store) return store();
  Error err = writeRejections();
  if (err.ok()) keepRejections();
  return err;
}

std::string Vexo::checkOrders(Error* refusal) {
  *refusal = Error();
  // Checking orders against reference data that was never read would reject every order as
  // unregistered: the run stops instead and its files wait in the inbox.
  if (dataIngest.latestRefesh == nullptr || IsZeroTime(*dataIngest.latestRefesh)) {
    *refusal = Error("reference data not loaded: no cache refresh has completed yet");
    return {};
  }
  if (Error err = refreshProcessedOrders(*Db, dataIngest.Orders, variant_.readAllOrderColumns);
      !err.ok()) {
    Logln("Error refreshing Vexo Orders cache: ", err);
    // Without the latest stored orders an order loaded meanwhile would pass a second time.
    *refusal = err;
    return {};
  }

  absl::flat_hash_set<std::string_view> mapCustomer_Code;
  for (const model::Store& s : *dataIngest.Store) mapCustomer_Code.insert(s.Customer_code);
  absl::flat_hash_set<std::string_view> mapMotorist_code;
  if (variant_.checkCourier) {
    for (const model::Motorist& m : *dataIngest.Motorist) mapMotorist_code.insert(m.Motorist_code);
  }
  absl::flat_hash_set<std::string_view> mapProduct_Code;
  for (const model::Product& p : *dataIngest.Product) mapProduct_Code.insert(p.Product_Code);
  absl::flat_hash_set<int64_t> mapOrder_Code;
  for (const model::ExtractorVexoCache& o : *dataIngest.Orders)
    mapOrder_Code.insert(o.Order_vexo_id);

  // Lines grouped by order id, each group in line order: positions into ExtractorDataVexo
  // sorted by their order's first header (a counting sort). A list per order cost a large run
  // about 25 bytes a line more than these 4 (a run never holds 2^32 lines).
  absl::flat_hash_map<int64_t, uint32_t> groupOf;
  groupOf.reserve(ExtractorVexo.size());
  for (size_t h = 0; h < ExtractorVexo.size(); ++h) {
    groupOf.emplace(ExtractorVexo[h].Order_vexo_id, static_cast<uint32_t>(h));
  }
  std::vector<uint32_t> groupStart(ExtractorVexo.size() + 1, 0);
  for (size_t i = 0; i < ExtractorDataVexo.size(); ++i) {
    if (auto g = groupOf.find(ExtractorDataVexo.orderOf(i)); g != groupOf.end()) {
      ++groupStart[g->second + 1];
    }
  }
  for (size_t g = 1; g < groupStart.size(); ++g) groupStart[g] += groupStart[g - 1];
  std::vector<uint32_t> grouped(groupStart.back());
  {
    std::vector<uint32_t> next(groupStart.begin(), groupStart.end() - 1);
    for (size_t i = 0; i < ExtractorDataVexo.size(); ++i) {
      if (auto g = groupOf.find(ExtractorDataVexo.orderOf(i)); g != groupOf.end()) {
        grouped[next[g->second]++] = static_cast<uint32_t>(i);
      }
    }
  }

  std::string messages;
  absl::flat_hash_set<int64_t> rejected;
  for (const model::ExtractorVexo& h : ExtractorVexo) {
    // Names and codes come from the files: escaped, so none can end the entry early or forge
    // one of its own in the log that operators read.
    std::string Message = StrCat("Error when processing transaction VEXO : ", h.Order_vexo_id,
                                 "\nFile name : ", EscapeControls(h.File_name), "\nReason    :");
    bool reject = false;
    // What the reader found comes first: a text that is not UTF-8 also makes its code
    // unregistered, and the reason that explains it is the reading one.
    if (auto faults = readFaults_.find(h.Order_vexo_id); faults != readFaults_.end()) {
      for (std::string_view column : faults->second.notUtf8) {
        StrAppend(&Message, " text is not valid UTF-8 in ", column, kReasonLine);
        reject = true;
      }
      if (faults->second.wraps != 0) {
        StrAppend(&Message, " total price overflows", kReasonLine);
        reject = true;
      }
    }
    if (!mapCustomer_Code.contains(h.Customer_code)) {
      StrAppend(&Message, " unregistered customer code: ", EscapeControls(h.Customer_code),
                kReasonLine);
      reject = true;
    }
    if (variant_.checkCourier && !mapMotorist_code.contains(h.Courier_code)) {
      StrAppend(&Message, " unregistered courier code : ", EscapeControls(h.Courier_code),
                kReasonLine);
      reject = true;
    }
    if (mapOrder_Code.contains(h.Order_vexo_id)) {
      StrAppend(&Message, " order has been processed before  ", kReasonLine);
      reject = true;
    }
    if (auto g = groupOf.find(h.Order_vexo_id); g != groupOf.end()) {
      for (uint32_t k = groupStart[g->second]; k < groupStart[g->second + 1]; ++k) {
        const size_t i = grouped[k];
        const std::string_view product = ExtractorDataVexo.productOf(i);
        if (!mapProduct_Code.contains(product)) {
          StrAppend(&Message, " unregistered product code : ", EscapeControls(product),
                    variant_.productContinuation);
          reject = true;
        }
      }
    }
    if (reject) {
      StrAppend(&messages, Message, "\n");
      rejected.insert(h.Order_vexo_id);
    }
  }
  readFaults_.clear();  // the faulty orders are all rejected now
  stats.ordersRejected = static_cast<int64_t>(rejected.size());
  if (messages.empty()) return messages;

  dropOrders([&](int64_t order) { return rejected.contains(order); });
  return messages;
}

Error Vexo::writeRejections() {
  if (rejections.size() == rejectionsWritten_) return {};
  const std::string& inbox = Config.FileParams.Path;
  if (rejectionLog_ == nullptr) {
    rejectionLogPath_ =
        JoinPath(inbox, StrCat("RejectedData_", FileStamp(clock_.Now()), variant_.rejectLogSuffix));
    // Two runs within one second share the name: the later one appends, so no entry is lost.
    // The name is predictable and the inbox writable by others: OpenForAppend follows no link,
    // does not wait at a named pipe and takes nothing but a regular file.
    if (Error err = fs_.OpenForAppend(rejectionLogPath_, &rejectionLog_); !err.ok()) {
      rejectionLog_.reset();
      Logln("Error creating rejection log file: ", err);
      return err;
    }
  }
  const int64_t keptSize = rejectionLog_->SizeAtOpen() + static_cast<int64_t>(rejectionsWritten_);
  Error err = rejectionLog_->Write(std::string_view(rejections).substr(rejectionsWritten_));
  // Durable before the run's commit: orders stored while their reasons sit in a cache that a
  // crash or a full disk loses would leave no trace of the rejected ones.
  if (err.ok()) err = rejectionLog_->Sync();
  if (err.ok() && keptSize == 0) err = fs_.SyncDir(inbox);  // the new file's name too
  if (!err.ok()) {
    std::string report = variant_.writeFailureOwnLine
                             ? StrCat("Error writing to rejection log file:  ", err.message(), "\n")
                             : StrCat("Error writing to rejection log file: ", err.message());
    // On standard output, where this message has always been, through the diagnostics' sink.
    database::PrintDiagnosticRaw(report);
    // A part of an entry left behind would be followed by the whole entry when the run that
    // stores these files writes them again.
    if (rejectionsWritten_ == 0) {
      undoRejections();
    } else {
      IgnoreError(rejectionLog_->Truncate(keptSize));
    }
    return err;
  }
  rejectionsWritten_ = rejections.size();
  return {};
}

void Vexo::undoRejections() {
  if (rejectionLog_ != nullptr) {
    const int64_t before = rejectionLog_->SizeAtOpen();
    if (before > 0) {
      // Another run's entries of the same second stay; only this run's go.
      IgnoreError(rejectionLog_->Truncate(before));
      IgnoreError(rejectionLog_->Sync());
    }
    IgnoreError(rejectionLog_->Close());
    if (before == 0) IgnoreError(fs_.Remove(rejectionLogPath_));
    rejectionLog_.reset();
  }
  rejectionsWritten_ = 0;
}

void Vexo::keepRejections() {
  if (rejectionLog_ != nullptr) {
    // Written and synced already: a failed close loses nothing of it.
    IgnoreError(rejectionLog_->Close());
    rejectionLog_.reset();
  }
  rejectionsWritten_ = 0;
  rejections.clear();
}

}  // namespace orderloader::ingest
