// The replay cache's one operation, entirely under its lock.
#include "provider_core/auth/replay_cache.hpp"

#include <algorithm>

namespace qv::core {

namespace {
// Age in whole seconds, rounded down (a clock that went backwards counts as 0).
std::chrono::seconds age(ReplayCache::Clock::time_point now, ReplayCache::Clock::time_point then) {
  if (now <= then) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}
}  // namespace

std::expected<void, RouteFailure> ReplayCache::check_and_record(
    std::span<const std::uint8_t, 64> signature) {
  return check_and_record_at(signature, Clock::now());
}

std::expected<void, RouteFailure> ReplayCache::check_and_record_at(
    std::span<const std::uint8_t, 64> signature, Clock::time_point now) {
  Signature key{};
  std::ranges::copy(signature, key.begin());
  std::lock_guard lock(mu_);
  // The scan runs only when some entry may be old enough to go: oldest_ is a lower bound of
  // every stored instant, so a flood of young entries costs no scans.
  if (entries_.size() >= kPurgeThreshold && age(now, oldest_) >= kWindow) {
    std::erase_if(entries_, [&](const auto& entry) { return age(now, entry.second) >= kWindow; });
    oldest_ = now;
    for (const auto& entry : entries_) oldest_ = std::min(oldest_, entry.second);
  }
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (age(now, it->second) < kWindow) {
      return route_failure(409, "replayed request: this signature was already used");
    }
    it->second = now;
    return {};
  }
  if (entries_.size() >= kCapacity) return route_failure(503, "too many recent session requests");
  if (entries_.empty() || now < oldest_) oldest_ = now;
  entries_.emplace(key, now);
  return {};
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qv::core
