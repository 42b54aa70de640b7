// Which check of the result route refused a notary's result, from the refusal text that
// deliver_result gives back (for the operator metrics).
#pragma once

#include <string_view>

#include "util/metrics.hpp"

namespace qv::core {

metrics::ResultCheck result_check_of(std::string_view refusal);

}  // namespace qv::core
