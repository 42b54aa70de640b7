// The metric registry, histogram bucketing and the names of the fixed label values.
#include "util/metrics.hpp"

#include <algorithm>

namespace qv::metrics {

// Counts durations into fixed buckets and turns enum values and status codes into label texts for
// the process-wide registry. observe() adds to one slot and to the nanosecond sum with relaxed
// atomics; snapshot() later builds running totals from those slots. The constructor keeps at most
// the first kMaxBounds bounds, so a slot index is at most 15 and fits the 16 buckets. The name
// functions give values outside their lists a fallback text, and registry() builds the one
// Registry on its first call.
Histogram::Histogram(std::span<const double> bounds) noexcept
    : bounds_(bounds.first(std::min(bounds.size(), kMaxBounds))) {}

// A negative duration counts as zero. With kSessionBuckets, 250 ms becomes 0.25 and lands in slot
// 1 (bound 0.25), 300 ms in slot 2, and 400 s in slot 11, past the last bound.
void Histogram::observe(std::chrono::nanoseconds elapsed) noexcept {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  const double seconds = static_cast<double>(ns) / 1e9;
  // Prometheus buckets are "less than or equal"; the slot after the last bound is +Inf.
  const auto slot = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  buckets_[slot].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

// Slots 2, 0, 3 give cumulative 2, 2, 5. Threads may observe meanwhile, so the sum can differ
// slightly from the buckets read.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Taken from the buckets rather than a counter of its own, so it equals the +Inf entry even
  // while others observe.
  s.count = running;
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

namespace {

// The name of a label value from the list of names in its enum's order; anything past the list
// is "other".
template <class E, std::size_t N>
std::string_view label_name(const std::array<std::string_view, N>& names, E value) {
  static_assert(N == static_cast<std::size_t>(E::Count), "one name per label value");
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "other";
}

}  // namespace

std::string_view close_reason_name(CloseReason reason) {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(CloseReason::Count)>
      kNames{"completed",       "notary_closed",  "expired",  "handler_failed", "result_refused",
             "upstream_failed", "result_timeout", "shutdown", "other"};
  return label_name(kNames, reason);
}

std::string_view route_name(Route route) {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Route::Count)> kNames{
      "description", "open", "tls", "tag1", "tag2", "result", "output", "close", "other"};
  return label_name(kNames, route);
}

// The index for http_requests: 404 gives 4, while 418 is not listed and gives 14, the last slot.
std::size_t status_slot(std::uint16_t status) noexcept {
  const auto* found = std::find(kStatusCodes.begin(), kStatusCodes.end(), status);
  return static_cast<std::size_t>(found - kStatusCodes.begin());  // the end is "other"
}

std::string_view status_slot_name(std::size_t slot) {
  // Matched to kStatusCodes by position, so a code added there needs its name at the same place
  // here.
  static constexpr std::array<std::string_view, kStatusSlots> kNames{
      "200", "400", "401", "403", "404", "405", "408",  "409",
      "413", "429", "500", "502", "503", "504", "other"};
  return slot < kNames.size() ? kNames[slot] : "other";
}

std::string_view admission_cause_name(AdmissionCause cause) {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(AdmissionCause::Count)>
      kNames{"non_session", "per_ip", "inflight", "connections", "connections_per_ip"};
  return label_name(kNames, cause);
}

std::string_view result_check_name(ResultCheck check) {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(ResultCheck::Count)>
      kNames{"request",         "signature", "untrusted_key", "epoch",       "body_box", "session",
             "response_sha256", "response",  "protocol",      "body_sha256", "status",   "other"};
  return label_name(kNames, check);
}

// Anything but ToHost, Count included, reads as "from_host".
std::string_view direction_name(Direction direction) {
  return direction == Direction::ToHost ? "to_host" : "from_host";
}

namespace {

// One histogram per index, all over the same bounds (a Histogram cannot be copied or moved, so
// the array is built in place).
template <std::size_t... I>
std::array<Histogram, sizeof...(I)> histograms(std::span<const double> bounds,
                                               std::index_sequence<I...>) {
  // The comma expression drops the index and yields a temporary that initialises the element
  // directly, without a move.
  return {{((void)I, Histogram(bounds))...}};
}

}  // namespace

// Only histograms need arguments here; counters and gauges start at zero by their own
// initialisers.
Registry::Registry()
    : session_duration(kSessionBuckets),
      request_duration(histograms(
          kRequestBuckets, std::make_index_sequence<static_cast<std::size_t>(Route::Count)>{})),
      tag1(kTag1Buckets),
      handler_call(kHandlerBuckets),
      result_verify(kVerifyBuckets) {}

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may count during exit
  return *r;
}

}  // namespace qv::metrics
