// Test notary signing with libsodium's Ed25519.
#include "support/notary_signer.hpp"

#include <sodium.h>

#include <chrono>

#include "util/bytes.hpp"

namespace qv::test {

// Produces signed request headers from an Ed25519 key pair. The headers method fixes one
// timestamp, request_signing_text turns target, body and timestamp into the text, and sign makes
// the detached signature over it. Both constructors initialise libsodium before they make a key.
std::uint64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// For target "/v" and timestamp 5 the lines are "qv-relay/2", "POST", "/v", 64 hex digits and "5",
// with no line feed at the end.
std::string request_signing_text(std::string_view target, std::string_view body,
                                 std::uint64_t timestamp) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string text = "qv-relay/2\nPOST\n";
  text += target;
  text += '\n';
  text += hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  text += '\n';
  text += std::to_string(timestamp);
  return text;
}

NotarySigner::NotarySigner() {
  // A repeated sodium_init returns 1, so only a negative result is fatal and several signers can
  // coexist.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

// The same seed gives the same key pair, which makes signatures repeatable.
NotarySigner::NotarySigner(const std::array<std::uint8_t, 32>& seed) {
  if (sodium_init() < 0) std::abort();
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

NotarySigner::~NotarySigner() {
  // Unlike a plain memset, this wipe is not optimised away.
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

std::string NotarySigner::public_key_hex() const {
  return hex_encode(public_key_);
}

std::array<std::uint8_t, 64> NotarySigner::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key_.data());
  return sig;
}

std::string NotarySigner::signature_hex(std::string_view target, std::string_view body,
                                        std::uint64_t timestamp) const {
  return hex_encode(sign(request_signing_text(target, body, timestamp)));
}

HeaderPairs NotarySigner::headers(std::string_view target, std::string_view body,
                                  std::optional<std::uint64_t> timestamp) const {
  // The time is fixed once, because the header and the signed text must carry the same number.
  const std::uint64_t ts = timestamp.value_or(unix_now());
  return {{"X-QV-Timestamp", std::to_string(ts)},
          {"X-QV-Key", public_key_hex()},
          {"X-QV-Signature", signature_hex(target, body, ts)}};
}

}  // namespace qv::test
