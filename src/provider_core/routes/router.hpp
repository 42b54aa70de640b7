// provider_core/routes (floor 5): the public route table and the parse of a target
// (route_table.hpp), the router and its preludes (here), the wiring of every action
// (route_wiring.hpp), the wait_ms query, route labels and the provider description.
// Uses: types/, ops/, auth/, session/, state/, relay/, tag/, result/.
// Used by: admission/ (the target parse and the route labels), server/, sidecar.
//
// The public qv-relay/2 router: the 404/405 rules over the route table, the opening and
// per-session preludes (authentication, session lookup, expiry on access), and dispatch to the
// route actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "http_server/http_server.hpp"
#include "provider_core/routes/route_table.hpp"
#include "provider_core/state/relay_server_state.hpp"
#include "provider_core/types/reply.hpp"

namespace qv::core {

inline constexpr std::string_view kUnknownSession = "unknown or expired session";
// The answer to an open while the server drains (503, so that a proxy tries another instance).
inline constexpr std::string_view kServerDraining = "server draining";

// Routes one admitted request; never writes the reply itself.
RouteResult route(RelayServerState& state, http::Request& request);

}  // namespace qv::core
