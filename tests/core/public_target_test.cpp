// The one parse of a public target: admission's rule (the session id alone) and the router's
// (the table's paths only) side by side, with the query split that both share.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "provider_core/routes/route_table.hpp"

namespace {

using qv::core::PublicTarget;
using qv::metrics::Route;

TEST(PublicTarget, AdmissionTakesTheIdAloneTheRouterOnlyTheTablesPaths) {
  const std::string id(32, 'a');
  const std::string s = "/v2/sessions/" + id;
  struct Case {
    std::string target;
    bool names_session;  // admission: a request for session `id`
    Route route;         // router and label: the table's route, or Other (404)
    std::string query;
  } cases[] = {
      {s + "/tls?wait_ms=10", true, Route::Tls, "wait_ms=10"},
      {s + "/close", true, Route::Close, ""},
      {s, true, Route::Other, ""},
      {s + "?x", true, Route::Other, "x"},
      {s + "/", true, Route::Other, ""},
      {s + "/tls/x", true, Route::Other, ""},
      {s + "/anything/else", true, Route::Other, ""},
      {s + "x/tls", false, Route::Other, ""},
      {"/v2/sessions/" + std::string(32, 'A') + "/tls", false, Route::Other, ""},
      {"/v2/sessions", false, Route::Open, ""},
      {"/v2/sessions?a?b", false, Route::Open, "a?b"},
      {"/v2/sessionsx/" + id + "/tls", false, Route::Other, ""},
      {"/.well-known/qv-provider.json", false, Route::Description, ""},
      {"", false, Route::Other, ""},
  };
  for (const auto& c : cases) {
    const PublicTarget t(c.target);
    EXPECT_EQ(t.session_id(), c.names_session ? std::optional<std::string_view>(id) : std::nullopt)
        << c.target;
    EXPECT_EQ(t.label(), c.route) << c.target;
    EXPECT_EQ(t.route() == nullptr, c.route == Route::Other) << c.target;
    EXPECT_EQ(t.query(), c.query) << c.target;
  }
}

}  // namespace
