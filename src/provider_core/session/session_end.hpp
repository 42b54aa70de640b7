// The notary's last two calls: collecting the handler's output (long poll on
// the outcome) and closing the session.
#pragma once

#include <chrono>

#include "provider_core/types/reply.hpp"
#include "provider_core/session/session.hpp"

namespace qv::core {

inline constexpr std::string_view kOutputTimeoutText = "timeout: the handler has not finished";

// {"json": output or null, "error": failure text or null}; waits up to `wait`
// for the outcome. 404 "session closed" when the session is closed while its
// handler is still running.
RouteResult session_output(Session& session, std::chrono::milliseconds wait);

// Removes the session from the table, closes it with "closed by notary" and
// answers
// {"ok":true}, also for a session that was already closed.
RouteResult close_by_notary(SessionTable& table, Session& session);

}  // namespace qv::core
