// What the operator listener reports on: start-up hands it the parts as they come up and marks
// itself complete, shutdown marks it stopping and takes them away again. Read only by scrapes and
// probes, so a plain lock will do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vector>

#include "provider_core/state/relay_server_state.hpp"
#include "sidecar/metrics_text.hpp"

namespace qv::sidecar {

struct SidecarConfig;

// The qv_limit gauges: the limits in force, `adjusted` being the Relay API server's settings
// after start-up raised what had to be raised. A new limit is one line here.
std::vector<LimitValue> configured_limits(const SidecarConfig& config,
                                          const core::RelayServerSettings& adjusted);

// The stale limit of polled keys (--key-stale-secs); none with static keys.
std::optional<std::uint64_t> key_stale_limit(const SidecarConfig& config);

class OperatorView {
 public:
  // The public API is up (its listener bound, its loop started).
  void set_relay(std::shared_ptr<core::RelayServerState> relay);
  // The configured limits and the key stale limit, reported from then on.
  void set_configuration(std::vector<LimitValue> limits,
                         std::optional<std::uint64_t> key_stale_limit_seconds);
  // The control API is up; the function counts its open connections.
  void set_control(std::function<std::uint64_t()> open_connections);
  // Start-up is complete (every part is up): readiness may turn 200 from now on.
  void set_started();
  // A drain has begun: health and readiness turn 503 "draining" and qv_draining reads 1.
  void set_draining();
  // Shutdown has begun: health turns 503 at once.
  void set_stopping();
  // Lets go of the parts (before they are destroyed).
  void clear();

  // Empty when healthy; otherwise the one-line reason (/healthz).
  std::optional<std::string> unhealthy_reason() const;
  // Empty when ready for new work; otherwise the one-line reason (/readyz): as unhealthy_reason,
  // and "starting" until set_started().
  std::optional<std::string> not_ready_reason() const;
  // The values read at scrape time (all but the listener's own connections).
  ScrapeValues scrape_values() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<core::RelayServerState> relay_;
  std::function<std::uint64_t()> control_connections_;
  bool started_ = false;
  bool draining_ = false;
  bool stopping_ = false;
  std::vector<LimitValue> limits_;
  std::optional<std::uint64_t> key_stale_limit_seconds_;
};

}  // namespace qv::sidecar
