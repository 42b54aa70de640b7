// Routing of public requests and the preludes that run before every action.
#include "provider_core/routes/router.hpp"
#include "provider_core/auth/read_body.hpp"

#include <array>

#include "provider_core/auth/auth.hpp"
#include "provider_core/routes/provider_description.hpp"
#include "provider_core/routes/route_label.hpp"

namespace qv::core {

namespace {

struct SessionRoute {
  std::string_view segment;
  std::uint64_t body_limit;
  SessionAction RouteActions::*action;
};

constexpr std::array<SessionRoute, 6> kSessionRoutes{{
    {"tls", kTlsBodyLimit, &RouteActions::relay_tls},
    {"tag1", kTag1BodyLimit, &RouteActions::tag1},
    {"tag2", kTag2BodyLimit, &RouteActions::tag2},
    {"result", kResultBodyLimit, &RouteActions::deliver_result},
    {"output", kOutputBodyLimit, &RouteActions::session_output},
    {"close", kCloseBodyLimit, &RouteActions::close_by_notary},
}};

std::unexpected<RouteFailure> not_found() {
  return route_failure(404, "not found");
}

RouteResult open_prelude(RelayServerState& state, http::Request& request) {
  auto auth = auth_precheck(request.headers(), *state.keys);
  if (!auth) return std::unexpected(auth.error());
  auto body = read_body_yielding(state.body_waits, state.client_key(request.remote_address()),
                                 request, kOpenBodyLimit);
  if (!body) return std::unexpected(body.error());
  if (auto ok = auth_verify(*auth, request.target(), *body, *state.keys); !ok) {
    return std::unexpected(ok.error());
  }
  auto signature = decode_signature(auth->signature);
  if (!signature) return route_failure(401, "unauthorized: bad encoding: signature hex64");
  if (auto fresh = state.replay.check_and_record(*signature); !fresh) {
    return std::unexpected(fresh.error());
  }
  // Accepted: every check passed, the replay check included. Only now is the connection proven
  // (never evicted), so a captured signed request replayed cannot make connections that hold
  // the cap.
  request.mark_authenticated();
  return state.actions.open_session(state, request, *body);
}

RouteResult session_prelude(RelayServerState& state, http::Request& request, std::string_view id,
                            const SessionRoute& route) {
  auto auth = auth_precheck(request.headers(), *state.keys);
  if (!auth) return std::unexpected(auth.error());
  SessionPtr session = state.sessions.lookup(id);
  if (!session) return route_failure(404, std::string(kUnknownSession));
  auto body = read_body(request, route.body_limit);
  if (!body) return std::unexpected(body.error());
  if (auto ok = auth_verify(*auth, request.target(), *body, *state.keys); !ok) {
    return std::unexpected(ok.error());
  }
  if (is_expired(*session)) {
    state.sessions.remove(id);
    close_session(*session, "expired");
    return route_failure(404, std::string(kUnknownSession));
  }
  // Accepted: signed by a trusted notary for a live session.
  request.mark_authenticated();
  return (state.actions.*route.action)(state, request, *body, session);
}

RouteResult route_request(RelayServerState& state, http::Request& request) {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string& method = request.method();

  if (path == kDescriptionPath) {
    if (method != "GET") return route_failure(405, "GET only");
    auto body = read_body_yielding(state.body_waits, state.client_key(request.remote_address()),
                                   request, kDescriptionBodyLimit);
    if (!body) return std::unexpected(body.error());
    return provider_description(state.config.account_id, state.config.op_names);
  }
  if (!path.starts_with(kSessionsPath)) return not_found();

  std::string_view rest = path.substr(kSessionsPath.size());
  if (rest.empty()) {
    if (!state.actions.open_session) return not_found();
    if (method != "POST") return route_failure(405, "POST only");
    return open_prelude(state, request);
  }
  if (!rest.starts_with('/')) return not_found();
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return not_found();
  const std::string_view id = rest.substr(0, slash);
  const std::string_view segment = rest.substr(slash + 1);
  if (!is_session_id(id)) return not_found();

  const SessionRoute* matched = nullptr;
  for (const auto& r : kSessionRoutes) {
    if (r.segment == segment) matched = &r;
  }
  if (!matched || !(state.actions.*matched->action)) return not_found();
  if (method != "POST") return route_failure(405, "POST only");
  return session_prelude(state, request, id, *matched);
}

}  // namespace

RouteResult route(RelayServerState& state, http::Request& request) {
  RouteResult result = route_request(state, request);
  metrics::registry().count_request(route_label(request.target()),
                                    result ? result->status : result.error().status);
  return result;
}

}  // namespace qv::core
