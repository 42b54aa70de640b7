// The notary's side of the tag protocol, for tests and tools: the OT sender over Ristretto255
// (secret scalar a, point A = a·G), the two keys of every OT derived from the sidecar's tag1
// reply, and a tag2 body from chosen messages. The AES-GCM messages that make the sidecar's XOR
// come out as the record's tag are built in tag_shares.hpp.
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

}  // namespace qv::notary
