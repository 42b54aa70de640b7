// The handler client: one POST {handler}/handle per session with the session id and task, the
// control API's URL and token in headers, and the reply judged into the run's result. The
// session is in the handler registry for exactly the length of the call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "provider_core/types/handler_runner.hpp"
#include "provider_core/session/session.hpp"
#include "sidecar/handler_registry.hpp"

namespace qv::sidecar {

inline constexpr std::size_t kHandlerReplyLimit = 1024 * 1024;

struct HandlerClientSettings {
  std::string handler_url;    // as configured; trailing "/" are removed
  std::string control_url;    // "http://" + the control API's bound address
  std::string control_token;  // secret: never logged
  std::chrono::milliseconds timeout{60'000};
};

// The handler URL with every trailing "/" removed.
std::string handler_base(std::string_view handler_url);

// {"session_id": id, "task": {"task_id","op","params","provider"}} as compact JSON.
std::string handle_request_body(const core::Session& session);

class HandlerClient : public core::HandlerRunner {
 public:
  HandlerClient(HandlerClientSettings settings, std::shared_ptr<HandlerRegistry> registry);

  std::expected<core::HandlerOutput, core::HandlerFailure> run_handler(
      const core::SessionPtr& session) override;

  const std::shared_ptr<HandlerRegistry>& registry() const { return registry_; }

 private:
  HandlerClientSettings settings_;
  std::shared_ptr<HandlerRegistry> registry_;
};

}  // namespace qv::sidecar
