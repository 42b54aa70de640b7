// provider_core/state (floor 3): the Relay API server's shared state (here), its settings
// (relay_server_settings.hpp) and the route action contract (route_actions.hpp) that tag/ and
// result/ implement.
// Uses: types/, keys/, auth/, session/. Used by: relay/, tag/, result/, routes/, admission/,
// server/, sidecar.
//
// The Relay API server's shared state: configuration, shutdown flag, admission counters,
// per-client-IP request counts, session table, replay cache, key set, route actions and the
// public HTTP server instance. Shared by reference among qv-accept, qv-reaper, qv-req and
// qv-reject threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_server/http_server.hpp"
#include "provider_core/auth/body_waits.hpp"
#include "provider_core/auth/replay_cache.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/session/session.hpp"
#include "provider_core/state/relay_server_settings.hpp"
#include "provider_core/state/route_actions.hpp"
#include "util/net.hpp"
#include "util/thread_pool.hpp"

namespace qv::core {

// At most this many qv-reject threads write 503 replies at once.
inline constexpr std::uint64_t kMaxRejectThreads = 32;
// Refusals that may wait for a qv-reject thread while all of them are busy.
inline constexpr std::size_t kMaxQueuedRefusals = 1024;

// Open requests per client IP (port ignored); an entry exists only while its count is above 0.
// Its lock is never held together with another lock.
class PerIpCounts {
 public:
  // Takes a slot when the address's count is below `limit`.
  bool try_acquire(const std::string& ip, std::uint64_t limit);
  void release(const std::string& ip);
  std::size_t entries() const;
  std::uint64_t count(const std::string& ip) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

class RelayServerState {
 public:
  RelayServerState(RelayServerSettings settings, std::shared_ptr<const NotaryKeySet> keys,
                   RouteActions actions);

  const RelayServerSettings config;
  const std::shared_ptr<const NotaryKeySet> keys;
  const RouteActions actions;

  std::atomic<bool> shutdown{false};
  // Set when a drain begins: new opens are refused, live sessions go on.
  std::atomic<bool> draining{false};
  // Opens past the drain check and not yet done: with the session table, what a drain waits for.
  std::atomic<std::uint64_t> opening{0};
  std::atomic<std::uint64_t> inflight{0};        // admitted requests whose thread runs
  std::atomic<std::uint64_t> non_session{0};     // of those, not addressed to a live session
  std::atomic<std::uint64_t> reject_threads{0};  // qv-reject threads writing a 503
  // steady_clock ticks at qv-accept's latest pass, at least one per queue wait (200 ms): the
  // service watchdog is fed only while it moves.
  std::atomic<std::int64_t> request_loop_beat{0};
  PerIpCounts per_ip;
  // Requests per live session id admitted and not yet verified (admission's session bound).
  PerIpCounts per_session;
  BodyWaits body_waits;  // non-session requests still reading their bodies, unverified
  SessionTable sessions;
  ReplayCache replay;
  ReaperWake reaper_wake;  // lets shutdown end the reaper's sleep at once
  // The public HTTP server instance; set before qv-accept starts.
  std::shared_ptr<http::HttpServer> http;

  // max_inflight_requests - max_sessions, at least 1.
  std::uint64_t non_session_quota() const;
  // The key a client counts under for the per-address rules: its IP, or for IPv6 its network
  // of http.ipv6_prefix_len bits; empty without an address.
  std::string client_key(const std::optional<net::SocketAddress>& remote) const;

  // The qv-req threads (at most max_inflight_requests) and the qv-reject threads (at most
  // kMaxRejectThreads). The server's shutdown stops both, joining every thread; declared last,
  // so they are gone before anything their jobs use.
  ThreadPool request_pool;
  ThreadPool reject_pool;
};

}  // namespace qv::core
