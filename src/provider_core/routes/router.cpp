// Routing of public requests and the preludes that run before every action.
#include "provider_core/routes/router.hpp"
#include "provider_core/auth/read_body.hpp"

#include <chrono>

#include "provider_core/auth/auth.hpp"
#include "provider_core/routes/provider_description.hpp"
#include "util/log.hpp"

namespace qv::core {

namespace {

std::unexpected<RouteFailure> not_found() {
  return route_failure(404, "not found");
}

// Counts an open as in progress for as long as it runs (RelayServerState::opening).
class OpeningCount {
 public:
  explicit OpeningCount(std::atomic<std::uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  OpeningCount(const OpeningCount&) = delete;
  OpeningCount& operator=(const OpeningCount&) = delete;
  ~OpeningCount() { count_.fetch_sub(1); }

 private:
  std::atomic<std::uint64_t>& count_;
};

RouteResult open_prelude(RelayServerState& state, http::Request& request,
                         const PublicRoute& route) {
  auto auth = auth_precheck(request.headers(), *state.keys);
  if (!auth) return std::unexpected(auth.error());
  auto body = read_body_yielding(state.body_waits, state.client_key(request.remote_address()),
                                 request, route.body_limit);
  if (!body) return std::unexpected(body.error());
  // Counted before the drain flag is read: a drain that sees no open in progress knows every
  // later open sees the flag. Refused before the replay cache records the signature, so the
  // same open sent again (to another instance, or here after a restart) is no replay.
  const OpeningCount opening(state.opening);
  if (state.draining.load()) return route_failure(503, std::string(kServerDraining));
  if (auto ok = auth_verify(*auth, request.target(), *body, *state.keys); !ok) {
    return std::unexpected(ok.error());
  }
  const auto& signature = auth->signature;  // decoded with the headers, checked by auth_verify
  if (!signature) return route_failure(401, "unauthorized: bad encoding: signature hex64");
  if (auto fresh = state.replay.check_and_record(*signature); !fresh) {
    return std::unexpected(fresh.error());
  }
  // Accepted: every check passed, the replay check included. Only now is the connection proven
  // (never evicted), so a captured signed request replayed cannot make connections that hold
  // the cap.
  request.mark_authenticated();
  return (state.actions.*std::get<OpenAction RouteActions::*>(route.action))(state, request, *body);
}

RouteResult session_prelude(RelayServerState& state, http::Request& request, std::string_view id,
                            const PublicRoute& route) {
  const log::FieldScope on_session(log::kSessionField, std::string(id));
  auto auth = auth_precheck(request.headers(), *state.keys);
  if (!auth) return std::unexpected(auth.error());
  SessionPtr session = state.sessions.lookup(id);
  if (!session) return route_failure(404, std::string(kUnknownSession));
  // Read within the route's limit while listed as unverified: the session's bound of unverified
  // requests lets a newer one take the place of a body that is slow to come.
  auto body = read_body_yielding(state.body_waits, state.client_key(request.remote_address()),
                                 request, route.body_limit, std::string(id));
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
  return (state.actions.*std::get<SessionAction RouteActions::*>(route.action))(state, request,
                                                                                *body, session);
}

RouteResult route_request(RelayServerState& state, http::Request& request,
                          const PublicTarget& target) {
  const PublicRoute* matched = target.route();
  if (!matched || !route_served(state.actions, *matched)) return not_found();
  if (request.method() != matched->method)
    return route_failure(405, std::string(matched->method) + " only");
  switch (matched->auth) {
    case RouteAuth::None: {
      auto body = read_body_yielding(state.body_waits, state.client_key(request.remote_address()),
                                     request, matched->body_limit);
      if (!body) return std::unexpected(body.error());
      return provider_description(state.config.account_id, state.config.op_names);
    }
    case RouteAuth::SignedOpen:
      return open_prelude(state, request, *matched);
    case RouteAuth::SignedSession:
      return session_prelude(state, request, *target.session_id(), *matched);
  }
  return not_found();
}

}  // namespace

RouteResult route(RelayServerState& state, http::Request& request) {
  const auto started = std::chrono::steady_clock::now();
  const PublicTarget target(request.target());
  RouteResult result = route_request(state, request, target);
  const metrics::Route label = target.label();
  auto& m = metrics::registry();
  m.count_request(label, result ? result->status : result.error().status);
  m.time_request(label, std::chrono::steady_clock::now() - started);
  return result;
}

}  // namespace qv::core
