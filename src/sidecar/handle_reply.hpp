// Deciding the run's result from
// the reply's status and body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "provider_core/types/handler_runner.hpp"

namespace qv::sidecar {

// The decision table: a usable reply with "error" fails with that text, without "error" it
// succeeds only with status 200; anything else is "handler bad reply".
std::expected<core::HandlerOutput, core::HandlerFailure> judge_handle_reply(long status,
                                                                            std::string_view body);

}  // namespace qv::sidecar
