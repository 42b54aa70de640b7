// The notary's side of the tag protocol, for tests and tools: the OT sender over Ristretto255
// (secret scalar a, point A = a·G), the two keys of every OT derived from the sidecar's tag1
// reply, the tag2 body, and the AES-GCM construction that makes the sidecar's XOR of the
// chosen messages come out as the record's GCM tag.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

using Block = std::array<std::uint8_t, 16>;

struct OtKeyPair {
  Block key0;  // the receiver's key when its choice bit is 0
  Block key1;  // ... when it is 1
};

class OtSender {
 public:
  OtSender();  // fresh random scalar
  ~OtSender();
  OtSender(const OtSender&) = delete;
  OtSender& operator=(const OtSender&) = delete;

  const std::array<std::uint8_t, 32>& ot_a() const { return ot_a_; }
  std::string ot_a_hex() const;

  // key0_i from enc(a·B_i), key1_i from enc(a·(B_i − A)), hashed exactly as the receiver does.
  // The OTs are spread over the cores.
  Result<std::vector<OtKeyPair>> derive_keys(std::string_view session_id,
                                             std::span<const std::uint8_t> tag1_reply) const;

 private:
  // derive_keys for OTs [lo, hi), writing keys[lo, hi).
  Status derive_range(std::string_view session_id, std::span<const std::uint8_t> tag1_reply,
                      std::size_t lo, std::size_t hi, std::vector<OtKeyPair>& keys) const;

  std::array<std::uint8_t, 32> scalar_{};  // a, encoded
  std::array<std::uint8_t, 32> ot_a_{};
};

// e0_i = key0_i XOR M0_i, e1_i = key1_i XOR M1_i for every OT, then the mask.
Bytes tag2_body(const std::vector<OtKeyPair>& keys, std::span<const Block> m0,
                std::span<const Block> m1, const Block& mask);

// GCM's multiplication in GF(2^128) (bit 0 is the most significant bit of byte 0).
Block gf128_mul(const Block& x, const Block& y);

// The record-B keystream of AES-GCM: E(K, nonce || ctr) for ctr = 2, 3, ..., cut to `length`.
// `key` is 16 or 32 bytes.
Result<Bytes> gcm_keystream(std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t, 12> nonce, std::size_t length);

// The tag2 body for a record of `plaintext_len` bytes (record B + 1) under AES-GCM with `key`
// and `nonce`: M0_i = R_i, M1_i = R_i XOR x^j·H^(blocks + 1 − t), and the mask
// E(K, J0) XOR AAD·H^(blocks + 2) XOR lengths·H XOR (XOR of all R_i).
Result<Bytes> gcm_tag2_body(const std::vector<OtKeyPair>& keys, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t, 12> nonce, std::size_t plaintext_len);

}  // namespace qv::notary
