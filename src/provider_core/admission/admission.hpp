// provider_core/admission (floor 6): which public requests run now and which get a 503 (the
// non-session, per-IP and in-flight limits), and the qv-accept loop that runs them
// (request_loop.hpp). Uses: types/, auth/ (header pre-check), state/, routes/ (route labels).
// Used by: server/.
//
// Admission of public requests (the qv-accept loop): classification as addressed to a live
// session or not, the non-session, per-IP and in-flight limits, request threads, bounded
// 503 reject threads, and the reply writer shared by all Relay API routes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http_server/http_server.hpp"
#include "provider_core/state/relay_server_state.hpp"
#include "provider_core/types/reply.hpp"

namespace qv::core {

inline constexpr std::string_view kServerBusy = "server busy: too many requests in flight";
// Requests whose place was taken at a full non-session quota that may still hold theirs while
// their threads finish (each is answered 503 within moments of its read ending).
inline constexpr std::uint64_t kMaxDisplacedWaits = 16;

// The slots one admitted request holds: the in-flight slot, the non-session slot if taken and
// the per-IP slot if taken. Released (in that order) exactly once, when the guard is destroyed.
class AdmissionGuard {
 public:
  AdmissionGuard(RelayServerState& state, bool non_session, std::optional<std::string> ip)
      : state_(&state), non_session_(non_session), ip_(std::move(ip)) {}
  AdmissionGuard(AdmissionGuard&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)),
        non_session_(o.non_session_),
        ip_(std::move(o.ip_)) {}
  AdmissionGuard& operator=(AdmissionGuard&&) = delete;
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;
  ~AdmissionGuard();

  bool non_session() const { return non_session_; }
  const std::optional<std::string>& per_ip() const { return ip_; }

 private:
  RelayServerState* state_;
  bool non_session_;
  std::optional<std::string> ip_;
};

// The session id a target addresses when it names a live session ("/v2/sessions/" + 32
// lower-case hex digits, then "/" or the end, and the session is in the table, not expired and
// not closed).
bool addresses_live_session(RelayServerState& state, std::string_view target);

// The admission decision for one request: no I/O, no body work. Gives the slots on admission,
// none on refusal (everything taken was given back). At a full non-session quota or in-flight
// limit it may end the body read of an older unverified request (BodyWaits::displace_for) to
// take its place. Per-address counts use the client's key (IPv6 clients by network).
std::optional<AdmissionGuard> admit(RelayServerState& state, std::string_view target,
                                    std::span<const http::Header> headers,
                                    const std::optional<net::SocketAddress>& remote);

}  // namespace qv::core
