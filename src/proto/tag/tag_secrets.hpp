// What tag1 leaves for tag2: the ciphertext of record B, the OT choice bits and keys. Every
// buffer wipes itself when released; a TagSecrets is moved, never copied.
#pragma once

#include <cstdint>

#include "proto/tag/tag_sizes.hpp"
#include "util/bytes.hpp"

namespace qv::proto::tag {

struct TagSecrets {
  SecretBytes ciphertext;   // C: L bytes
  SecretBytes choice_bits;  // n_ot bytes, each 0 or 1
  SecretBytes keys;         // n_ot keys of 16 bytes, in OT order
  TagSizes sizes{};
  std::uint64_t seq = 0;

  void wipe() {
    ciphertext.clear();
    choice_bits.clear();
    keys.clear();
  }
};

}  // namespace qv::proto::tag
