// Health: shutting down, draining, then the public listener, the control listener, the trusted
// keys. Readiness: the same, and not before start-up is complete.
#include "sidecar/operator_view.hpp"

#include <variant>

#include "provider_core/keys/notary_keys.hpp"
#include "sidecar/args.hpp"
#include "sidecar/build_info.hpp"
#include "sidecar/config.hpp"

namespace qv::sidecar {

std::vector<LimitValue> configured_limits(const SidecarConfig& config,
                                          const core::RelayServerSettings& adjusted) {
  return {
      {"max_sessions", adjusted.max_sessions},
      {"max_inflight", adjusted.max_inflight_requests},
      {"max_connections", adjusted.http.max_connections},
      {"max_per_ip", adjusted.max_open_requests_per_ip},
      {"max_connections_per_ip", adjusted.http.max_connections_per_ip},
      {"drain_timeout_secs", static_cast<std::uint64_t>(config.drain_timeout.count())},
  };
}

std::optional<std::uint64_t> key_stale_limit(const SidecarConfig& config) {
  // The staleness limit applies to this key source alone; for another, nullopt makes the metric
  // disappear from the text.
  if (!std::holds_alternative<core::NearKeySource>(config.relay.key_source)) return std::nullopt;
  return static_cast<std::uint64_t>(config.relay.key_stale_after.count());
}

void OperatorView::set_configuration(std::vector<LimitValue> limits,
                                     std::optional<std::uint64_t> key_stale_limit_seconds) {
  std::lock_guard lock(mu_);
  limits_ = std::move(limits);
  key_stale_limit_seconds_ = key_stale_limit_seconds;
}

void OperatorView::set_relay(std::shared_ptr<core::RelayServerState> relay) {
  std::lock_guard lock(mu_);
  relay_ = std::move(relay);
}

void OperatorView::set_control(std::function<std::uint64_t()> open_connections) {
  std::lock_guard lock(mu_);
  control_connections_ = std::move(open_connections);
}

void OperatorView::set_started() {
  std::lock_guard lock(mu_);
  started_ = true;
}

void OperatorView::set_draining() {
  std::lock_guard lock(mu_);
  draining_ = true;
}

void OperatorView::set_stopping() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

void OperatorView::clear() {
  std::shared_ptr<core::RelayServerState> relay;  // released after the lock
  // Waits for a scrape in progress. After clear returns, the control callback is no longer running
  // or reachable from here, so what it refers to can be torn down.
  std::lock_guard lock(mu_);
  relay = std::move(relay_);
  relay_.reset();
  control_connections_ = nullptr;
}

// The first match wins, so a broader state hides its consequences: once stopping is set, the
// answer is "shutting down" even if draining is set and the relay is gone.
std::optional<std::string> OperatorView::unhealthy_reason() const {
  std::lock_guard lock(mu_);
  if (stopping_) return "shutting down";
  if (draining_) return "draining";
  // The relay can still be attached while its own shutdown flag is set, and that counts as not
  // listening.
  if (!relay_ || relay_->shutdown.load()) return "public API not listening";
  if (!control_connections_) return "control API not listening";
  // Trust is counted against the current time, so health can change without any setter being
  // called.
  if (!relay_->keys || relay_->keys->count_trusted(core::unix_now_secs()) == 0)
    return "no trusted notary keys";
  return std::nullopt;
}

std::optional<std::string> OperatorView::not_ready_reason() const {
  {
    std::lock_guard lock(mu_);
    if (!started_ && !stopping_ && !draining_) return "starting";
  }
  return unhealthy_reason();
}

ScrapeValues OperatorView::scrape_values() const {
  ScrapeValues v;
  v.version = kProgramVersion;
  v.revision = build_revision();
  // Read before taking the lock, so that collecting process figures does not hold up the setters.
  v.process = read_process_stats();
  std::lock_guard lock(mu_);
  v.draining = draining_;
  v.limits = limits_;
  v.key_stale_limit_seconds = key_stale_limit_seconds_;
  // Without a relay, before set_relay or after clear, these figures keep their default of 0 and
  // the scrape still succeeds.
  if (relay_) {
    v.requests_in_flight = relay_->inflight.load();
    if (relay_->http) v.connections_public = relay_->http->open_connections();
    v.replay_cache_entries = relay_->replay.size();
    if (relay_->keys) v.notary_keys_trusted = relay_->keys->count_trusted(core::unix_now_secs());
  }
  // Runs with the mutex held, so the callback should be quick and must not call back into this
  // object.
  if (control_connections_) v.connections_control = control_connections_();
  return v;
}

}  // namespace qv::sidecar
