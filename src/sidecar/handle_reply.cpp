// HandleResp reader and the handler reply decision table.
#include "sidecar/handle_reply.hpp"

#include <fmt/format.h>

#include "proto/records.hpp"

namespace qv::sidecar {

std::expected<core::HandlerOutput, core::HandlerFailure> judge_handle_reply(long status,
                                                                            std::string_view body) {
  // Shared by the two refusals below: a body that cannot be parsed, and a status other than 200
  // without an error text.
  auto bad_reply = [status] {
    return std::unexpected(core::HandlerFailure{
        std::string("handler bad reply"), fmt::format("HTTP {} without a usable body", status)});
  };
  auto resp = proto::read_handle_resp(body);
  if (!resp) return bad_reply();
  // Tested before the status, so the handler's own text is kept for an HTTP 500 and a 200 carrying
  // an error still fails.
  if (resp->error) return std::unexpected(core::HandlerFailure{std::nullopt, *resp->error});
  if (status != 200) return bad_reply();
  if (!resp->json) return core::HandlerOutput{};
  return core::HandlerOutput(std::move(resp->json->text));
}

}  // namespace qv::sidecar
