// The parse of a public request target against the route table, and whether a route is served.
#include "provider_core/routes/route_table.hpp"

#include <type_traits>

#include "provider_core/session/session.hpp"

namespace qv::core {

namespace {

// The table's fixed-path route for `path`, or null.
const PublicRoute* fixed_route(std::string_view path) {
  for (const PublicRoute& r : kPublicRoutes)
    if (!r.per_session() && r.path == path) return &r;
  return nullptr;
}

// The table's per-session route whose segment is `segment`, or null.
const PublicRoute* route_after_session_id(std::string_view segment) {
  for (const PublicRoute& r : kPublicRoutes)
    if (r.per_session() && r.segment() == segment) return &r;
  return nullptr;
}

}  // namespace

PublicTarget::PublicTarget(std::string_view target) {
  const auto q = target.find('?');
  path_ = target.substr(0, q);
  if (q != std::string_view::npos) query_ = target.substr(q + 1);

  route_ = fixed_route(path_);
  if (route_ || !path_.starts_with(kSessionsPath)) return;
  std::string_view rest = path_.substr(kSessionsPath.size());
  if (!rest.starts_with('/')) return;
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  const std::string_view id = rest.substr(0, slash);
  if (!is_session_id(id)) return;
  session_id_ = id;
  // The rest after the id: the router's rule wants "/" and a segment of the table.
  if (slash != std::string_view::npos) route_ = route_after_session_id(rest.substr(slash + 1));
}

bool route_served(const RouteActions& actions, const PublicRoute& route) {
  return std::visit(
      [&](const auto& action) {
        if constexpr (std::is_same_v<std::decay_t<decltype(action)>, DescriptionDocument>) {
          return true;
        } else {
          return static_cast<bool>(actions.*action);
        }
      },
      route.action);
}

}  // namespace qv::core
