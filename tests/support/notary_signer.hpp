// A test notary: an Ed25519 key (libsodium) that signs public API requests the way notaries
// do: "qv-relay/2", "POST", the target, the body's SHA-256 in lower-case hex and the
// timestamp, joined by line feeds; and builds the three signature headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Whole seconds since 1970 from the wall clock.
std::uint64_t unix_now();

// The signed text of a request (built independently of the server's own code).
std::string request_signing_text(std::string_view target, std::string_view body,
                                 std::uint64_t timestamp);

class NotarySigner {
 public:
  NotarySigner();  // a fresh random key
  explicit NotarySigner(const std::array<std::uint8_t, 32>& seed);
  ~NotarySigner();  // wipes the secret key

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  std::string public_key_hex() const;

  std::array<std::uint8_t, 64> sign(std::string_view message) const;
  // Lower-case hex of the signature over the request's signing text.
  std::string signature_hex(std::string_view target, std::string_view body,
                            std::uint64_t timestamp) const;

  // X-QV-Timestamp, X-QV-Key, X-QV-Signature for a POST of `body` to `target`, signed at
  // `timestamp` (now when absent). The timestamp header is the decimal number.
  HeaderPairs headers(std::string_view target, std::string_view body,
                      std::optional<std::uint64_t> timestamp = std::nullopt) const;

 private:
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace qv::test
