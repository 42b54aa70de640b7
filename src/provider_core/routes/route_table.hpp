// The public route table: every route's method, path, body limit, authentication, action and
// metrics label in one place; and the one parse of a request target (PublicTarget) that
// admission, the router and the route label each ask for what they need. HAProxy's
// session_route pattern (deploy/haproxy/*.cfg) is checked against this table by
// tests/deploy/haproxy_routes_test.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "provider_core/state/route_actions.hpp"
#include "util/metrics.hpp"

namespace qv::core {

inline constexpr std::string_view kDescriptionPath = "/.well-known/qv-provider.json";
inline constexpr std::string_view kSessionsPath = "/v2/sessions";
// How a per-session route's path is written in the table: this, then the route's segment.
inline constexpr std::string_view kSessionRoutePrefix = "/v2/sessions/{id}/";

// What the router checks before a route's action runs (its preludes in router.cpp).
enum class RouteAuth : std::uint8_t {
  None,           // nothing: the body is read within the limit and the action runs
  SignedOpen,     // the notary's signature over the body, the drain flag, the replay cache
  SignedSession,  // the notary's signature over the body, for a session of the table, unexpired
};

// The router's own action: the provider description document.
struct DescriptionDocument {};
// A route's action: the description document, or a member of RouteActions (left empty there,
// the route is not served).
using RouteAction =
    std::variant<DescriptionDocument, OpenAction RouteActions::*, SessionAction RouteActions::*>;

struct PublicRoute {
  metrics::Route label;
  std::string_view method;
  // A fixed path, or kSessionRoutePrefix and the segment after the session id.
  std::string_view path;
  std::uint64_t body_limit;
  RouteAuth auth;
  RouteAction action;

  constexpr bool per_session() const { return path.starts_with(kSessionRoutePrefix); }
  // The segment after the session id (per-session routes only).
  constexpr std::string_view segment() const { return path.substr(kSessionRoutePrefix.size()); }
};

// The public API: label, method, path, body limit in bytes, authentication, action.
inline constexpr std::array<PublicRoute, 8> kPublicRoutes = [] {
  using enum metrics::Route;
  using enum RouteAuth;
  using A = RouteActions;
  return std::array<PublicRoute, 8>{{
      {Description, "GET", kDescriptionPath, 1024, None, DescriptionDocument{}},
      {Open, "POST", kSessionsPath, 65536, SignedOpen, &A::open_session},
      {Tls, "POST", "/v2/sessions/{id}/tls", 1048576, SignedSession, &A::relay_tls},
      {Tag1, "POST", "/v2/sessions/{id}/tag1", 65536, SignedSession, &A::tag1},
      {Tag2, "POST", "/v2/sessions/{id}/tag2", 528400, SignedSession, &A::tag2},
      {Result, "POST", "/v2/sessions/{id}/result", 25165824, SignedSession, &A::deliver_result},
      {Output, "POST", "/v2/sessions/{id}/output", 1024, SignedSession, &A::session_output},
      {Close, "POST", "/v2/sessions/{id}/close", 1024, SignedSession, &A::close_by_notary},
  }};
}();

// The table against itself and against the metrics label list (util cannot see this table, so
// it keeps the labels alone): each label but Other names exactly one route, and a route's
// authentication fits its action.
consteval bool route_table_is_consistent() {
  std::array<int, static_cast<std::size_t>(metrics::Route::Count)> uses{};
  for (const PublicRoute& r : kPublicRoutes) {
    ++uses[static_cast<std::size_t>(r.label)];
    const bool fits =
        r.auth == RouteAuth::None ? std::holds_alternative<DescriptionDocument>(r.action)
        : r.auth == RouteAuth::SignedOpen
            ? std::holds_alternative<OpenAction RouteActions::*>(r.action) && !r.per_session()
            : std::holds_alternative<SessionAction RouteActions::*>(r.action) && r.per_session();
    if (!fits) return false;
  }
  for (std::size_t i = 0; i < uses.size(); ++i)
    if (uses[i] != (i == static_cast<std::size_t>(metrics::Route::Other) ? 0 : 1)) return false;
  return true;
}
static_assert(route_table_is_consistent(), "kPublicRoutes and metrics::Route must agree");

// The table's route of a label (each label but Other has one).
consteval const PublicRoute& route_of(metrics::Route label) {
  return *std::ranges::find(kPublicRoutes, label, &PublicRoute::label);
}
inline constexpr std::uint64_t kResultBodyLimit = route_of(metrics::Route::Result).body_limit;

// Whether `actions` serves the route (the description document always is).
bool route_served(const RouteActions& actions, const PublicRoute& route);

// A public request target, parsed once: its path and query, the session it names and its route.
//
// Two rules read the path, and they differ on purpose after a session id:
//   - admission classifies by the id alone (session_id()): "/v2/sessions/{id}" followed by any
//     rest, or none, is a request for that session, so that its place is counted under the
//     session whatever the rest says;
//   - the router and the route label (route()) take only the table's paths: "/v2/sessions/{id}"
//     with a rest the table does not serve, or none, is no route (404 "not found", label other).
class PublicTarget {
 public:
  explicit PublicTarget(std::string_view target);

  std::string_view path() const { return path_; }    // before the first "?"
  std::string_view query() const { return query_; }  // after it, empty without one
  // The well-formed session id after "/v2/sessions/", up to the next "/" or the end.
  std::optional<std::string_view> session_id() const { return session_id_; }
  // The table's route for the path (whatever the method), or null.
  const PublicRoute* route() const { return route_; }
  metrics::Route label() const { return route_ ? route_->label : metrics::Route::Other; }

 private:
  std::string_view path_;
  std::string_view query_;
  std::optional<std::string_view> session_id_;
  const PublicRoute* route_ = nullptr;
};

}  // namespace qv::core
