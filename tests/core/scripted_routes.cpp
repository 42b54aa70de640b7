// The scripted route, its two gates and the fixture that serves it.
#include "core/scripted_routes.hpp"

#include <stdexcept>
#include <string>

#include "core/loopback_settings.hpp"

namespace qv::test {

using namespace std::chrono_literals;

// Serves replies chosen by path and lets a test hold requests at two gates shared by the whole
// process. SetUp closes the gates left open by the previous test, start launches the server with
// scripted_route, and TearDown opens both before it destroys the server.
RouteGate& route_gate() {
  static RouteGate gate;
  return gate;
}

RouteGate& second_gate() {
  static RouteGate gate;
  return gate;
}

core::RouteResult scripted_route(core::RelayServerState&, http::Request& request) {
  RouteGate& gate = route_gate();
  ++gate.running;
  // The destructor lowers the count on a normal return and on the "/throw" exception alike, so a
  // fault cannot leave running raised for later tests.
  struct Done {
    RouteGate& gate;
    ~Done() { --gate.running; }
  } done{gate};
  const std::string& path = request.target();
  if (path == "/slow") {
    gate.pass();
    return core::bytes_reply("slow", false);
  }
  if (path == "/shut") {
    gate.pass();
    request.shutdown_connection();
    // The route still counts as running while it waits here, which lets a test see the connection
    // end before the route returns.
    second_gate().pass();
    return core::bytes_reply("shut", false);
  }
  if (path == "/throw") throw std::runtime_error("injected route fault");
  if (path == "/big") return core::bytes_reply(std::string(kBigBodyBytes, 'b'), false);
  return core::bytes_reply("fast", false);
}

core::RelayServerSettings scripted_settings(std::uint64_t max_sessions,
                                            std::uint64_t max_inflight) {
  core::RelayServerSettings s = loopback_settings();
  s.http.max_connections = 200;
  s.max_sessions = max_sessions;
  s.max_inflight_requests = max_inflight;
  s.request_thread_idle = 200ms;
  return s;
}

void ScriptedServerTest::SetUp() {
  route_gate().close();
  second_gate().close();
}

void ScriptedServerTest::TearDown() {
  route_gate().open();
  second_gate().open();
  server.reset();
}

void ScriptedServerTest::start(core::RelayServerSettings settings) {
  auto started =
      core::RelayServer::start(std::move(settings), core::NotaryKeySet::make_static({}, false),
                               core::RouteActions{}, &scripted_route);
  // On failure this leaves start() before the move, so server stays null.
  ASSERT_TRUE(started) << started.error().message();
  server = std::move(*started);
}

}  // namespace qv::test
