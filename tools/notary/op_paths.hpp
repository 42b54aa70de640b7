// Request paths of the built-in ops, computed from the task's parameters the way a provider
// prescribes them, so that the notary writes the path its proof will be checked against.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace qv::notary {

// The path for a built-in op (nothing for any other op), or the parameter error.
Result<std::optional<std::string>> builtin_op_path(std::string_view op,
                                                   std::string_view params_json);

}  // namespace qv::notary
