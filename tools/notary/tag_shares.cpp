// Building the tag shares: tag = E(K, J0) ⊕ A·H^(n+2) ⊕ Σ C_t·H^(n+1−t) ⊕ len·H, where the
// middle sum is split into one term x^j·H^(n+1−t) per ciphertext bit j of block t.
#include "notary/tag_shares.hpp"

namespace qv::notary {

// Splits a GCM tag over a ciphertext not yet known into random pairs, so that XORing one block
// picked per ciphertext bit with a mask gives the tag. make_record_b_shares folds the random part
// of each pair into the mask, where it cancels whichever message is picked. The header and length
// terms depend on inner_len alone, so they go into the mask up front. combine_shares walks the
// same layout, 32 bytes per bit, most significant bit first.
std::array<std::uint8_t, 5> record_b_header(std::size_t inner_len) {
  const std::size_t len = inner_len + 16;
  return {0x17, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

Result<RecordBShares> make_record_b_shares(std::span<const std::uint8_t> key, const Nonce& nonce,
                                           std::size_t inner_len) {
  if (inner_len == 0 || inner_len > 16384 + 1) return fail("record B length out of range");
  auto aes = AesBlockCipher::create(key);
  if (!aes) return std::unexpected(aes.error());

  RecordBShares s;
  s.inner_len = inner_len;
  s.blocks = (inner_len + 15) / 16;
  s.n_ot = 128 * s.blocks;
  s.keystream = SecretBytes(gcm_keystream(*aes, nonce, inner_len));

  Block h = aes->encrypt(Block{});
  Block ej0 = aes->encrypt(counter_block(nonce, 1));

  // Powers of H: pow[k] = H^k for k = 1 .. blocks + 2.
  std::vector<Block> pow(s.blocks + 3);
  pow[1] = h;
  for (std::size_t k = 2; k < pow.size(); ++k) pow[k] = gf_mul(pow[k - 1], h);

  Block aad{};
  const auto header = record_b_header(inner_len);
  for (std::size_t i = 0; i < header.size(); ++i) aad[i] = header[i];
  Block len_block{};
  const std::uint64_t aad_bits = 40;
  const std::uint64_t ct_bits = 8 * static_cast<std::uint64_t>(inner_len);
  for (std::size_t i = 0; i < 8; ++i) {
    len_block[7 - i] = static_cast<std::uint8_t>(aad_bits >> (8 * i));
    len_block[15 - i] = static_cast<std::uint8_t>(ct_bits >> (8 * i));
  }

  // The header is the first GHASH block, so it takes the highest power. With inner_len 20 there
  // are 2 blocks and pow runs to H^4: the AAD is multiplied by H^4, the ciphertext blocks by H^3
  // and H^2.
  Block mask = xor_block(ej0, gf_mul(aad, pow[s.blocks + 2]));
  mask = xor_block(mask, gf_mul(len_block, h));

  s.messages = SecretBytes(Bytes(32 * s.n_ot));
  auto& m = s.messages.mutable_bytes();
  Block r{};
  for (std::size_t t = 0; t < s.blocks; ++t) {
    Block term = pow[s.blocks + 1 - t];  // x^0 · H^(blocks+1-t)
    for (std::size_t j = 0; j < 128; ++j) {
      const std::size_t i = 128 * t + j;
      random_fill(r);
      for (std::size_t k = 0; k < 16; ++k) {
        m[32 * i + k] = r[k];
        m[32 * i + 16 + k] = r[k] ^ term[k];
        mask[k] ^= r[k];
      }
      term = gf_mul_x(term);
    }
  }
  s.mask = mask;
  sodium_memzero(r.data(), r.size());
  sodium_memzero(h.data(), h.size());
  sodium_memzero(ej0.data(), ej0.size());
  for (auto& p : pow) sodium_memzero(p.data(), p.size());
  return s;
}

Block combine_shares(const RecordBShares& shares, std::span<const std::uint8_t> ciphertext) {
  Block tag = shares.mask;
  const auto& m = shares.messages.bytes();
  for (std::size_t i = 0; i < shares.n_ot; ++i) {
    const std::size_t byte = i / 8;
    // Past the end of a partial last block the bit reads as 0 and M0 is taken, which matches
    // GHASH's zero padding; n_ot counts whole blocks, so pairs exist for those bits too.
    const std::uint8_t bit = byte < ciphertext.size() ? (ciphertext[byte] >> (7 - i % 8)) & 1 : 0;
    const std::size_t off = 32 * i + 16 * bit;
    for (std::size_t k = 0; k < 16; ++k) tag[k] ^= m[off + k];
  }
  return tag;
}

}  // namespace qv::notary
