// Ed25519 through libsodium; the proof is signed over the same signed form a provider rebuilds.
#include "notary/notary_identity.hpp"

#include <sodium.h>

#include "proto/proof_signed.hpp"

namespace qv::notary {

// Holds an Ed25519 key pair expanded from a 32-byte seed, and signs requests and proofs with it.
// from_seed_text reduces its text to raw bytes and passes them to from_seed, which initialises
// libsodium before any key is made. sign_request and sign_proof each build a text first and then
// sign exactly those bytes, so the verifier must rebuild them byte for byte. The secret key is
// wiped on destruction and when moved from.
Result<NotaryIdentity> NotaryIdentity::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return fail("notary key seed must be 32 bytes");
  if (sodium_init() < 0) return fail("libsodium initialisation failed");
  NotaryIdentity id;
  crypto_sign_seed_keypair(id.pk_.data(), id.sk_.data(), seed.data());
  return id;
}

Result<NotaryIdentity> NotaryIdentity::from_seed_text(std::string_view seed_text) {
  while (!seed_text.empty() && std::isspace(static_cast<unsigned char>(seed_text.back()))) {
    seed_text.remove_suffix(1);
  }
  while (!seed_text.empty() && std::isspace(static_cast<unsigned char>(seed_text.front()))) {
    seed_text.remove_prefix(1);
  }
  std::optional<Bytes> seed;
  // The two forms differ in length: Base64 of 32 bytes takes 44 characters with padding. A
  // 64-character text that isn't hex is still tried as Base64, but decodes to more than 32 bytes
  // and fails the size check.
  if (seed_text.size() == 64) seed = hex_decode(seed_text);
  if (!seed) seed = base64_decode(seed_text);
  if (!seed || seed->size() != 32) {
    if (seed) wipe(*seed);
    return fail("notary key seed must be 64 hex digits or Base64 of 32 bytes");
  }
  auto id = from_seed(*seed);
  wipe(*seed);
  return id;
}

// Wiping the source leaves one holder of the secret; a moved-from identity must not sign.
NotaryIdentity::NotaryIdentity(NotaryIdentity&& o) noexcept : pk_(o.pk_), sk_(o.sk_) {
  sodium_memzero(o.sk_.data(), o.sk_.size());
}

NotaryIdentity::~NotaryIdentity() {
  sodium_memzero(sk_.data(), sk_.size());
}

std::array<std::uint8_t, 64> NotaryIdentity::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
  return sig;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  return hex_encode(digest);
}

std::string request_signing_message(std::string_view target, std::span<const std::uint8_t> body,
                                    std::uint64_t unix_time) {
  // Fields are separated by LF, with none after the timestamp.
  std::string m = "qv-relay/2\nPOST\n";
  m += target;
  m += '\n';
  m += sha256_hex(body);
  m += '\n';
  m += std::to_string(unix_time);
  return m;
}

SignedHeaders sign_request(const NotaryIdentity& id, std::string_view target,
                           std::span<const std::uint8_t> body, std::uint64_t unix_time) {
  const std::string message = request_signing_message(target, body, unix_time);
  // The header repeats the very time that was signed.
  return {std::to_string(unix_time), id.public_key_hex(), hex_encode(id.sign(as_bytes(message)))};
}

void sign_proof(const NotaryIdentity& id, proto::Proof& proof) {
  // Set first, so that the signed bytes are computed from a proof that already names its key.
  proof.pubkey = id.public_key_hex();
  const std::string signed_bytes = proto::proof_signed_bytes(proof);
  proof.sig = hex_encode(id.sign(as_bytes(signed_bytes)));
}

}  // namespace qv::notary
