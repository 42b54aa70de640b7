// Health: shutting down, draining, then the public listener, the control listener, the trusted
// keys.
#include "sidecar/operator_view.hpp"

#include "provider_core/keys/notary_keys.hpp"
#include "sidecar/args.hpp"

namespace qv::sidecar {

void OperatorView::set_relay(std::shared_ptr<core::RelayServerState> relay) {
  std::lock_guard lock(mu_);
  relay_ = std::move(relay);
}

void OperatorView::set_control(std::function<std::uint64_t()> open_connections) {
  std::lock_guard lock(mu_);
  control_connections_ = std::move(open_connections);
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
  std::lock_guard lock(mu_);
  relay = std::move(relay_);
  relay_.reset();
  control_connections_ = nullptr;
}

std::optional<std::string> OperatorView::unhealthy_reason() const {
  std::lock_guard lock(mu_);
  if (stopping_) return "shutting down";
  if (draining_) return "draining";
  if (!relay_ || relay_->shutdown.load()) return "public API not listening";
  if (!control_connections_) return "control API not listening";
  if (!relay_->keys || relay_->keys->count_trusted(core::unix_now_secs()) == 0)
    return "no trusted notary keys";
  return std::nullopt;
}

ScrapeValues OperatorView::scrape_values() const {
  ScrapeValues v;
  v.version = kProgramVersion;
  v.process = read_process_stats();
  std::lock_guard lock(mu_);
  v.draining = draining_;
  if (relay_) {
    if (relay_->http) v.connections_public = relay_->http->open_connections();
    v.replay_cache_entries = relay_->replay.size();
    if (relay_->keys) v.notary_keys_trusted = relay_->keys->count_trusted(core::unix_now_secs());
  }
  if (control_connections_) v.connections_control = control_connections_();
  return v;
}

}  // namespace qv::sidecar
