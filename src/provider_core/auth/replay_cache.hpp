// Replay protection for session-opening requests: signatures accepted in the last 62 s are
// refused, within a bounded map (purged from 8192 entries, full at 16384).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "provider_core/types/reply.hpp"

namespace qv::core {

class ReplayCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Signature = std::array<std::uint8_t, 64>;

  static constexpr std::chrono::seconds kWindow{62};
  static constexpr std::size_t kPurgeThreshold = 8192;
  static constexpr std::size_t kCapacity = 16384;

  // 409 "replayed request: this signature was already used" for a signature accepted less than
  // 62 s ago; 503 "too many recent session requests" when full. A refusal changes nothing
  // beyond the purge.
  std::expected<void, RouteFailure> check_and_record(std::span<const std::uint8_t, 64> signature);
  std::expected<void, RouteFailure> check_and_record_at(std::span<const std::uint8_t, 64> signature,
                                                        Clock::time_point now);

  std::size_t size() const;

 private:
  struct SignatureHash {
    std::size_t operator()(const Signature& s) const noexcept {
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    }
  };

  mutable std::mutex mu_;
  std::unordered_map<Signature, Clock::time_point, SignatureHash> entries_;
  Clock::time_point oldest_{};  // no stored instant is older than this
};

}  // namespace qv::core
