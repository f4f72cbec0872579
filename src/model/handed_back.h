#pragma once
// How the rejection log names a file of rejected orders handed back, which the run writes and
// the mailer attaches: RejectedOrders_<stamp>.csv in fileparams.rejectedOrders, one line each.

#include <string_view>

namespace orderloader::model {

inline constexpr std::string_view kHandedBackPrefix = "RejectedOrders_";
// The rejection log's line that names such a file: this label, then its bare name.
inline constexpr std::string_view kHandedBackLabel = "Rejected orders to deliver again : ";

}  // namespace orderloader::model
