// Session records, close, expiry tests, the session table and the reaper loop.
#include "provider_core/session/session.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>

#include "proto/tag/ot_precompute.hpp"
#include "provider_core/session/session_metrics.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::core {

// Carries a session from its key pair and id to its close and removal. The table only finds, hands
// out and drops sessions; ending one is the work of close_session, which records the reason,
// discards secrets, wakes waiters and tears down the host connection. The reaper joins the two: it
// sweeps under the table lock, then closes what it got without that lock. Each session guards its
// own groups with separate locks, so a slow host write does not hold up the table.
DeliveryKeyPair DeliveryKeyPair::generate() {
  DeliveryKeyPair pair;
  random_fill(pair.secret);
  // X25519 with the base point; libsodium clamps the scalar as RFC 7748 prescribes.
  crypto_scalarmult_base(pair.public_key.data(), pair.secret.data());
  return pair;
}

DeliveryKeyPair::DeliveryKeyPair(DeliveryKeyPair&& other) noexcept
    : secret(other.secret), public_key(other.public_key) {
  // Moving a std::array copies its bytes, so without this wipe the secret would remain in the
  // source as well.
  wipe(other.secret);
}

DeliveryKeyPair& DeliveryKeyPair::operator=(DeliveryKeyPair&& other) noexcept {
  // Without this test, assigning a pair to itself would wipe its only copy of the secret.
  if (this != &other) {
    secret = other.secret;
    public_key = other.public_key;
    wipe(other.secret);
  }
  return *this;
}

DeliveryKeyPair::~DeliveryKeyPair() {
  wipe(secret);
}

HandlerOutcome HandlerOutcome::failed(std::string_view text) {
  HandlerOutcome o;
  o.kind = Kind::Failed;
  o.failure = std::string(text::utf8_prefix(text, kMaxFailureText));
  return o;
}

HandlerOutcome HandlerOutcome::finished(std::optional<std::string> output_json) {
  HandlerOutcome o;
  o.kind = Kind::Finished;
  o.output_json = std::move(output_json);
  return o;
}

Session::Session(SessionInit init)
    : id(std::move(init.id)),
      task(std::move(init.task)),
      host(std::move(init.host)),
      path(std::move(init.path)),
      created_unix(init.created_unix),
      idle_limit(init.idle_limit),
      dialer(std::move(init.dialer)),
      delivery(std::move(init.delivery)) {
  // Starts the idle period at creation; a default time_point is the clock's epoch and could read
  // as long expired.
  activity.last = Clock::now();
}

std::string new_session_id() {
  std::array<std::uint8_t, 16> raw{};
  random_fill(raw);
  return hex_encode(raw);
}

std::string new_session_id(std::string_view prefix) {
  std::string id = new_session_id();
  // Overwrites digits instead of adding them, so the id keeps its 32 characters: a prefix of 2
  // leaves 30 random digits, and an empty one changes nothing.
  id.replace(0, std::min(prefix.size(), id.size()), prefix.substr(0, id.size()));
  return id;
}

