// GF(2^128) products (NIST SP 800-38D algorithm 1), AES single blocks over OpenSSL, keystream.
#include "notary/gcm_math.hpp"

#include <openssl/evp.h>

namespace qv::notary {

// Provides the pieces of AES-GCM as separate steps, so that a record can be computed in parts. The
// record nonce and a counter form a counter block, the AES cipher turns such blocks into
// keystream, and the field product is built from repeated multiplication by x and XOR. The cipher
// object owns its OpenSSL context, and keystream left over in working buffers is wiped.
Block xor_block(const Block& a, const Block& b) {
  Block out;
  for (std::size_t i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
  return out;
}

Block gf_mul_x(const Block& a) {
  Block out;
  const bool carry = a[15] & 1;
  std::uint8_t prev = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // The low bit of each byte moves into the top of the next: 0x01 in byte 0 becomes 0x80 in byte
    // 1.
    out[i] = static_cast<std::uint8_t>((a[i] >> 1) | (prev << 7));
    prev = a[i] & 1;
  }
  // The bit that falls off the end stands for x^128, which the field replaces by 1 + x + x^2 +
  // x^7. In this bit order these are bits 0, 1, 2 and 7 of byte 0, or 0xe1.
  if (carry) out[0] ^= 0xe1;
  return out;
}

Block gf_mul(const Block& a, const Block& b) {
  Block z{};
  Block v = b;
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint8_t bit = (a[i / 8] >> (7 - i % 8)) & 1;
    // Masking adds v or zero without a branch on the bits of a.
    const std::uint8_t m = static_cast<std::uint8_t>(-bit);  // all ones when the bit is set
    for (std::size_t k = 0; k < 16; ++k) z[k] ^= v[k] & m;
    v = gf_mul_x(v);
  }
  return z;
}

Nonce record_nonce(std::span<const std::uint8_t> iv, std::uint64_t seq) {
  Nonce n{};
  for (std::size_t i = 0; i < 12 && i < iv.size(); ++i) n[i] = iv[i];
  // Sequence number 1 changes just the last byte, and the first four bytes of the IV are left as
  // they are.
  for (std::size_t i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return n;
}

Result<AesBlockCipher> AesBlockCipher::create(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 16) cipher = EVP_aes_128_ecb();
  if (key.size() == 32) cipher = EVP_aes_256_ecb();
  if (!cipher) return fail("AES key must be 16 or 32 bytes");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail("cipher context allocation failed");
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return fail("AES key setup failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return AesBlockCipher(ctx);
}

AesBlockCipher::~AesBlockCipher() {
  if (ctx_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

Block AesBlockCipher::encrypt(const Block& in) const {
  Block out{};
  int len = 0;
  EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out.data(), &len, in.data(), 16);
  return out;
}

Block counter_block(const Nonce& nonce, std::uint32_t counter) {
  Block b{};
  for (std::size_t i = 0; i < 12; ++i) b[i] = nonce[i];
  b[12] = static_cast<std::uint8_t>(counter >> 24);
  b[13] = static_cast<std::uint8_t>(counter >> 16);
  b[14] = static_cast<std::uint8_t>(counter >> 8);
  b[15] = static_cast<std::uint8_t>(counter);
  return b;
}

Bytes gcm_keystream(const AesBlockCipher& aes, const Nonce& nonce, std::size_t length) {
  Bytes out;
  // The loop overshoots by at most 15 bytes, so the buffer does not grow and leave copies of
  // keystream in freed memory.
  out.reserve(length + 16);
  // Counter 1 is reserved for masking the tag, so data starts at 2. For 20 bytes the counters 2
  // and 3 give 32 bytes, and the last 12 are wiped and cut off.
  for (std::uint32_t counter = 2; out.size() < length; ++counter) {
    Block k = aes.encrypt(counter_block(nonce, counter));
    out.insert(out.end(), k.begin(), k.end());
    sodium_memzero(k.data(), k.size());
  }
  sodium_memzero(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

}  // namespace qv::notary
