// The notary's Ed25519 identity (from a 32-byte seed), the signatures it puts on its requests
// to a provider and on its proofs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/records.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

class NotaryIdentity {
 public:
  // The seed is 32 bytes; `seed_text` may be 64 hex digits or standard Base64 of 32 bytes.
  static Result<NotaryIdentity> from_seed(std::span<const std::uint8_t> seed);
  static Result<NotaryIdentity> from_seed_text(std::string_view seed_text);
  NotaryIdentity(const NotaryIdentity&) = delete;
  NotaryIdentity& operator=(const NotaryIdentity&) = delete;
  NotaryIdentity(NotaryIdentity&& o) noexcept;
  NotaryIdentity& operator=(NotaryIdentity&&) = delete;
  ~NotaryIdentity();

  const std::array<std::uint8_t, 32>& public_key() const { return pk_; }
  std::string public_key_hex() const { return hex_encode(pk_); }
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  NotaryIdentity() = default;
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
};

// The three signature headers of one request.
struct SignedHeaders {
  std::string timestamp;  // X-QV-Timestamp
  std::string key;        // X-QV-Key
  std::string signature;  // X-QV-Signature
};

// "qv-relay/2" LF "POST" LF target LF sha256-hex(body) LF timestamp.
std::string request_signing_message(std::string_view target, std::span<const std::uint8_t> body,
                                    std::uint64_t unix_time);
SignedHeaders sign_request(const NotaryIdentity& id, std::string_view target,
                           std::span<const std::uint8_t> body, std::uint64_t unix_time);

// Fills pubkey (lower-case hex of the identity's key) and sig.
void sign_proof(const NotaryIdentity& id, proto::Proof& proof);

std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace qv::notary
