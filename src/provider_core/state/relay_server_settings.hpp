// What the Relay API server reads from its configuration (read-only once started), the public
// listener's HTTP settings among them, held as the HTTP server takes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_server/http_server.hpp"
#include "provider_core/types/config_types.hpp"

namespace qv::core {

struct RelayServerSettings {
  std::string account_id;
  std::vector<std::string> op_names;  // the served ops
  std::chrono::milliseconds fetch_wait{10'000};
  std::chrono::milliseconds result_wait{30'000};
  std::chrono::milliseconds session_idle_limit{60'000};
  std::chrono::milliseconds connect_timeout{5'000};
  std::shared_ptr<const DialMap> dial = std::make_shared<const DialMap>();
  std::uint64_t max_sessions = 64;
  std::uint64_t max_inflight_requests = 256;
  std::uint64_t max_open_requests_per_ip = 8;
  // The same as http.room_grace for a request waiting for its body at a full quota or in-flight
  // limit: none, since an honest request is listed only while it reads a body it sent at once,
  // and any grace lets a flood that sends faster than the grace lets waits ripen take every
  // place that frees up.
  std::chrono::milliseconds body_wait_grace{0};
  std::string session_id_prefix;  // every session id starts with it (empty: none)
  // A qv-req or qv-reject thread idle this long ends; tests shorten it.
  std::chrono::milliseconds request_thread_idle{3'000};
  // The public listener, handed to the HTTP server as it is (the server sets its counters):
  // listen address, head deadline, max_connections and max_connections_per_ip (32 here), the
  // IPv6 prefix length that every per-address rule counts by (the per-IP quota and the body
  // waits too), the room grace, the socket timeout (30 s; tests shorten it), PROXY protocol.
  http::HttpServerConfig http{.listen = {}, .max_connections_per_ip = 32, .trusted_proxies = {}};
};

}  // namespace qv::core
