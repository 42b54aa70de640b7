// The shipped HAProxy configurations against the public route table: HAProxy's description and
// open paths are the table's, every per-session route the router serves is matched by
// HAProxy's session_route pattern, and every alternative of that pattern is such a route, so a
// route added to the table (or dropped from it) cannot be forgotten in the proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "provider_core/ops/op_table.hpp"
#include "provider_core/routes/route_table.hpp"
#include "provider_core/routes/route_wiring.hpp"

namespace qv::test {
namespace {

using core::PublicRoute;
using core::PublicTarget;

const char* const kShippedHaproxyConfigs[] = {"deploy/haproxy/haproxy.cfg",
                                              "deploy/haproxy/haproxy-hosts.cfg"};

// The configuration's acl lines, by name: the text after "acl NAME <matcher> ".
std::map<std::string, std::string> acl_patterns(const std::string& file) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::map<std::string, std::string> acls;
  static const std::regex acl(R"(^\s*acl\s+(\S+)\s+(?:path|path_reg)\s+(\S+)\s*$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, acl)) acls[m[1].str()] = m[2].str();
  }
  return acls;
}

// The alternatives of the pattern's last "(a|b|...)" group.
std::set<std::string> last_group_alternatives(const std::string& pattern) {
  std::set<std::string> out;
  const auto open = pattern.rfind('(');
  const auto close = pattern.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return out;
  std::istringstream group(pattern.substr(open + 1, close - open - 1));
  for (std::string alt; std::getline(group, alt, '|');) out.insert(alt);
  return out;
}

// A table path with a well-formed session id in place of "{id}".
std::string with_session_id(std::string_view path, const std::string& id) {
  std::string out(path);
  if (const auto at = out.find("{id}"); at != std::string::npos) out.replace(at, 4, id);
  return out;
}

// The routes the router serves with the program's actions.
std::vector<const PublicRoute*> served_routes() {
  const core::RouteActions actions =
      core::make_route_actions(std::make_shared<const core::OpTable>());
  std::vector<const PublicRoute*> out;
  for (const PublicRoute& r : core::kPublicRoutes)
    if (core::route_served(actions, r)) out.push_back(&r);
  return out;
}

TEST(HaproxyRoutes, ShippedConfigurationsRouteExactlyTheTable) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const auto served = served_routes();
  ASSERT_EQ(served.size(), core::kPublicRoutes.size()) << "the program serves every route";
  for (const char* file : kShippedHaproxyConfigs) {
    SCOPED_TRACE(file);
    const auto acls = acl_patterns(file);
    ASSERT_TRUE(acls.contains("description_route") && acls.contains("open_route") &&
                acls.contains("session_route"));
    EXPECT_EQ(acls.at("description_route"), core::kDescriptionPath);
    EXPECT_EQ(acls.at("open_route"), core::kSessionsPath);
    const std::regex session_route(acls.at("session_route"));

    // Every route served is sent on: a per-session one by the session pattern (to the owning
    // instance), the others by their own acl.
    for (const PublicRoute* r : served) {
      const std::string target = with_session_id(r->path, id);
      EXPECT_EQ(std::regex_match(target, session_route), r->per_session()) << target;
    }
    // Every alternative of the pattern is a served per-session route.
    const auto alternatives = last_group_alternatives(acls.at("session_route"));
    EXPECT_FALSE(alternatives.empty());
    for (const std::string& segment : alternatives) {
      const std::string target = "/v2/sessions/" + id + "/" + segment;
      EXPECT_TRUE(std::regex_match(target, session_route)) << target;
      const PublicRoute* route = PublicTarget(target).route();
      EXPECT_TRUE(route && route->per_session() && std::ranges::count(served, route) == 1)
          << segment << " is in HAProxy's session_route but is no route of the table";
    }
    // What the router answers 404 is not sent on as a session route either.
    for (const std::string& target :
         {"/v2/sessions/" + id, "/v2/sessions/" + id + "/", "/v2/sessions/" + id + "/tls/x",
          "/v2/sessions/" + id + "/other", "/v2/sessions/" + std::string(32, 'A') + "/tls",
          "/v2/sessions/" + id.substr(1) + "/tls"}) {
      EXPECT_EQ(PublicTarget(target).route(), nullptr) << target;
      EXPECT_FALSE(std::regex_match(target, session_route)) << target;
    }
  }
}

}  // namespace
}  // namespace qv::test
