// Sizes and constants of the tag protocol, all derived from the length of record B.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::proto::tag {

inline constexpr char kOtDomain[] = "qv-ot/v1";
inline constexpr std::size_t kOtDomainBytes = 8;
inline constexpr std::uint8_t kContentTypeApplicationData = 0x17;
inline constexpr std::size_t kBlockBytes = 16;
inline constexpr std::size_t kOtsPerBlock = 128;
inline constexpr std::size_t kPointBytes = 32;
inline constexpr std::size_t kKeyBytes = 16;
inline constexpr std::size_t kMaskBytes = 16;
inline constexpr std::size_t kRecordHeaderBytes = 5;
inline constexpr std::size_t kMaxSecretBlock = 2048;
// Random bytes drawn for one receiver scalar (reduced wide, so the scalar has no bias).
inline constexpr std::size_t kRandomBytesPerOt = 64;
inline constexpr std::size_t kMaxSessionIdBytes = 256;
// tag2 body limit: the largest record B (9 + 2048 bytes for h2) gives n_ot = 16512.
inline constexpr std::size_t kMaxTag2Body = 528400;

struct TagSizes {
  std::size_t plaintext_len;  // L: record B plus the content-type byte
  std::size_t blocks;         // ceil(L / 16)
  std::size_t n_ot;           // 128 per block

  std::size_t tag1_reply_bytes() const { return n_ot * kPointBytes; }
  std::size_t tag2_body_bytes() const { return n_ot * 2 * kKeyBytes + kMaskBytes; }
  std::size_t record_bytes() const { return kRecordHeaderBytes + plaintext_len + kKeyBytes; }
};

inline TagSizes tag_sizes(std::size_t record_b_len) {
  TagSizes s{};
  s.plaintext_len = record_b_len + 1;
  s.blocks = (s.plaintext_len + kBlockBytes - 1) / kBlockBytes;
  s.n_ot = s.blocks * kOtsPerBlock;
  return s;
}

}  // namespace qv::proto::tag