bool is_session_id(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void close_session(Session& session, std::string reason) {
  std::optional<metrics::CloseReason> first_close;
  std::shared_ptr<proto::tag::OtPrecomputation> precomputed;  // wiped after the lock is let go
  {
    std::lock_guard lock(session.state.mu);
    auto& st = session.state.data;
    // Must come before the next line, which moves the reason away. On a later close first_close
    // stays empty, so the session is counted once.
    if (!st.close_reason) first_close = close_cause(session, reason);
    if (!st.close_reason) st.close_reason = std::move(reason);
    st.tag.data.reset();
    // Set even when tag1 never ran, so the phase of a closed session no longer reads as None or
    // Tag1Done.
    st.tag.phase = TagPhase::Spent;
    if (st.fetch_record) {
      st.fetch_record->secret_h1 = SecretBytes();  // assignment wipes the old block
      st.fetch_record->secret_h2 = SecretBytes();
    }
    precomputed = std::move(st.tag1_precomputed);
  }
  // Only the close that took the pointer out of the state gets here; a repeated close finds it
  // empty.
  if (precomputed) precomputed->cancel();
  session.state.cv.notify_all();
  end_host_connection(session);
  if (first_close) count_session_closed(session, *first_close);
}

void end_host_connection(Session& session) {
  auto& writer = session.host_writer;
  {
    // Not under writer.mu: a send blocked on a host that does not read holds it.
    std::lock_guard lock(writer.socket_mu);
    // Only shuts down and does not close: a sender may still be using the descriptor, and closing
    // it would let the system give its number to another file.
    if (writer.socket) ::shutdown(writer.socket.get(), SHUT_RDWR);
  }
  {
    std::lock_guard lock(writer.mu);  // the send has failed and let go by now
    std::lock_guard socket_lock(writer.socket_mu);
    // With both locks held no send is using the socket, so the descriptor can be closed.
    writer.socket.reset();
  }
  {
    std::lock_guard lock(session.reader.mu);
    // Set under the reader's lock so that a thread testing eof under it cannot miss the notify
    // that follows.
    session.reader.eof = true;
  }
  session.reader.cv.notify_all();
}

void set_host_socket(Session& session, net::Fd socket) {
  auto& writer = session.host_writer;
  {
    std::lock_guard lock(writer.socket_mu);
    // Makes a send in progress on the old socket fail, so the wait for writer.mu below is short
    // even if the host has stopped reading.
    if (writer.socket) ::shutdown(writer.socket.get(), SHUT_RDWR);
  }
  std::lock_guard lock(writer.mu);
  std::lock_guard socket_lock(writer.socket_mu);
  writer.socket = std::move(socket);
}

bool is_expired(Session& session) {
  std::lock_guard lock(session.activity.mu);
  // The limit itself counts as expired: with 60 s, a session idle for exactly 60 s is out.
  return Clock::now() - session.activity.last >= session.idle_limit;
}

bool is_closed(Session& session) {
  std::lock_guard lock(session.state.mu);
  return session.state.data.close_reason.has_value();
}

void touch_activity(Session& session) {
  std::lock_guard lock(session.activity.mu);
  session.activity.last = Clock::now();
}

// The run counter is shared with every slot, so a slot released after the table is gone still has
// a counter to lower.
SessionTable::SessionTable(std::uint64_t max_sessions)
    : max_sessions_(max_sessions), handler_runs_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::expected<HandlerRunSlot, RouteFailure> SessionTable::acquire_handler_run() {
  // fetch_add returns the count before the addition. With a maximum of 64, the 64th run sees 63
  // and passes; the 65th sees 64 and takes its addition back, so handler_runs() may briefly read
  // too high.
  if (handler_runs_->fetch_add(1) >= max_sessions_) {
    handler_runs_->fetch_sub(1);
    return route_failure(503, std::string(kTooManySessions));
  }
  return HandlerRunSlot(handler_runs_);
}

std::expected<void, RouteFailure> SessionTable::insert(SessionPtr session) {
  std::lock_guard lock(mu_);
  if (sessions_.size() >= max_sessions_) {
    return route_failure(503, std::string(kTooManySessions));
  }
  // std::move is only a cast here; the pointer is emptied inside the assignment, after the id has
  // been read as the key.
  sessions_[session->id] = std::move(session);
  return {};
}

SessionPtr SessionTable::lookup(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

SessionPtr SessionTable::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return nullptr;
  // Taken out before the erase, so the table's reference passes to the caller and the session is
  // not destroyed under mu_.
  SessionPtr s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

SessionPtr SessionTable::find_live(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return nullptr;
  Session& s = *it->second;
  // Takes the session's locks inside the table lock, one after the other. The answer holds only
  // for this moment: the session may be closed right after the return.
  if (is_expired(s) || is_closed(s)) return nullptr;
  return it->second;
}

std::vector<SessionTable::Swept> SessionTable::sweep() {
  std::vector<Swept> out;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    // Read once, so that the removal and the was_closed flag rest on the same answer even if
    // another thread closes the session meanwhile.
    bool closed = is_closed(s);
    if (closed || is_expired(s)) {
      out.push_back(Swept{std::move(it->second), closed});
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<SessionPtr> SessionTable::take_all() {
  std::vector<SessionPtr> out;
  std::lock_guard lock(mu_);
  out.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) out.push_back(std::move(s));
  sessions_.clear();
  return out;
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::chrono::milliseconds reaper_tick(std::chrono::milliseconds idle_limit) {
  // An idle limit of 60 s gives 15 s, cut to 250 ms; 400 ms gives 100 ms; 20 ms gives 5 ms, raised
  // to 10 ms.
  return std::clamp(idle_limit / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

void reap_sessions(SessionTable& table, const std::atomic<bool>& shutdown,
                   std::chrono::milliseconds idle_limit, ReaperWake& wake) {
  const auto tick = reaper_tick(idle_limit);
  while (!shutdown.load()) {
    {
      std::unique_lock lock(wake.mu);
      // The predicate is tested before sleeping, so a shutdown set earlier is not slept through,
      // and a spurious wakeup goes back to waiting.
      wake.cv.wait_for(lock, tick, [&] { return shutdown.load(); });
    }
    // Shutdown skips the last sweep; sessions still in the table are left for take_all.
    if (shutdown.load()) break;
    for (auto& swept : table.sweep()) {
      const log::FieldScope on_session(log::kSessionField, swept.session->id);
      if (!swept.was_closed) {
        log::server().info("session {} expired", swept.session->id);
      }
      // For a session that was already closed this keeps its first reason and only repeats the
      // teardown.
      close_session(*swept.session, "expired");
    }
  }
}

}  // namespace qv::core
