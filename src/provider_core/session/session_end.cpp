// Output and close actions.
#include "provider_core/session/session_end.hpp"

#include "util/json_text.hpp"
#include "util/log.hpp"

namespace qv::core {
namespace {

// Answers the notary's wait for the handler's output and its request to close. The wait sleeps on
// the session's state condition variable, and every reply it gives has both keys, with null for
// the absent one.
std::string output_json(const std::optional<std::string>& json,
                        const std::optional<std::string>& error) {
  json::Writer w;
  w.begin_object().key("json");
  if (json) {
    // Already JSON text, so it goes in unquoted.
    w.raw(*json);
  } else {
    w.null();
  }
  w.key("error");
  if (error) {
    w.string(*error);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

}  // namespace

RouteResult session_output(Session& session, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::unique_lock lock(session.state.mu);
  for (;;) {
    const HandlerOutcome& outcome = session.state.data.outcome;
    // Tested before close_reason, so a finished output can still be collected after the close.
    if (outcome.kind == HandlerOutcome::Kind::Finished) {
      return json_reply(output_json(outcome.output_json, std::nullopt));
    }
    if (outcome.kind == HandlerOutcome::Kind::Failed) {
      return json_reply(output_json(std::nullopt, outcome.failure));
    }
    if (session.state.data.close_reason) return route_failure(404, "session closed");
    if (Clock::now() >= deadline) {
      return json_reply(output_json(std::nullopt, std::string(kOutputTimeoutText)));
    }
    // Other state changes also wake this, so the loop tests everything again against the same
    // fixed deadline.
    session.state.cv.wait_until(lock, deadline);
  }
}

RouteResult close_by_notary(SessionTable& table, Session& session) {
  const log::FieldScope on_session(log::kSessionField, session.id);
  // The caller needs its own SessionPtr, as the table's may be the last.
  table.remove(session.id);
  close_session(session, "closed by notary");
  log::server().info("session {} closed", session.id);
  return ok_reply();
}

}  // namespace qv::core
