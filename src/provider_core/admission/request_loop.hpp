// The request loop of the public API (qv-accept): admitted requests run on qv-req threads,
// refused ones get their 503 from a bounded set of qv-reject threads; and the reply writer
// shared by every Relay API route.
#pragma once

#include <memory>

#include "http_server/http_server.hpp"
#include "provider_core/types/reply.hpp"
#include "provider_core/state/relay_server_state.hpp"

namespace qv::core {

// Writes a reply: Content-Type, X-QV-EOF when eof, Retry-After 1 on 503; from 400 on,
// Connection close and the connection shut down after the write. Write errors are ignored.
void write_reply(http::Request& request, Reply reply);

// The route function the request threads call (the router, unless a test installs another).
using RouteFn = RouteResult (*)(RelayServerState& state, http::Request& request);

// Body of qv-accept: runs until the shutdown flag is set.
void request_loop(std::shared_ptr<RelayServerState> state, RouteFn route_fn);

}  // namespace qv::core
