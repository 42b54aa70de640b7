// The admission decision: classify a request as addressed to a live session or not and count it
// against the non-session, per-IP and in-flight limits; at a full non-session quota or in-flight
// limit, take the place of a request still waiting for its body (BodyWaits::displace_for).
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
  bool needs_room = false;  // the quota is full: the newcomer has to take a waiting one's place
  std::optional<std::string> ip;
  const std::string key = state.client_key(remote);
  auto give_back = [&] {
    if (non_session) state.non_session.fetch_sub(1);
    if (ip) state.per_ip.release(*ip);
  };
  if (!addresses_live_session(state, target)) {
    non_session = true;
    needs_room = state.non_session.fetch_add(1) >= state.non_session_quota();
    const std::uint64_t per_ip_limit = state.config.max_open_requests_per_ip;
    if (per_ip_limit != 0 && remote && !auth_precheck_passes(headers, *state.keys)) {
      if (!state.per_ip.try_acquire(key, per_ip_limit)) {
        give_back();
        metrics::registry().admission_refusals[metrics::AdmissionCause::PerIp].add();
        return std::nullopt;
      }
      ip = key;
    }
  }
  const bool inflight_full = state.inflight.fetch_add(1) >= state.config.max_inflight_requests;
  // At a full quota or in-flight limit, once the per-IP limit let the newcomer in, it may take
  // the place of a request still waiting for its body and not yet verified (BodyWaits): that
  // one is answered 503 and keeps counting until its thread is done, at most kMaxDisplacedWaits
  // above the limits. Being a non-session request, it frees a place under both.
  if ((needs_room || inflight_full) &&
      !state.body_waits.displace_for(key, kMaxDisplacedWaits, state.config.body_wait_grace)) {
    state.inflight.fetch_sub(1);
    give_back();
    metrics::registry()
        .admission_refusals[inflight_full ? metrics::AdmissionCause::Inflight
                                          : metrics::AdmissionCause::NonSession]
        .add();
    return std::nullopt;
  }
  return AdmissionGuard(state, non_session, std::move(ip));
}

}  // namespace qv::core
