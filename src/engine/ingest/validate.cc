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
  const std::string rejections = checkOrders(refusal);
  if (!refusal->ok()) return {};
  if (store) {
    if (Error err = store(); !err.ok()) return err;
  }
  return writeRejectionLog(rejections);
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

  // Lines grouped by order id, each group in line order (positions into ExtractorDataVexo).
  absl::flat_hash_map<int64_t, std::vector<size_t>> mapExtractorDataVexo;
  for (size_t i = 0; i < ExtractorDataVexo.size(); ++i) {
    mapExtractorDataVexo[ExtractorDataVexo[i].Extractor_id].push_back(i);
  }

  std::string messages;
  absl::flat_hash_set<int64_t> rejected;
  for (const model::ExtractorVexo& h : ExtractorVexo) {
    std::string Message = StrCat("Error when processing transaction VEXO : ", h.Order_vexo_id,
                                 "\nFile name : ", h.File_name, "\nReason    :");
    bool reject = false;
    if (!mapCustomer_Code.contains(h.Customer_code)) {
      StrAppend(&Message, " unregistered customer code: ", h.Customer_code, kReasonLine);
      reject = true;
    }
    if (variant_.checkCourier && !mapMotorist_code.contains(h.Courier_code)) {
      StrAppend(&Message, " unregistered courier code : ", h.Courier_code, kReasonLine);
      reject = true;
    }
    if (mapOrder_Code.contains(h.Order_vexo_id)) {
      StrAppend(&Message, " order has been processed before  ", kReasonLine);
      reject = true;
    }
    if (auto group = mapExtractorDataVexo.find(h.Order_vexo_id);
        group != mapExtractorDataVexo.end()) {
      for (size_t i : group->second) {
        const model::ExtractorDataVexo& line = ExtractorDataVexo[i];
        if (!mapProduct_Code.contains(line.Product_code)) {
          StrAppend(&Message, " unregistered product code : ", line.Product_code,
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
  stats.ordersRejected = static_cast<int64_t>(rejected.size());
  if (messages.empty()) return messages;

  // One pass over each list, whatever the number of rejected orders; survivors keep their order.
  std::erase_if(ExtractorVexo,
                [&](const model::ExtractorVexo& h) { return rejected.contains(h.Order_vexo_id); });
  std::erase_if(ExtractorDataVexo, [&](const model::ExtractorDataVexo& l) {
    return rejected.contains(l.Extractor_id);
  });
  headerIndex_.clear();
  for (size_t i = 0; i < ExtractorVexo.size(); ++i) {
    headerIndex_.emplace(ExtractorVexo[i].Order_vexo_id, i);
  }
  return messages;
}

Error Vexo::writeRejectionLog(std::string_view messages) {
  if (messages.empty()) return {};
  const std::string path =
      JoinPath(Config.FileParams.Path,
               StrCat("RejectedData_", FileStamp(clock_.Now()), variant_.rejectLogSuffix));
  // Two runs within one second share the name: the later one appends, so no entry is lost.
  std::unique_ptr<WritableFile> file;
  if (Error err = fs_.OpenForAppend(path, &file); !err.ok()) {
    Logln("Error creating rejection log file: ", err);
    return err;
  }
  if (Error err = file->Write(messages); !err.ok()) {
    std::string report = variant_.writeFailureOwnLine
                             ? StrCat("Error writing to rejection log file:  ", err.message(), "\n")
                             : StrCat("Error writing to rejection log file: ", err.message());
    // On standard output, where this message has always been, through the diagnostics' sink.
    database::PrintDiagnosticRaw(report);
    IgnoreError(file->Close());
    return err;
  }
  return file->Close();
}

}  // namespace orderloader::ingest
