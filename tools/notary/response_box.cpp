// The sender's side of the delivery box (libsodium for X25519 and the AEAD, OpenSSL for HKDF).
#include "notary/response_box.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>

#include "util/bytes.hpp"

namespace qv::notary {

namespace {

// Encrypts a plaintext so that only the holder of the delivery private key can open it.
// seal_response_box makes a fresh X25519 key pair per call, agrees on a secret with the
// recipient's public key, and has HKDF-SHA256 turn that into a ChaCha20-Poly1305 key. The box
// carries the ephemeral public key and the nonce, which the recipient needs to derive the same key
// and decrypt. Intermediate secrets are wiped as soon as they have been used.
Status hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail("HKDF not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can be dropped early.
  EVP_KDF_free(kdf);
  if (!ctx) return fail("HKDF context allocation failed");
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer; the size
  // 0 passed with it means the string's own length.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return fail("HKDF failed");
  return {};
}

}  // namespace

Result<proto::BodyBox> seal_response_box(std::string_view delivery_pubkey_hex,
                                         std::string_view session_id,
                                         std::span<const std::uint8_t> plaintext) {
  if (sodium_init() < 0) return fail("libsodium initialisation failed");
  // Checking the length first ensures that a decoded key has the 32 bytes crypto_scalarmult reads.
  auto peer = delivery_pubkey_hex.size() == 64 ? hex_decode(delivery_pubkey_hex) : std::nullopt;
  if (!peer) return fail("delivery_pubkey must be 64 hex digits");

  std::uint8_t esk[crypto_scalarmult_SCALARBYTES];
  std::uint8_t epk[crypto_scalarmult_BYTES];
  std::uint8_t shared[crypto_scalarmult_BYTES];
  std::uint8_t key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
  random_fill(esk);
  crypto_scalarmult_base(epk, esk);
  // Fails when the shared secret comes out all zero, which would make the key independent of esk.
  const bool agreed = crypto_scalarmult(shared, esk, peer->data()) == 0;
  sodium_memzero(esk, sizeof esk);
  if (!agreed) {
    sodium_memzero(shared, sizeof shared);
    return fail("delivery_pubkey is a low-order point");
  }
  static constexpr std::string_view kSalt = "qv-delivery/v1";
  // The session id enters as HKDF info, so a box opened under another session id gets a different
  // key and fails authentication.
  auto derived = hkdf_sha256(as_bytes(kSalt), shared, as_bytes(session_id), key);
  sodium_memzero(shared, sizeof shared);
  if (!derived) {
    sodium_memzero(key, sizeof key);
    return std::unexpected(derived.error());
  }

  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  random_fill(nonce);
  // Room for the 16-byte tag appended to the ciphertext: 100 bytes of plaintext give 116, or 156
  // Base64 characters.
  Bytes ct(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long ct_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &ct_len, plaintext.data(), plaintext.size(),
                                            nullptr, 0, nullptr, nonce, key);
  sodium_memzero(key, sizeof key);
  ct.resize(static_cast<std::size_t>(ct_len));
  return proto::BodyBox{hex_encode(epk), hex_encode(nonce), base64_encode(ct)};
}

}  // namespace qv::notary
