// NotaryKeySet: linear scans under a reader-writer lock; the poller swaps whole lists in.
#include "provider_core/keys/notary_keys.hpp"

#include <chrono>
#include <mutex>

#include "proto/ed25519.hpp"
#include "proto/proto_error.hpp"
#include "util/base58.hpp"
#include "util/bytes.hpp"

namespace qv::core {
namespace {

// Keeps a list of notary keys and decides whether a key is trusted at a given time and whether a
// proof's epoch fits it. Key texts become bytes in parse_notary_pubkey, lists enter through
// make_static or replace_contract_keys, and the trust queries scan them with entry_trusted_at.
// Queries share the lock and the two mutators take it exclusively, so a scan sees the old list or
// the new one, not a mixture. Trust is worked out at query time, so entries age out without a list
// change.
constexpr auto kStatic = static_cast<std::uint8_t>(BuildStatus::Static);

struct EpochWindow {
  std::uint64_t low;
  std::uint64_t high;
  bool contains(std::uint64_t epoch) const { return low <= epoch && epoch <= high; }
};

// The window runs from yesterday to tomorrow, both included: at 1,700,000,000 the day is 19675,
// giving 19674 to 19676. Day 0 keeps 0 as its low end because the unsigned subtraction would wrap.
EpochWindow window_at(std::uint64_t now) {
  std::uint64_t day = now / kSecsPerDay;
  return {day == 0 ? 0 : day - 1, day + 1};
}

bool same_key(const NotaryKey& e, std::span<const std::uint8_t, 32> pubkey) {
  return std::equal(e.pubkey.begin(), e.pubkey.end(), pubkey.begin());
}

}  // namespace

BuildStatus build_status_from_text(std::string_view text) {
  if (text == "Pending") return BuildStatus::Pending;
  if (text == "Active") return BuildStatus::Active;
  if (text == "Retiring") return BuildStatus::Retiring;
  return BuildStatus::Other;
}

std::string_view build_status_name(std::uint8_t status) {
  switch (static_cast<BuildStatus>(status)) {
    case BuildStatus::Pending:
      return "Pending";
    case BuildStatus::Active:
      return "Active";
    case BuildStatus::Retiring:
      return "Retiring";
    case BuildStatus::Static:
      return "Static";
    default:
      return "Other";
  }
}

std::uint64_t unix_now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A negative count cast to unsigned would turn into a time far in the future.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

NotaryKeySet::NotaryKeySet(bool trust_pending) : trust_pending_(trust_pending) {}

std::shared_ptr<NotaryKeySet> NotaryKeySet::make_static(
    const std::vector<std::array<std::uint8_t, 32>>& keys, bool trust_pending) {
  auto set = std::make_shared<NotaryKeySet>(trust_pending);
  set->entries_.reserve(keys.size());
  for (const auto& k : keys) set->entries_.push_back(NotaryKey{kStatic, 0, k});
  return set;
}

// Static entries return before the window test because make_static gives them epoch 0, which would
// fail it today. Pending needs both the flag and the window; Other and unknown codes are refused.
bool NotaryKeySet::entry_trusted_at(const NotaryKey& entry, std::uint64_t now, bool trust_pending) {
  switch (static_cast<BuildStatus>(entry.status)) {
    case BuildStatus::Static:
      return true;
    case BuildStatus::Active:
    case BuildStatus::Retiring:
      break;
    case BuildStatus::Pending:
      if (!trust_pending) return false;
      break;
    default:
      return false;
  }
  return window_at(now).contains(entry.epoch);
}

bool NotaryKeySet::is_trusted(std::span<const std::uint8_t, 32> pubkey) const {
  return is_trusted_at(pubkey, unix_now_secs());
}

bool NotaryKeySet::is_trusted_at(std::span<const std::uint8_t, 32> pubkey,
                                 std::uint64_t now) const {
  std::shared_lock lock(mutex_);
  // An untrusted match doesn't end the scan, since the same key may be listed again with another
  // epoch or status.
  for (const auto& e : entries_) {
    if (same_key(e, pubkey) && entry_trusted_at(e, now, trust_pending_)) return true;
  }
  return false;
}

bool NotaryKeySet::proof_epoch_matches(std::span<const std::uint8_t, 32> pubkey,
                                       std::uint64_t proof_epoch, std::uint64_t now) const {
  const bool in_window = window_at(now).contains(proof_epoch);
  std::shared_lock lock(mutex_);
  for (const auto& e : entries_) {
    if (!same_key(e, pubkey) || !entry_trusted_at(e, now, trust_pending_)) continue;
    // A static entry has no real epoch to compare, so the proof's day is tested against the
    // window. For a contract key equality is enough, as its epoch has just passed the window in
    // entry_trusted_at.
    if (e.status == kStatic ? in_window : e.epoch == proof_epoch) return true;
  }
  return false;
}

std::size_t NotaryKeySet::count_trusted(std::uint64_t now) const {
  std::shared_lock lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += entry_trusted_at(e, now, trust_pending_) ? 1 : 0;
  return n;
}

// The argument becomes the entire list, so an entry that is to survive, Static ones included, must
// be in it.
void NotaryKeySet::replace_contract_keys(std::vector<NotaryKey> keys) {
  {
    std::unique_lock lock(mutex_);
    entries_.swap(keys);
  }
  // `keys` now holds the old list and is freed here, outside the lock.
}

void NotaryKeySet::drop_contract_keys() {
  std::unique_lock lock(mutex_);
  std::erase_if(entries_, [](const NotaryKey& e) { return e.status != kStatic; });
}

std::vector<NotaryKey> NotaryKeySet::entries() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

std::expected<std::array<std::uint8_t, 32>, std::string> parse_notary_pubkey(
    std::string_view text) {
  std::array<std::uint8_t, 32> key{};
  constexpr std::string_view kPrefix = "ed25519:";
  if (text.starts_with(kPrefix)) {
    std::string_view b58 = text.substr(kPrefix.size());
    // Any Base58 text longer than 45 characters decodes to at least 33 bytes; refusing it
    // before decoding keeps hostile input from costing quadratic time.
    if (auto ok = base58_check(b58); !ok) return std::unexpected("bad base58: " + ok.error());
    // Placed after base58_check so that a long text failing that check gets the Base58 message,
    // not the size one.
    if (b58.size() > 45) return std::unexpected("ed25519 key must be 32 bytes");
    auto decoded = base58_decode(b58);
    if (!decoded) return std::unexpected("bad base58: " + decoded.error());
    // The length limit alone doesn't ensure 32 bytes: each leading '1' decodes to a zero byte, so
    // 44 of them give 44 bytes.
    if (decoded->size() != key.size()) return std::unexpected("ed25519 key must be 32 bytes");
    std::copy(decoded->begin(), decoded->end(), key.begin());
    if (!proto::ed25519_point_decodes(key)) return std::unexpected("not an ed25519 point");
    return key;
  }
  auto decoded = text.size() == 64 ? hex_decode(text) : std::nullopt;
  if (!decoded) return std::unexpected(proto::ProtoError::bad_encoding("pubkey hex32").display());
  std::copy(decoded->begin(), decoded->end(), key.begin());
  if (!proto::ed25519_point_decodes(key))
    return std::unexpected(proto::ProtoError::invalid_point("ed25519 pubkey").display());
  return key;
}

}  // namespace qv::core
