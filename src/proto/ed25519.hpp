// Ed25519 (RFC 8032) point decoding and strict signature verification.
#pragma once

#include <cstdint>
#include <span>

namespace qv::proto {

// True when the 32 bytes decode to a curve point by RFC 8032 section 5.1.3: y below p, the
// square root exists, and x = 0 does not come with the sign bit set. Small-order points and
// points outside the prime-order subgroup do decode.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> key);

// RFC 8032 verification (cofactorless: R' = [S]B - [k]A compared as bytes with R) with the
// extra rules: S < l, R decodes, neither R nor the public key is of small order, and the
// public key decodes canonically.
bool verify_strict(std::span<const std::uint8_t, 32> pubkey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature);

}  // namespace qv::proto
