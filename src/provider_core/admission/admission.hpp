// provider_core/admission (floor 6): which public requests run now and which get a 503 (the
// non-session, per-IP and in-flight limits), and the qv-accept loop that runs them
// (request_loop.hpp). Uses: types/, auth/ (header pre-check), state/, routes/ (the target parse
// and route labels). Used by: server/.
//
// Admission of public requests (the qv-accept loop): classification as addressed to a live
// session or not, the non-session, per-IP and in-flight limits, request threads, bounded
// 503 reject threads, and the reply writer shared by all Relay API routes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Requests for one live session that may hold a slot at once before their signatures are
// verified (an honest notary has two or three requests of a session out at a time, each verified
// within moments of arriving). At this bound, a newcomer may take the place of the session's
// oldest unverified request that has waited longer than kSessionWaitGrace.
inline constexpr std::uint64_t kMaxUnverifiedPerSession = 4;
inline constexpr std::chrono::milliseconds kSessionWaitGrace{1000};

// What an admitted request holds until its signature is verified: the per-IP slot (every request
// from an address takes one when the per-IP limit is on: notary headers alone buy nothing) and,
// for a request to a live session, the session's unverified slot. Given back once, when the
// request is accepted (Request::mark_authenticated) or when the request is done.
class UnverifiedSlots {
 public:
  // Names the keys up front (allocating); holds nothing until take_ip / take_session.
  UnverifiedSlots(RelayServerState& state, std::string ip, std::optional<std::string> session)
      : state_(state), ip_key_(std::move(ip)), session_key_(std::move(session)) {}
  UnverifiedSlots(const UnverifiedSlots&) = delete;
  UnverifiedSlots& operator=(const UnverifiedSlots&) = delete;
  ~UnverifiedSlots() { release(); }
  // Records the slots admission took (no allocation).
  void take_ip() { ip_ = &ip_key_; }
  void take_session() { session_ = &*session_key_; }
  void release();
  std::optional<std::string> ip() const {
    return ip_ ? std::optional<std::string>(*ip_) : std::nullopt;
  }
  const std::string& key() const { return ip_key_; }
  const std::optional<std::string>& session() const { return session_key_; }

 private:
  RelayServerState& state_;
  const std::string ip_key_;
  const std::optional<std::string> session_key_;
  const std::string* ip_ = nullptr;       // set once the per-IP slot is held
  const std::string* session_ = nullptr;  // set once the session's slot is held
  std::atomic<bool> released_{false};
};

// The slots one admitted request holds: the in-flight slot, the non-session slot if taken, and
// the per-IP and per-session slots while unverified (UnverifiedSlots). Released exactly once,
// when the guard is destroyed (the unverified ones earlier when the request is accepted).
class AdmissionGuard {
 public:
  AdmissionGuard(RelayServerState& state, bool non_session,
                 std::shared_ptr<UnverifiedSlots> unverified)
      : state_(&state), non_session_(non_session), unverified_(std::move(unverified)) {}
  AdmissionGuard(AdmissionGuard&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)),
        non_session_(o.non_session_),
        unverified_(std::move(o.unverified_)) {}
  AdmissionGuard& operator=(AdmissionGuard&&) = delete;
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;
  ~AdmissionGuard();

  bool non_session() const { return non_session_; }
  // The per-IP key the request counts under until it is verified, if it took a per-IP slot.
  std::optional<std::string> per_ip() const { return unverified_->ip(); }
  // The live session the request is for, if any.
  const std::optional<std::string>& session() const { return unverified_->session(); }
  // The hook for Request::on_authenticated: gives the unverified slots back at once.
  std::function<void()> on_verified() const {
    return [slots = unverified_] { slots->release(); };
  }

 private:
  RelayServerState* state_;
  bool non_session_;
  std::shared_ptr<UnverifiedSlots> unverified_;
};

// The session id a target addresses when it names a live session, or none.
std::optional<std::string> live_session_id(RelayServerState& state, std::string_view target);

// Whether a target addresses a live session ("/v2/sessions/" + 32
// lower-case hex digits, then "/" or the end, and the session is in the table, not expired and
// not closed): admission's rule of PublicTarget (routes/route_table.hpp).
bool addresses_live_session(RelayServerState& state, std::string_view target);

// The admission decision for one request: takes the slots it runs under (in flight, non-session,
// per address, per session) or none, when a limit refuses it (everything taken was given back).
// No I/O, no body work. At a full non-session quota or in-flight
// limit it may end the body read of an older unverified request (BodyWaits::displace_for) to
// take its place, and at a session's unverified bound that of the session's oldest one
// (BodyWaits::displace_in_session). Per-address counts use the client's key (IPv6 clients by
// network).
std::optional<AdmissionGuard> take_request_slots(RelayServerState& state, std::string_view target,
                                                 std::span<const http::Header> headers,
                                                 const std::optional<net::SocketAddress>& remote);

}  // namespace qv::core
