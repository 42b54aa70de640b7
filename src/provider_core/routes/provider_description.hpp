// The unauthenticated provider description: {"api","account_id","ops"} with the ops sorted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider_core/types/reply.hpp"

namespace qv::core {

Reply provider_description(std::string_view account_id, std::vector<std::string> op_names);

}  // namespace qv::core
