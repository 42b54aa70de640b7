// Reading the local handler's /handle reply (`HandleResp`) and deciding the run's result from
// the reply's status and body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "provider_core/handler_runner.hpp"

namespace qv::sidecar {

struct HandleResp {
  std::optional<std::string> json;   // compact JSON text; none when absent or null
  std::optional<std::string> error;  // none when absent or null
};

// Object form {"json": any, "error": text} (both optional, others ignored, no repeats) or array
// form [json, error] of at most two elements. The error is the reader's message.
std::expected<HandleResp, std::string> read_handle_resp(std::string_view body);

// The decision table: a usable reply with "error" fails with that text, without "error" it
// succeeds only with status 200; anything else is "handler bad reply".
std::expected<core::HandlerOutput, core::HandlerFailure> judge_handle_reply(long status,
                                                                            std::string_view body);

}  // namespace qv::sidecar
