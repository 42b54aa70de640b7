// tag2's computation: m_i = (c_i ? e1_i : e0_i) XOR key_i selected with masks, tag = mask XOR
// the XOR of all m_i, record = 17 03 03 BE16(L + 16) || C || tag.
#include "proto/tag/tag_combine.hpp"

#include <sodium.h>

#include <array>

namespace qv::proto::tag {

// Takes the secrets by value, so the caller hands them over and both return paths wipe them. The
// fold starts from a zero tag and XORs in one opened message per OT, then the mask. XOR makes the
// order of the OTs irrelevant, but message pair, choice bit and key must share the same index i.
ProtoResult<SecretBytes> tag_combine(TagSecrets secrets, std::span<const std::uint8_t> body) {
  const TagSizes sizes = secrets.sizes;
  // These checks bound every raw pointer read below. For a record B of 20 bytes, L is 21, which
  // gives 2 blocks and 256 OTs, so the body must be 256 * 32 + 16 = 8208 bytes.
  if (body.size() != sizes.tag2_body_bytes() || secrets.keys.size() != sizes.n_ot * kKeyBytes ||
      secrets.choice_bits.size() != sizes.n_ot ||
      secrets.ciphertext.size() != sizes.plaintext_len) {
    secrets.wipe();
    return std::unexpected(ProtoError::bad_length("tag2 must be n_ot x 32 + 16 bytes"));
  }

  std::array<std::uint8_t, kKeyBytes> tag{};
  const std::uint8_t* keys = secrets.keys.bytes().data();
  const std::uint8_t* choice = secrets.choice_bits.bytes().data();
  for (std::size_t i = 0; i < sizes.n_ot; ++i) {
    // Unsigned wrap turns 1 into 0xff and 0 into 0x00. This works only for choice bytes of 0 or 1:
    // a 2 would give 0xfe and mix both messages. Selecting by mask avoids a branch on a secret
    // bit.
    const std::uint8_t pick_e1 = static_cast<std::uint8_t>(0u - choice[i]);  // 0x00 or 0xff
    const std::uint8_t* e0 = body.data() + i * 2 * kKeyBytes;
    const std::uint8_t* e1 = e0 + kKeyBytes;
    const std::uint8_t* key = keys + i * kKeyBytes;
    for (std::size_t k = 0; k < kKeyBytes; ++k) {
      tag[k] ^= static_cast<std::uint8_t>(((e0[k] & ~pick_e1) | (e1[k] & pick_e1)) ^ key[k]);
    }
  }
  const std::uint8_t* mask = body.data() + sizes.n_ot * 2 * kKeyBytes;
  for (std::size_t k = 0; k < kKeyBytes; ++k) tag[k] ^= mask[k];

  Bytes record;
  record.reserve(sizes.record_bytes());
  // The header length covers ciphertext and tag but not the 5 header bytes. With L = 300 it is
  // 316, written as 01 3C, and the record is 321 bytes long.
  const std::size_t inner_len = sizes.plaintext_len + kKeyBytes;
  record.insert(record.end(),
                {kContentTypeApplicationData, 0x03, 0x03, static_cast<std::uint8_t>(inner_len >> 8),
                 static_cast<std::uint8_t>(inner_len)});
  const Bytes& ciphertext = secrets.ciphertext.bytes();
  record.insert(record.end(), ciphertext.begin(), ciphertext.end());
  record.insert(record.end(), tag.begin(), tag.end());
  // A plain memset on a local about to go out of scope could be optimized away; sodium_memzero is
  // not.
  sodium_memzero(tag.data(), tag.size());
  secrets.wipe();
  return SecretBytes(std::move(record));
}

}  // namespace qv::proto::tag
