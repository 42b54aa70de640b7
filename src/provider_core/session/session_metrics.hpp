// Counting sessions for the operator metrics: opened, closed by cause, and their lifetimes.
#pragma once

#include <string_view>

#include "provider_core/session/session.hpp"
#include "util/metrics.hpp"

namespace qv::core {

// Counts a session that became visible in the table (once per session).
void count_session_opened(Session& session);

// Records what a step already knows this session's close will be counted as (the first hint
// stays), for closes whose text alone does not tell: a refused result, a failed connection.
void hint_close_cause(Session& session, metrics::CloseReason cause);

// The cause a first close is counted as. Called with session.state.mu held.
metrics::CloseReason close_cause(const Session& session, std::string_view reason);

// Counts the first close of a session counted as opened: by cause, with its lifetime.
void count_session_closed(Session& session, metrics::CloseReason cause);

}  // namespace qv::core
