// Start and shutdown of the Relay API server and its two long-lived threads.
#include "provider_core/server/relay_server.hpp"
#include "provider_core/admission/request_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "provider_core/routes/router.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/metrics.hpp"
#include "util/thread.hpp"

namespace qv::core {

namespace {

// How long the shutdown lets running requests write their replies before it closes every
// public connection.
constexpr auto kShutdownReplyGrace = std::chrono::milliseconds(250);

// Brings the server up and takes it down. start binds the listener, builds the shared state and
// then spawns the accept and reaper threads, each holding its own reference to that state.
// begin_drain raises a flag that the opening route reads, and drained reports when no open or
// session is left. shutdown raises another flag, wakes the threads, closes the sessions and joins
// the threads and pools; the destructor runs it too.
std::string sorted_op_list(std::vector<std::string> names) {
  std::ranges::sort(names);
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += json::quote(names[i]);
  }
  return out + "]";
}

}  // namespace

Result<RelayServer::Prepared> RelayServer::prepare(RelayServerSettings settings) {
  if (settings.op_names.empty()) return fail("no ops registered");
  adjust_limits(settings);
  return Prepared(std::move(settings));
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayServerSettings settings,
                                                        std::shared_ptr<const NotaryKeySet> keys,
                                                        RouteActions actions, RouteFn route_fn) {
  auto prepared = prepare(std::move(settings));
  if (!prepared) return std::unexpected(prepared.error());
  return start(std::move(*prepared), std::move(keys), std::move(actions), route_fn);
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(Prepared prepared,
                                                        std::shared_ptr<const NotaryKeySet> keys,
                                                        RouteActions actions, RouteFn route_fn) {
  RelayServerSettings& settings = prepared.settings_;
  settings.http.counters = &metrics::registry().public_connections;
  auto http = http::HttpServer::create(settings.http);
  if (!http) return fail(fmt::format("bind failed: {}", http.error().message()));

  std::unique_ptr<RelayServer> server(new RelayServer());
  server->state_ =
      std::make_shared<RelayServerState>(std::move(settings), std::move(keys), std::move(actions));
  server->state_->http = std::move(*http);
  if (!route_fn) route_fn = &route;

  auto accept = spawn_named("qv-accept",
                            [state = server->state_, route_fn] { request_loop(state, route_fn); });
  if (!accept) return std::unexpected(accept.error());  // the server's destructor cleans up
  server->accept_thread_ = std::move(*accept);

  auto reaper = spawn_named("qv-reaper", [state = server->state_] {
    reap_sessions(state->sessions, state->shutdown, state->config.session_idle_limit,
                  state->reaper_wake);
  });
  if (!reaper) return std::unexpected(reaper.error());
  server->reaper_thread_ = std::move(*reaper);

  const auto& config = server->state_->config;
  log::server().info("qv-relay/2 sidecar for {} listening on {}, ops: {}",
                     log::outside(config.account_id), server->local_address().to_string(),
                     log::outside(sorted_op_list(config.op_names)));
  return server;
}

RelayServer::~RelayServer() {
  shutdown();
}

net::SocketAddress RelayServer::local_address() const {
  return state_->http->local_address();
}

// Counts the two pools; the accept and reaper threads are not included.
std::size_t RelayServer::request_threads() const {
  return state_->request_pool.threads() + state_->reject_pool.threads();
}

// Existing sessions carry on. An open raises `opening` before it reads this flag, so it either
// sees the flag or is seen by drained.
void RelayServer::begin_drain() {
  state_->draining.store(true);
}

std::size_t RelayServer::sessions_open() const {
  return state_->sessions.size();
}

bool RelayServer::drained() const {
  // Opens first: one that ends after this read has put its session in the table already.
  if (state_->opening.load() != 0) return false;
  // Read in the other order, an open could insert its session after the table looked empty and
  // finish before `opening` was read, giving a false true.
  return state_->sessions.size() == 0;
}

// Blocks until both threads have ended, but asks neither of them to stop.
void RelayServer::wait() {
  if (accept_thread_.joinable()) accept_thread_.join();
  if (reaper_thread_.joinable()) reaper_thread_.join();
}

void RelayServer::shutdown() {
  if (shut_down_ || !state_) return;
  shut_down_ = true;
  state_->shutdown.store(true);
  if (state_->http) state_->http->unblock();
  state_->reaper_wake.wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& session : state_->sessions.take_all()) {
    close_session(*session, std::string(kShutdownReason));
  }
  if (reaper_thread_.joinable()) reaper_thread_.join();
  // The closes above end the waits of the requests on those sessions, whose replies (503 for an
  // open still waiting for its fetch) a reading client gets within moments: they have a short
  // grace. Then the public listener and every public connection are closed, so that no request
  // thread waits on a client any longer (a reply that the client does not read, a reply
  // waiting for its turn behind one, a body that does not come all end at once), and every
  // request and reject thread, idle or busy, is joined before the HTTP server goes away with
  // the last reference to the state.
  const auto grace_end = std::chrono::steady_clock::now() + kShutdownReplyGrace;
  while (state_->request_pool.busy() + state_->reject_pool.busy() != 0 &&
         std::chrono::steady_clock::now() < grace_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (state_->http) state_->http->close();
  state_->request_pool.stop();
  state_->reject_pool.stop();
  // An opening request that was still running may have inserted a session meanwhile.
  for (auto& session : state_->sessions.take_all()) {
    close_session(*session, std::string(kShutdownReason));
  }
}

}  // namespace qv::core
