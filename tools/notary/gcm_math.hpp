// AES-GCM arithmetic the notary does by hand for record B: single AES blocks, products in
// GCM's GF(2^128), the counter-mode keystream of one record and the record nonce.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

using Block = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 12>;

// Product in GF(2^128) with GCM's bit order (bit 0 is the most significant bit of byte 0).
Block gf_mul(const Block& a, const Block& b);
// Multiplication by x: one step right in GCM's bit order, with the reduction.
Block gf_mul_x(const Block& a);
Block xor_block(const Block& a, const Block& b);

// nonce = iv XOR the 64-bit sequence number, right-aligned and big-endian (RFC 8446 5.3).
Nonce record_nonce(std::span<const std::uint8_t> iv, std::uint64_t seq);

// AES with a 16- or 32-byte key, one block at a time (ECB of single blocks).
class AesBlockCipher {
 public:
  static Result<AesBlockCipher> create(std::span<const std::uint8_t> key);
  AesBlockCipher(AesBlockCipher&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  AesBlockCipher& operator=(AesBlockCipher&&) = delete;
  AesBlockCipher(const AesBlockCipher&) = delete;
  ~AesBlockCipher();
  Block encrypt(const Block& in) const;

 private:
  explicit AesBlockCipher(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// The counter block nonce ‖ BE32(counter).
Block counter_block(const Nonce& nonce, std::uint32_t counter);

// GCM's keystream for `length` plaintext bytes: E(K, nonce ‖ 2), E(K, nonce ‖ 3), ...
Bytes gcm_keystream(const AesBlockCipher& aes, const Nonce& nonce, std::size_t length);

}  // namespace qv::notary
