// The route label of a public request target for the operator metrics: a route of the table,
// or Other. Pure text work on the path, no lookups.
#pragma once

#include <string_view>

#include "util/metrics.hpp"

namespace qv::core {

metrics::Route route_label(std::string_view target);

}  // namespace qv::core
