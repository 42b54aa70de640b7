// What the operator listener reports on: start-up hands it the parts as they come up, shutdown
// marks it stopping and takes them away again. Read only by scrapes, so a plain lock will do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "provider_core/state/relay_server_state.hpp"
#include "sidecar/metrics_text.hpp"

namespace qv::sidecar {

class OperatorView {
 public:
  // The public API is up (its listener bound, its loop started).
  void set_relay(std::shared_ptr<core::RelayServerState> relay);
  // The control API is up; the function counts its open connections.
  void set_control(std::function<std::uint64_t()> open_connections);
  // A drain has begun: health turns 503 "draining" and qv_draining reads 1.
  void set_draining();
  // Shutdown has begun: health turns 503 at once.
  void set_stopping();
  // Lets go of the parts (before they are destroyed).
  void clear();

  // Empty when healthy; otherwise the one-line reason.
  std::optional<std::string> unhealthy_reason() const;
  // The values read at scrape time (all but the listener's own connections).
  ScrapeValues scrape_values() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<core::RelayServerState> relay_;
  std::function<std::uint64_t()> control_connections_;
  bool draining_ = false;
  bool stopping_ = false;
};

}  // namespace qv::sidecar
