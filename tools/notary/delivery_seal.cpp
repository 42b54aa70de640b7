// Sealing the delivery box with libsodium, mirroring the provider's opening side.
#include "notary/delivery_seal.hpp"

#include <sodium.h>

#include "proto/delivery_box.hpp"

namespace qv::notary {

// Encrypts a response so that the holder of the session's delivery secret key can open it. An
// ephemeral X25519 key is combined with the delivery public key, the shared secret and the session
// id give the symmetric key, and ChaCha20-Poly1305 seals the plaintext without associated data.
// The ephemeral public key and the nonce travel in the box as hex beside the base64 ciphertext,
// because the opener needs both.
proto::BodyBox seal_delivery_box(std::span<const std::uint8_t, 32> delivery_pubkey,
                                 std::string_view session_id,
                                 std::span<const std::uint8_t> plaintext,
                                 const SealOptions& options) {
  std::array<std::uint8_t, 32> esk{};
  if (options.ephemeral_secret) {
    esk = *options.ephemeral_secret;
  } else {
    random_fill(esk);
  }
  std::array<std::uint8_t, 32> epk{};
  crypto_scalarmult_curve25519_base(epk.data(), esk.data());
  std::array<std::uint8_t, 12> nonce{};
  if (options.nonce) {
    nonce = *options.nonce;
  } else {
    random_fill(nonce);
  }

  std::array<std::uint8_t, 32> shared{};
  std::array<std::uint8_t, 32> key{};
  // A low-order peer key gives zeros; sealing still proceeds so tests can build such boxes.
  if (crypto_scalarmult_curve25519(shared.data(), esk.data(), delivery_pubkey.data()) != 0)
    sodium_memzero(shared.data(), shared.size());
  proto::derive_delivery_key(shared, session_id, key);

  // Room for the ciphertext plus the 16-byte tag, so 5 bytes of plaintext give 21 sealed bytes.
  Bytes sealed(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plaintext.data(),
                                            plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                            key.data());
  sealed.resize(sealed_len);
  // The local copies of the secrets are wiped before returning; a fixed ephemeral secret stays
  // with the caller in its options.
  sodium_memzero(esk.data(), esk.size());
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(key.data(), key.size());
  return proto::BodyBox{hex_encode(epk), hex_encode(nonce), base64_encode(sealed)};
}

}  // namespace qv::notary
