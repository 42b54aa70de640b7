// The admission decision: classify a request as addressed to a live session or not and count it
// against the non-session, per-IP and in-flight limits.
#include "provider_core/admission/admission.hpp"

#include <fmt/format.h>

#include "provider_core/auth/auth.hpp"
#include "util/metrics.hpp"

namespace qv::core {

AdmissionGuard::~AdmissionGuard() {
  if (!state_) return;
  state_->inflight.fetch_sub(1);
  if (non_session_) state_->non_session.fetch_sub(1);
  if (ip_) state_->per_ip.release(*ip_);
}

bool addresses_live_session(RelayServerState& state, std::string_view target) {
  constexpr std::string_view kPrefix = "/v2/sessions/";
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  const std::string_view id = path.substr(0, path.find('/'));
  if (!is_session_id(id)) return false;
  return state.sessions.find_live(id) != nullptr;
}

std::optional<AdmissionGuard> admit(RelayServerState& state, std::string_view target,
                                    std::span<const http::Header> headers,
                                    const std::optional<net::SocketAddress>& remote) {
  bool non_session = false;
  std::optional<std::string> ip;
  if (!addresses_live_session(state, target)) {
    if (state.non_session.fetch_add(1) >= state.non_session_quota()) {
      state.non_session.fetch_sub(1);
      metrics::registry().admission_refusals[metrics::AdmissionCause::NonSession].add();
      return std::nullopt;
    }
    non_session = true;
    const std::uint64_t per_ip_limit = state.config.max_open_requests_per_ip;
    if (per_ip_limit != 0 && remote && !auth_precheck_passes(headers, *state.keys)) {
      std::string address = remote->ip_string();
      if (!state.per_ip.try_acquire(address, per_ip_limit)) {
        state.non_session.fetch_sub(1);
        metrics::registry().admission_refusals[metrics::AdmissionCause::PerIp].add();
        return std::nullopt;
      }
      ip = std::move(address);
    }
  }
  if (state.inflight.fetch_add(1) >= state.config.max_inflight_requests) {
    state.inflight.fetch_sub(1);
    if (non_session) state.non_session.fetch_sub(1);
    if (ip) state.per_ip.release(*ip);
    metrics::registry().admission_refusals[metrics::AdmissionCause::Inflight].add();
    return std::nullopt;
  }
  return AdmissionGuard(state, non_session, std::move(ip));
}

}  // namespace qv::core
