// The notary's side of the delivery box: sealing a response for one session's delivery key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proto/records.hpp"
#include "util/bytes.hpp"

namespace qv::notary {

struct SealOptions {
  // Fixed values for reproducible tests; fresh random ones when absent.
  std::optional<std::array<std::uint8_t, 32>> ephemeral_secret;
  std::optional<std::array<std::uint8_t, 12>> nonce;
};

// Seals `plaintext` for the session whose delivery public key is `delivery_pubkey`.
proto::BodyBox seal_delivery_box(std::span<const std::uint8_t, 32> delivery_pubkey,
                                 std::string_view session_id,
                                 std::span<const std::uint8_t> plaintext,
                                 const SealOptions& options = {});

}  // namespace qv::notary
