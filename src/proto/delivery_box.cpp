// Opening the delivery box with libsodium.
#include "proto/delivery_box.hpp"

#include <sodium.h>

#include "proto/base64_canonical.hpp"

namespace qv::proto {
namespace {

// Decodes exactly `N` bytes from 2N hex digits of either case.
template <std::size_t N>
bool decode_hex_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// Wipes a fixed buffer when the scope ends, whatever the path.
template <std::size_t N>
struct WipedArray {
  std::array<std::uint8_t, N> data{};
  ~WipedArray() { sodium_memzero(data.data(), data.size()); }
};

}  // namespace

void derive_delivery_key(std::span<const std::uint8_t, 32> shared, std::string_view session_id,
                         std::span<std::uint8_t, 32> key_out) {
  // RFC 5869 with SHA-256: one output block is enough for 32 bytes.
  WipedArray<crypto_auth_hmacsha256_BYTES> prk;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(kDeliverySalt.data()),
                              kDeliverySalt.size());
  crypto_auth_hmacsha256_update(&st, shared.data(), shared.size());
  crypto_auth_hmacsha256_final(&st, prk.data.data());

  const unsigned char counter = 1;
  crypto_auth_hmacsha256_init(&st, prk.data.data(), prk.data.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(session_id.data()),
                                session_id.size());
  crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, key_out.data());
  sodium_memzero(&st, sizeof st);
}

ProtoResult<Bytes> open_delivery_box(std::span<const std::uint8_t> delivery_secret,
                                     std::string_view session_id, const BodyBox& box) {
  std::array<std::uint8_t, crypto_scalarmult_curve25519_BYTES> epk{};
  if (!decode_hex_exact(box.epk, epk))
    return std::unexpected(ProtoError::bad_encoding("epk hex32"));
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  if (!decode_hex_exact(box.nonce, nonce))
    return std::unexpected(ProtoError::bad_encoding("nonce hex12"));
  if (box.ct.size() > kMaxBoxCtChars)
    return std::unexpected(ProtoError::bad_length("box too large"));
  auto sealed = base64_decode_canonical(box.ct);
  if (!sealed) return std::unexpected(ProtoError::bad_encoding("ct base64"));

  WipedArray<32> shared;
  WipedArray<32> key;
  if (delivery_secret.size() != 32 ||
      crypto_scalarmult_curve25519(shared.data.data(), delivery_secret.data(), epk.data()) != 0 ||
      sodium_is_zero(shared.data.data(), shared.data.size())) {
    // libsodium refuses an all-zero result itself; the explicit constant-time test keeps the
    // rule independent of the library build.
    return std::unexpected(ProtoError::invalid_point("low-order epk"));
  }
  derive_delivery_key(shared.data, session_id, key.data);

  Bytes& text = *sealed;
  if (text.size() < crypto_aead_chacha20poly1305_ietf_ABYTES)
    return std::unexpected(ProtoError::crypto_failure("delivery open"));
  const std::size_t plain_len = text.size() - crypto_aead_chacha20poly1305_ietf_ABYTES;
  // Decrypted in place: the tag is checked before any plaintext is written.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          text.data(), nullptr, text.data(), plain_len, text.data() + plain_len, nullptr, 0,
          nonce.data(), key.data.data()) != 0) {
    return std::unexpected(ProtoError::crypto_failure("delivery open"));
  }
  text.resize(plain_len);
  return std::move(text);
}

}  // namespace qv::proto
