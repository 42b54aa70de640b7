// provider_core/session (floor 2): a session's record and life: the table and reaper (here),
// opening and the handler thread (session_open.hpp), output and close (session_end.hpp).
// Uses: types/, ops/. Used by: state/, relay/, tag/, result/, routes/, sidecar's control API.
//
// Sessions: the Session record with its separately locked groups, the close operation, the
// session table with its two max_sessions bounds, and the reaper that removes expired and
// closed sessions.
//
// Lock order (never the reverse): table lock -> one session's activity or state lock;
// within a session: tls_call.mu -> host_writer.mu -> host_writer.socket_mu -> reader.mu, and
// state.mu -> host_writer.mu. host_writer.socket_mu alone is taken to shut the socket down
// without waiting for a send in progress.
// No path takes state.mu while holding host_writer.mu or reader.mu. close_session is always
// called without the table lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/fetch_record.hpp"
#include "provider_core/types/config_types.hpp"
#include "provider_core/types/reply.hpp"
#include "util/net.hpp"

namespace qv::proto::tag {
class OtPrecomputation;
}

namespace qv::core {

using Clock = std::chrono::steady_clock;

// The task a notary asked for. params is the notary's JSON value as compact JSON text.
struct TaskInfo {
  std::string task_id;
  std::string op;
  std::string params_json;
  std::string provider;
};

struct Dialer {
  std::shared_ptr<const DialMap> dial_map;
  std::chrono::milliseconds result_wait{30'000};
  std::chrono::milliseconds connect_timeout{5'000};
  // One whole write to the host (a tls upload or a tag2 record), however it is split.
  std::chrono::milliseconds write_limit{10'000};
};

// X25519 key pair of one session. The secret is wiped when the pair is destroyed.
struct DeliveryKeyPair {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> public_key{};

  // 32 random bytes; public = X25519(secret, 9) (clamping is part of X25519).
  static DeliveryKeyPair generate();

  DeliveryKeyPair() = default;
  DeliveryKeyPair(const DeliveryKeyPair&) = delete;
  DeliveryKeyPair& operator=(const DeliveryKeyPair&) = delete;
  DeliveryKeyPair(DeliveryKeyPair&& other) noexcept;
  DeliveryKeyPair& operator=(DeliveryKeyPair&& other) noexcept;
  ~DeliveryKeyPair();
};

// What tag1 leaves for tag2 (the tag protocol defines it; it wipes its own secrets).
struct Tag1Data;

enum class TagPhase : std::uint8_t { None = 0, Tag1Running = 1, Tag1Done = 2, Spent = 3 };

struct TagState {
  TagPhase phase = TagPhase::None;
  std::shared_ptr<Tag1Data> data;  // present only in Tag1Done
};

struct HandlerOutcome {
  enum class Kind : std::uint8_t { Running, Failed, Finished };
  static constexpr std::size_t kMaxFailureText = 1024;

  Kind kind = Kind::Running;
  std::string failure;                     // Failed: at most 1024 bytes
  std::optional<std::string> output_json;  // Finished: the output as compact JSON, or absent

  // Cuts the text to its longest prefix of at most 1024 bytes ending on a UTF-8 boundary.
  static HandlerOutcome failed(std::string_view text);
  static HandlerOutcome finished(std::optional<std::string> output_json);
};

enum class FetchState : std::uint8_t {
  NoFetch = 0,
  Connecting = 1,
  AwaitingResult = 2,
  Verifying = 3,
  ResultDone = 4,
};

// The accepted notary result (defined with the proof checks).
struct VerifiedResult;
using ResultSlot = std::optional<std::expected<std::shared_ptr<const VerifiedResult>, std::string>>;

// The close reason of every session still open when the server shuts down.
inline constexpr std::string_view kShutdownReason = "server shutting down";

struct SessionState {
  std::optional<std::string> close_reason;  // set once, never changed
  TagState tag;
  std::optional<proto::FetchRecord> fetch_record;
  HandlerOutcome outcome;
  std::optional<std::string> tag1_proto;  // "h1" or "h2"
  // tag1's values drawn ahead after fetch (tag/tag1_precompute.hpp); dropped by a successful
  // tag1 and by close, which also stops their computation.
  std::shared_ptr<proto::tag::OtPrecomputation> tag1_precomputed;
  FetchState fetch = FetchState::NoFetch;
  ResultSlot result;

  // Open for the notary's session routes: fetch recorded and not closed.
  bool is_open() const { return fetch_record.has_value() && !close_reason.has_value(); }
};

// The fixed part of a session, given when it is made.
struct SessionInit {
  std::string id;
  TaskInfo task;
  std::string host;
  std::optional<std::string> path;
  std::uint64_t created_unix = 0;
  std::chrono::milliseconds idle_limit{60'000};
  Dialer dialer;
  DeliveryKeyPair delivery;
};

class Session {
 public:
  explicit Session(SessionInit init);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Fixed at creation.
  const std::string id;
  const TaskInfo task;
  const std::string host;
  const std::optional<std::string> path;
  const std::uint64_t created_unix;
  const std::chrono::milliseconds idle_limit;
  const Dialer dialer;
  const DeliveryKeyPair delivery;

  struct Activity {
    std::mutex mu;
    Clock::time_point last;
  } activity;

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    SessionState data;
  } state;

  // Held for one whole tls call and around tag2's record write.
  struct TlsCall {
    std::mutex mu;
  } tls_call;

  struct HostWriter {
    std::mutex mu;         // held across a whole write to the host
    std::mutex socket_mu;  // held (inside mu) to replace or close `socket`, and alone to shut
                           // it down, which ends a send in progress at once
    net::Fd socket;        // the upstream socket for writing; empty when none
  } host_writer;

  struct ReaderBuffer {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::uint8_t> bytes;
    std::optional<Clock::time_point> last_arrival;
    bool eof = false;
  } reader;

  // What the operator metrics know of this session (session_metrics.hpp).
  struct Counting {
    Clock::time_point made = Clock::now();
    std::atomic<bool> opened{false};
    std::atomic<std::uint8_t> cause_hint{0};  // 1 + metrics::CloseReason once a step knows it
  } counting;
};

using SessionPtr = std::shared_ptr<Session>;

// 16 random bytes as 32 lower-case hex digits.
std::string new_session_id();
// The same, with its first digits replaced by `prefix` (at most 4 lower-case hex digits, checked
// by the caller), so that a proxy in front of several instances can route by the prefix.
std::string new_session_id(std::string_view prefix);
// Exactly 32 characters from "0123456789abcdef".
bool is_session_id(std::string_view text);

// Sets the close reason (the first one stays), discards the tag data, wipes the fetch record's
// secret blocks, stops and wipes tag1's precomputed values, wakes state waiters, shuts the host
// socket down and closes it, and marks the reader buffer at end of stream. Safe to call any number
// of times, from any thread, without the table lock.
void close_session(Session& session, std::string reason);
// Ends the upstream connection without closing the session: the socket is shut down first
// (so a write blocked on a host that does not read ends at once, and this never waits for
// it), then closed, and the relay's reader sees end of stream. Part of close_session.
void end_host_connection(Session& session);
// Installs the upstream socket for writing; a socket already there is shut down and closed.
void set_host_socket(Session& session, net::Fd socket);

bool is_expired(Session& session);  // last activity at least idle_limit ago
bool is_closed(Session& session);   // close reason set
void touch_activity(Session& session);

// One running handler, counted against max_sessions; gives its count back exactly once.
class HandlerRunSlot {
 public:
  HandlerRunSlot() = default;
  explicit HandlerRunSlot(std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : counter_(std::move(counter)) {}
  HandlerRunSlot(HandlerRunSlot&& o) noexcept = default;
  HandlerRunSlot& operator=(HandlerRunSlot&& o) noexcept {
    if (this != &o) {
      release();
      counter_ = std::move(o.counter_);
    }
    return *this;
  }
  HandlerRunSlot(const HandlerRunSlot&) = delete;
  HandlerRunSlot& operator=(const HandlerRunSlot&) = delete;
  ~HandlerRunSlot() { release(); }

  void release() {
    if (counter_) {
      counter_->fetch_sub(1);
      counter_.reset();
    }
  }
  bool held() const { return counter_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

inline constexpr std::string_view kTooManySessions = "too many sessions";

class SessionTable {
 public:
  explicit SessionTable(std::uint64_t max_sessions);

  // 503 "too many sessions" when max_sessions handler runs are in progress.
  std::expected<HandlerRunSlot, RouteFailure> acquire_handler_run();
  // 503 "too many sessions" when the table is full; the caller then drops its slot.
  std::expected<void, RouteFailure> insert(SessionPtr session);
  SessionPtr lookup(std::string_view id) const;
  SessionPtr remove(std::string_view id);

  // The session with this id when it is in the table, not expired and not closed (the tests
  // run under the table lock). Used by admission to classify a request.
  SessionPtr find_live(std::string_view id) const;

  // Removes every expired or closed session; each entry says whether it was already closed.
  struct Swept {
    SessionPtr session;
    bool was_closed;
  };
  std::vector<Swept> sweep();
  // Empties the table (shutdown).
  std::vector<SessionPtr> take_all();

  std::size_t size() const;
  std::uint64_t handler_runs() const { return handler_runs_->load(); }
  std::uint64_t max_sessions() const { return max_sessions_; }

 private:
  const std::uint64_t max_sessions_;
  std::shared_ptr<std::atomic<std::uint64_t>> handler_runs_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionPtr> sessions_;
};

// Reaper tick: a quarter of the idle limit, clamped to [10 ms, 250 ms].
std::chrono::milliseconds reaper_tick(std::chrono::milliseconds idle_limit);

// Wakes a sleeping reaper at once (shutdown sets the flag, then calls wake()).
struct ReaperWake {
  std::mutex mu;
  std::condition_variable cv;
  void wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

// Body of the thread qv-reaper: every tick, removes expired and closed sessions; logs
// "session {} expired" for those not closed yet and closes them with "expired". Returns when
// `shutdown` is set: within one tick, or at once when `wake` is woken.
void reap_sessions(SessionTable& table, const std::atomic<bool>& shutdown,
                   std::chrono::milliseconds idle_limit, ReaperWake& wake);

}  // namespace qv::core
