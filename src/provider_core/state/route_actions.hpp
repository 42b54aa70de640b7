// The shape of a public route action and the table through which actions are wired in.
//
// The router runs on the request's own thread and, before it calls an action, has already:
//   - matched the route and its method (the route table),
//   - for signed routes: checked the signature headers, read the whole body within the route's
//     limit, verified the signature over it and marked the connection authenticated,
//   - for the open route: recorded the signature in the replay cache,
//   - for per-session routes: looked the session up (taking a shared reference that keeps it
//     alive even if it leaves the table meanwhile) and answered 404 for an expired one.
// The action gets the server state, the request (for its target, e.g. the wait_ms query, and
// headers), the body bytes exactly as read, and for per-session routes the session. It checks
// itself whether the session is closed or not open yet. It must not write the reply: it returns
// a Reply or a RouteFailure, which the request thread writes (JSON error for failures).
// An action left empty means its route is not served: the router answers 404 "not found".
#pragma once

#include <functional>
#include <string>

#include "http_server/http_server.hpp"
#include "provider_core/session/session.hpp"
#include "provider_core/types/reply.hpp"

namespace qv::core {

class RelayServerState;

using OpenAction = std::function<RouteResult(RelayServerState& state, http::Request& request,
                                             const std::string& body)>;
using SessionAction =
    std::function<RouteResult(RelayServerState& state, http::Request& request,
                              const std::string& body, const SessionPtr& session)>;

// One member per action of the public route table (routes/route_table.hpp), which says the
// method, path, body limit and authentication of each.
struct RouteActions {
  OpenAction open_session;
  SessionAction relay_tls;
  SessionAction tag1;
  SessionAction tag2;
  SessionAction deliver_result;
  SessionAction session_output;
  SessionAction close_by_notary;
};

}  // namespace qv::core
