// Operator metrics: the process-wide counters, gauges and fixed-bucket histograms that every
// layer bumps on its way (plain relaxed atomics, never a lock), and the fixed label lists they
// are indexed by. The text exposition is written by the executable (sidecar/metrics_text).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// A histogram of durations over fixed upper bounds in seconds (ascending, at most kMaxBounds;
// the +Inf bucket is implicit). The sum is kept in whole nanoseconds.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 15;

  // `bounds` must outlive the histogram (the bucket lists below are static).
  explicit Histogram(std::span<const double> bounds) noexcept;
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(std::chrono::nanoseconds elapsed) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (equal to count)
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::span<const double> bounds_;
  std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> sum_ns_{0};
};

// Observes the time from construction to destruction.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& histogram) noexcept
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { histogram_.observe(std::chrono::steady_clock::now() - start_); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

// Why a session ended. Documented in deploy/prometheus/README.md; keep the two in step.
enum class CloseReason : std::uint8_t {
  Completed,       // closed by the notary after the handler finished with an output
  NotaryClosed,    // closed by the notary before that
  Expired,         // idle past the session limit
  HandlerFailed,   // the handler reported an error or never asked for its fetch
  ResultRefused,   // the notary's result failed a check
  UpstreamFailed,  // the connection to the upstream host could not be made or kept
  ResultTimeout,   // the notary delivered no result in time
  Shutdown,        // the server shut down
  Other,
  Count
};
std::string_view close_reason_name(CloseReason reason);

// The label values of the public API's routes: one per route of provider_core's route table
// (routes/route_table.hpp, which checks that they agree when it is compiled); anything else is
// Other.
enum class Route : std::uint8_t {
  Description,
  Open,
  Tls,
  Tag1,
  Tag2,
  Result,
  Output,
  Close,
  Other,
  Count
};
std::string_view route_name(Route route);

// Status codes that get their own label value; any other code counts as "other".
inline constexpr std::array<std::uint16_t, 14> kStatusCodes{200, 400, 401, 403, 404, 405, 408,
                                                            409, 413, 429, 500, 502, 503, 504};
inline constexpr std::size_t kStatusSlots = kStatusCodes.size() + 1;
std::size_t status_slot(std::uint16_t status) noexcept;
std::string_view status_slot_name(std::size_t slot);

// Why the public API turned a request or connection away.
enum class AdmissionCause : std::uint8_t {
  NonSession,        // the share for requests not addressed to an open session was used up
  PerIp,             // the client address had its open requests already
  Inflight,          // max_inflight requests were running
  Connections,       // max_connections connections were open
  ConnectionsPerIp,  // the client address had its connections (none could be evicted)
  Count
};
std::string_view admission_cause_name(AdmissionCause cause);

// Which check of a notary's result failed.
enum class ResultCheck : std::uint8_t {
  Request,         // the result body did not parse
  Signature,       // key or signature encoding, or the signature itself
  UntrustedKey,    // signed by a key that is not trusted
  Epoch,           // the proof's epoch does not fit the key
  BodyBox,         // the sealed response did not open
  Session,         // the proof's claims differ from the session
  ResponseDigest,  // response_sha256 differs from the delivered bytes
  Response,        // the delivered response did not parse
  Protocol,        // ALPN or HTTP version differs from what was announced
  BodyDigest,      // body_sha256 differs from the decoded body
  Status,          // the proof's status differs from the status line
  Other,
  Count
};
std::string_view result_check_name(ResultCheck check);

enum class Direction : std::uint8_t { ToHost, FromHost, Count };
std::string_view direction_name(Direction direction);

// Counters of one HTTP server instance's connection handling.
struct ConnectionCounters {
  Counter refused_at_cap;  // max_connections reached
  Counter refused_per_ip;  // per-address rule, nothing to evict
  Counter evicted;         // older unauthenticated connections shut down for a new one
};

// Bucket bounds (seconds).
inline constexpr std::array<double, 11> kSessionBuckets{0.1, 0.25, 0.5, 1,   2.5, 5,
                                                        10,  30,   60,  120, 300};
inline constexpr std::array<double, 12> kTag1Buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10,  30};
inline constexpr std::array<double, 11> kHandlerBuckets{0.01, 0.05, 0.1, 0.25, 0.5, 1,
                                                        2.5,  5,    10,  30,   60};
inline constexpr std::array<double, 11> kVerifyBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                       0.05,   0.1,   0.25,   0.5,   1};
// Public API requests: from the description document (well under a millisecond) to the tls and
// output long polls, which wait up to 5 s by default and 30 s at most (wait_ms), so those two
// land in the buckets up to 6 s and up to 32 s.
inline constexpr std::array<double, 15> kRequestBuckets{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 6, 15, 32};

template <class E, class T>
struct Labelled {
  std::array<T, static_cast<std::size_t>(E::Count)> slots{};
  T& operator[](E e) noexcept { return slots[static_cast<std::size_t>(e)]; }
  const T& operator[](E e) const noexcept { return slots[static_cast<std::size_t>(e)]; }
};

struct Registry {
  Registry();

  // Sessions.
  Counter sessions_opened;
  Gauge sessions_active;
  Labelled<CloseReason, Counter> sessions_closed;
  Histogram session_duration;

  // Public API.
  std::array<std::array<Counter, kStatusSlots>, static_cast<std::size_t>(Route::Count)>
      http_requests{};
  Labelled<AdmissionCause, Counter> admission_refusals;
  ConnectionCounters public_connections;
  // Time of each routed public request, by route (indexed by Route).
  std::array<Histogram, static_cast<std::size_t>(Route::Count)> request_duration;

  // Work.
  Histogram tag1;
  Histogram handler_call;
  Histogram result_verify;
  Labelled<ResultCheck, Counter> result_refusals;
  Labelled<Direction, Counter> upstream_bytes;

  // Keys.
  Counter key_poll_failures;
  Gauge key_poll_last_success_unix;  // 0 until a poll succeeded

  void count_request(Route route, std::uint16_t status) noexcept {
    http_requests[static_cast<std::size_t>(route)][status_slot(status)].add();
  }
  void time_request(Route route, std::chrono::nanoseconds elapsed) noexcept {
    request_duration[static_cast<std::size_t>(route)].observe(elapsed);
  }
};

// The one registry of the process.
Registry& registry();

}  // namespace qv::metrics
