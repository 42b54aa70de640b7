// Route labels: the description path, the open path and the per-session segments.
#include "provider_core/routes/route_label.hpp"

#include <array>
#include <utility>

#include "provider_core/routes/router.hpp"
#include "provider_core/session/session.hpp"

namespace qv::core {

// Follows the same path rules as route_request, so a request is counted under the route it names
// even if the router then refuses its method or finds no such session.
metrics::Route route_label(std::string_view target) {
  using metrics::Route;
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kDescriptionPath) return Route::Description;
  if (!path.starts_with(kSessionsPath)) return Route::Other;
  std::string_view rest = path.substr(kSessionsPath.size());
  if (rest.empty()) return Route::Open;
  if (!rest.starts_with('/')) return Route::Other;
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || !is_session_id(rest.substr(0, slash))) return Route::Other;
  static constexpr std::array<std::pair<std::string_view, Route>, 6> kSegments{{
      {"tls", Route::Tls},
      {"tag1", Route::Tag1},
      {"tag2", Route::Tag2},
      {"result", Route::Result},
      {"output", Route::Output},
      {"close", Route::Close},
  }};
  // Takes everything after the second slash, so "tls" matches but "tls/" and "tls/x" end as Other,
  // just as the router finds no route for them.
  const std::string_view segment = rest.substr(slash + 1);
  for (const auto& [name, route] : kSegments) {
    if (segment == name) return route;
  }
  return Route::Other;
}

}  // namespace qv::core
