// The admission decision: classify a request as addressed to a live session or not and count it
// against the non-session, per-IP, per-session and in-flight limits (the per-IP and per-session
// slots only until the request is verified); at a full non-session quota or in-flight limit, take
// the place of a request still waiting for its body (BodyWaits::displace_for), and at a full
// session bound that of the session's oldest unverified one.
#include "provider_core/admission/admission.hpp"

#include <fmt/format.h>

#include "provider_core/routes/route_table.hpp"
#include "util/metrics.hpp"

namespace qv::core {

void UnverifiedSlots::release() {
  if (released_.exchange(true)) return;
  if (ip_) state_.per_ip.release(*ip_);
  if (session_) state_.per_session.release(*session_);
}

AdmissionGuard::~AdmissionGuard() {
  if (!state_) return;
  state_->inflight.fetch_sub(1);
  if (non_session_) state_->non_session.fetch_sub(1);
  unverified_.reset();
}

std::optional<std::string> live_session_id(RelayServerState& state, std::string_view target) {
  // Admission's rule: the session id alone, whatever follows it (PublicTarget).
  const std::optional<std::string_view> id = PublicTarget(target).session_id();
  if (!id || state.sessions.find_live(*id) == nullptr) return std::nullopt;
  return std::string(*id);
}

bool addresses_live_session(RelayServerState& state, std::string_view target) {
  return live_session_id(state, target).has_value();
}

std::optional<AdmissionGuard> take_request_slots(RelayServerState& state, std::string_view target,
                                                 std::span<const http::Header> headers,
                                                 const std::optional<net::SocketAddress>& remote) {
  // Notary headers are not looked at: what they claim is known only once the signature has been
  // verified, and until then the request counts like any other (UnverifiedSlots).
  (void)headers;
  // Everything that allocates comes before the first count is taken, so that a failed
  // allocation cannot leave a count behind.
  auto unverified = std::make_shared<UnverifiedSlots>(state, state.client_key(remote),
                                                      live_session_id(state, target));
  const std::string& key = unverified->key();
  const std::optional<std::string>& session = unverified->session();
  bool non_session = false;
  bool needs_room = false;  // the quota is full: the newcomer has to take a waiting one's place
  auto give_back = [&] {
    if (non_session) state.non_session.fetch_sub(1);
    unverified->release();
  };
  if (!session) {
    non_session = true;
    needs_room = state.non_session.fetch_add(1) >= state.non_session_quota();
  }
  const std::uint64_t per_ip_limit = state.config.max_open_requests_per_ip;
  if (per_ip_limit != 0 && remote) {
    if (!state.per_ip.try_acquire(key, per_ip_limit)) {
      give_back();
      metrics::registry().admission_refusals[metrics::AdmissionCause::PerIp].add();
      return std::nullopt;
    }
    unverified->take_ip();
  }
  if (session) {
    bool taken = state.per_session.try_acquire(*session, kMaxUnverifiedPerSession);
    // The session's oldest unverified request that has waited past the grace period gives way;
    // it keeps its slot until its thread is done, so the session holds at most twice its bound.
    if (!taken &&
        state.body_waits.displace_in_session(*session, kMaxDisplacedWaits, kSessionWaitGrace))
      taken = state.per_session.try_acquire(*session, 2 * kMaxUnverifiedPerSession);
    if (!taken) {
      give_back();
      metrics::registry().admission_refusals[metrics::AdmissionCause::PerIp].add();
      return std::nullopt;
    }
    unverified->take_session();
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
  return AdmissionGuard(state, non_session, std::move(unverified));
}

}  // namespace qv::core
