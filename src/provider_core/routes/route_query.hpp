// The query string of a target and the wait_ms parameter of the long-polling routes.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "provider_core/types/reply.hpp"

namespace qv::core {

// wait_ms from a query string: 5000 ms when absent, capped at 30000; 400 "bad wait_ms" when
// the value is not "+"? digits within 64 bits.
std::expected<std::chrono::milliseconds, RouteFailure> wait_ms_param(std::string_view query);

// The query string of a target (after the first "?"), empty without one.
std::string_view query_of(std::string_view target);

}  // namespace qv::core
