// provider_core/routes (floor 5): the public route table and its preludes (here), the wiring of
// every action (route_wiring.hpp), the wait_ms query, route labels and the provider
// description. Uses: types/, ops/, auth/, session/, state/, relay/, tag/, result/.
// Used by: admission/ (through the route function and labels), server/, sidecar.
//
// The public qv-relay/2 router: route table, method and 404/405 rules, body limits, the opening
// and per-session preludes (authentication, session lookup, expiry on access), the wait_ms
// query parameter, and dispatch to the route actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "http_server/http_server.hpp"
#include "provider_core/types/reply.hpp"
#include "provider_core/state/relay_server_state.hpp"

namespace qv::core {

inline constexpr std::string_view kDescriptionPath = "/.well-known/qv-provider.json";
inline constexpr std::string_view kSessionsPath = "/v2/sessions";

inline constexpr std::uint64_t kDescriptionBodyLimit = 1024;
inline constexpr std::uint64_t kOpenBodyLimit = 65536;
inline constexpr std::uint64_t kTlsBodyLimit = 1048576;
inline constexpr std::uint64_t kTag1BodyLimit = 65536;
inline constexpr std::uint64_t kTag2BodyLimit = 528400;
inline constexpr std::uint64_t kResultBodyLimit = 25165824;
inline constexpr std::uint64_t kOutputBodyLimit = 1024;
inline constexpr std::uint64_t kCloseBodyLimit = 1024;

inline constexpr std::string_view kUnknownSession = "unknown or expired session";
// The answer to an open while the server drains (503, so that a proxy tries another instance).
inline constexpr std::string_view kServerDraining = "server draining";

// Routes one admitted request; never writes the reply itself.
RouteResult route(RelayServerState& state, http::Request& request);

}  // namespace qv::core
