// provider_core/keys (floor 1): the trusted notary key set (here), its start-up source
// (key_source.hpp) and the poller that keeps it current over NEAR JSON-RPC (key_poller.hpp,
// near_rpc.hpp). Uses: types/. Used by: auth/, state/, result/, sidecar.
//
// The trusted notary key set: entries with build status and epoch day, the trust and proof
// epoch rules, and the parser of notary public key texts (hex or "ed25519:" Base58).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// Build status codes as the providers contract reports them; Static marks --trusted-key keys.
enum class BuildStatus : std::uint8_t {
  Pending = 0,
  Active = 1,
  Retiring = 2,
  Other = 3,
  Static = 255,
};

struct NotaryKey {
  std::uint8_t status = static_cast<std::uint8_t>(BuildStatus::Other);
  std::uint64_t epoch = 0;  // epoch day (Unix seconds / 86400); 0 for static keys
  std::array<std::uint8_t, 32> pubkey{};

  bool operator==(const NotaryKey&) const = default;
};

// "Pending", "Active", "Retiring" map to their codes; any other text is Other.
BuildStatus build_status_from_text(std::string_view text);
// "Pending", "Active", "Retiring", "Static" or "Other" (any unknown code).
std::string_view build_status_name(std::uint8_t status);

// Whole seconds since 1970-01-01 UTC; a clock before 1970 counts as 0.
std::uint64_t unix_now_secs();

inline constexpr std::uint64_t kSecsPerDay = 86400;

// Every key in a set decodes to a curve point: keys reach it only through parse_notary_pubkey,
// which checks that. Request authentication relies on it to skip the costly check for trusted
// keys.
class NotaryKeySet {
 public:
  explicit NotaryKeySet(bool trust_pending);

  // Static mode: one Static entry (epoch 0) per key, in the given order.
  static std::shared_ptr<NotaryKeySet> make_static(
      const std::vector<std::array<std::uint8_t, 32>>& keys, bool trust_pending);

  // The trust rule for one entry at `now` (whole Unix seconds).
  static bool entry_trusted_at(const NotaryKey& entry, std::uint64_t now, bool trust_pending);

  // Some entry with these bytes is trusted now (the clock is read once, before the lock).
  bool is_trusted(std::span<const std::uint8_t, 32> pubkey) const;
  bool is_trusted_at(std::span<const std::uint8_t, 32> pubkey, std::uint64_t now) const;
  // A trusted entry with these bytes fits the proof's epoch: a static key when the epoch lies
  // within one day of today, a contract key when it equals the key's own epoch.
  bool proof_epoch_matches(std::span<const std::uint8_t, 32> pubkey, std::uint64_t proof_epoch,
                           std::uint64_t now) const;
  // Number of entries trusted at `now`.
  std::size_t count_trusted(std::uint64_t now) const;

  // Swaps in a new list built from the polled keys (the old one is freed after unlocking).
  void replace_contract_keys(std::vector<NotaryKey> keys);
  // Removes every non-Static entry, keeping the order of the rest.
  void drop_contract_keys();

  bool trust_pending() const { return trust_pending_; }
  // A copy of the current entries (for tests and diagnostics).
  std::vector<NotaryKey> entries() const;

 private:
  const bool trust_pending_;
  mutable std::shared_mutex mutex_;
  std::vector<NotaryKey> entries_;
};

// Parses a notary public key text: "ed25519:" + Base58, or exactly 64 hex digits. The key must
// decode as an Ed25519 point. Error texts are the user-facing messages.
std::expected<std::array<std::uint8_t, 32>, std::string> parse_notary_pubkey(std::string_view text);

}  // namespace qv::core
