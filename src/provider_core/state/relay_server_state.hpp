// provider_core/state (floor 3): the Relay API server's shared state (here) and the route action
// contract (route_actions.hpp) that tag/ and result/ implement.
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
#include "provider_core/state/route_actions.hpp"
#include "util/net.hpp"
#include "util/thread_pool.hpp"

namespace qv::core {

// At most this many qv-reject threads write 503 replies at once.
inline constexpr std::uint64_t kMaxRejectThreads = 32;
// Refusals that may wait for a qv-reject thread while all of them are busy.
inline constexpr std::size_t kMaxQueuedRefusals = 1024;

// What the Relay API server reads from the configuration (read-only once started).
struct RelayServerSettings {
  std::string account_id;
  std::vector<std::string> op_names;  // the served ops
  net::SocketAddress listen;
  std::chrono::milliseconds fetch_wait{10'000};
  std::chrono::milliseconds result_wait{30'000};
  std::chrono::milliseconds session_idle_limit{60'000};
  std::chrono::milliseconds request_read_deadline{10'000};
  std::chrono::milliseconds connect_timeout{5'000};
  std::shared_ptr<const DialMap> dial = std::make_shared<const DialMap>();
  std::uint64_t max_sessions = 64;
  std::uint64_t max_inflight_requests = 256;
  std::uint64_t max_connections = 512;
  std::uint64_t max_open_requests_per_ip = 8;
  std::uint64_t max_connections_per_ip = 32;
  // IPv6 clients count by their network of this many bits (1 to 128) for every per-address
  // rule: the connection cap and its eviction, the room rule, the per-IP quota, the body waits.
  unsigned ipv6_prefix_len = 64;
  // How long a connection is spared by the oldest-first room rule at the connection cap (when
  // no address is busier than a newcomer's); tests change it.
  std::chrono::milliseconds room_grace{100};
  // The same for a request waiting for its body at a full quota or in-flight limit: none, since
  // an honest request is listed only while it reads a body it sent at once, and any grace lets a
  // flood that sends faster than the grace lets waits ripen take every place that frees up.
  std::chrono::milliseconds body_wait_grace{0};
  // Idle limit and socket timeout of the public HTTP layer: 30 s; tests shorten it.
  std::chrono::milliseconds http_socket_timeout{30'000};
  std::string session_id_prefix;  // every session id starts with it (empty: none)
  bool proxy_protocol = false;    // the public listener takes PROXY protocol headers
  std::vector<net::Cidr> trusted_proxies;
  // A qv-req or qv-reject thread idle this long ends; tests shorten it.
  std::chrono::milliseconds request_thread_idle{3'000};
};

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
  // of ipv6_prefix_len bits; empty without an address.
  std::string client_key(const std::optional<net::SocketAddress>& remote) const;

  // The qv-req threads (at most max_inflight_requests) and the qv-reject threads (at most
  // kMaxRejectThreads). The server's shutdown stops both, joining every thread; declared last,
  // so they are gone before anything their jobs use.
  ThreadPool request_pool;
  ThreadPool reject_pool;
};

}  // namespace qv::core
