// The notary's side of record B's authentication tag: the keystream the provider encrypts
// with, one pair of 16-byte OT messages per ciphertext bit, and the tag mask. The provider
// learns one message of each pair (the one its ciphertext bit selects) and XORs them with the
// mask; the result is the AES-GCM tag of the record, because GHASH is linear in the bits.
#pragma once

#include <cstdint>
#include <span>

#include "notary/gcm_math.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

struct RecordBShares {
  std::size_t inner_len = 0;  // L: record B plus the content-type byte
  std::size_t blocks = 0;     // ceil(L / 16)
  std::size_t n_ot = 0;       // 128 per block
  SecretBytes keystream;      // L bytes
  // n_ot pairs laid out as M0_i ‖ M1_i (32 bytes per OT). Secret: M0 XOR M1 reveals H.
  SecretBytes messages;
  Block mask{};
};

// Shares for a record with `inner_len` = L plaintext bytes under `key` at `nonce`.
// AAD is the record header 17 03 03 BE16(L + 16).
Result<RecordBShares> make_record_b_shares(std::span<const std::uint8_t> key, const Nonce& nonce,
                                           std::size_t inner_len);

// What the provider does with the shares once it knows the ciphertext: for every bit of the
// zero-padded ciphertext take M0 or M1, XOR them all with the mask. Used by tests to play the
// provider's part without the OT.
Block combine_shares(const RecordBShares& shares, std::span<const std::uint8_t> ciphertext);

// The TLS record header of record B: 17 03 03 and the ciphertext length L + 16.
std::array<std::uint8_t, 5> record_b_header(std::size_t inner_len);

}  // namespace qv::notary
