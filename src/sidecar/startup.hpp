// Start-up and shutdown of the sidecar: the control API, the handler client, the op table, the
// notary key source and the Relay API server, started in a fixed order; and their orderly stop.
#pragma once

#include <chrono>
#include <memory>

#include "provider_core/keys/key_poller.hpp"
#include "provider_core/server/relay_server.hpp"
#include "sidecar/config.hpp"
#include "sidecar/control_api.hpp"
#include "sidecar/metrics_api.hpp"
#include "sidecar/operator_view.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace qv::sidecar {

// Everything start() brought up. Releasing it runs shutdown().
class SidecarHandle {
 public:
  SidecarHandle() = default;
  SidecarHandle(SidecarHandle&&) = default;
  SidecarHandle& operator=(SidecarHandle&&) = delete;
  SidecarHandle(const SidecarHandle&) = delete;
  SidecarHandle& operator=(const SidecarHandle&) = delete;
  ~SidecarHandle();

  // Blocks until the Relay API server's threads (qv-accept, then qv-reaper) have ended.
  void wait();
  // In order: stop the control API (qv-control joined); stop the Relay API server (admission
  // stopped, every session closed with "server shutting down", its threads joined); let control
  // requests still answering (a fetch told its session closed) finish, bounded; stop and join
  // the key poller. Safe to call twice and on a partly started handle.
  void shutdown();
  // Starts a drain: /healthz answers 503 "draining", new opens get 503 "server draining", the
  // open sessions go on. shutdown() ends it.
  void begin_drain();
  // Sessions open (0 on a handle without a Relay API server).
  std::size_t sessions_open() const;
  // No session open and no open in progress.
  bool drained() const;

  // SIGHUP: with contract keys, polls them at once; with static keys there is nothing to reload
  // (logged at info). Serving goes on either way.
  void reload();
  // When the Relay API's request loop (qv-accept) last ran; the epoch when it never did.
  std::chrono::steady_clock::time_point request_loop_beat() const;

  net::SocketAddress public_address() const;
  net::SocketAddress control_address() const;
  // The operator listener's address; empty when --metrics-listen is off.
  net::SocketAddress metrics_address() const;

 private:
  friend Result<SidecarHandle> start(const SidecarConfig& config);

  std::unique_ptr<ControlApi> control_;
  std::unique_ptr<core::KeyPoller> key_poller_;
  std::unique_ptr<core::RelayServer> relay_;
  // The operator listener and what it reports on (with --metrics-listen only).
  std::shared_ptr<OperatorView> operator_view_;
  std::unique_ptr<MetricsApi> metrics_;
};

// The start-up sequence: the operator listener when configured (it answers /healthz with 503
// until the rest is up), control checks, control API bound, handler client, op table, Relay API
// server (key source, public listener, qv-accept, qv-reaper), qv-control. On failure everything
// already started is stopped before the error is returned.
Result<SidecarHandle> start(const SidecarConfig& config);

// "http://" and the bound address (IPv6 in brackets).
std::string control_url_for(const net::SocketAddress& bound);

}  // namespace qv::sidecar
