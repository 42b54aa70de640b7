// Configuration of the Relay API server: its notary key source, and the settings the server
// itself reads, held as it takes them; and the adjustment of its limits.
#pragma once

#include <chrono>

#include "provider_core/state/relay_server_settings.hpp"
#include "provider_core/types/config_types.hpp"

namespace qv::core {

struct RelayServerConfig {
  KeySource key_source;
  std::chrono::seconds key_poll_interval{60};
  std::chrono::seconds key_stale_after{600};
  bool trust_pending_builds = false;
  // Handed to RelayServer as it is, once the served op names and the listen address are in.
  RelayServerSettings server;
};

// Raises max_inflight_requests above max_sessions (+16) and then http.max_connections above
// max_inflight_requests (+64), saturating, with a warning on qv_provider_core::server for each
// raise. Never an error.
void adjust_limits(RelayServerSettings& settings);

}  // namespace qv::core
