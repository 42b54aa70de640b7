// The route label of a public request target for the operator metrics: the label of the table's
// route for its path (route_table.hpp), whatever the method, or Other.
#pragma once

#include <string_view>

#include "provider_core/routes/route_table.hpp"
#include "util/metrics.hpp"

namespace qv::core {

inline metrics::Route route_label(std::string_view target) {
  return PublicTarget(target).label();
}

}  // namespace qv::core
