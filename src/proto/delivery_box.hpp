// The "qv-delivery/v1" box in which a notary seals the upstream response for one session:
// X25519 between the notary's one-time key and the session's delivery key, HKDF-SHA256 bound
// to the session id, ChaCha20-Poly1305 with empty associated data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/proto_error.hpp"
#include "proto/records.hpp"
#include "util/bytes.hpp"

namespace qv::proto {

inline constexpr std::string_view kDeliverySalt = "qv-delivery/v1";
// Base64 length of 16 MiB: the longest "ct" text that is decoded at all.
inline constexpr std::size_t kMaxBoxCtChars = 22'369'624;

// The 32-byte box key from an X25519 shared secret and the session id (HKDF-SHA256, salt
// "qv-delivery/v1", info = the id's ASCII bytes). Shared by the opening and sealing sides.
void derive_delivery_key(std::span<const std::uint8_t, 32> shared, std::string_view session_id,
                         std::span<std::uint8_t, 32> key_out);

// Opens the box: the delivered response bytes, or a ProtoError with one of the fixed texts
// "epk hex32", "nonce hex12", "ct base64" (BadEncoding), "box too large" (BadLength),
// "low-order epk" (InvalidPoint), "delivery open" (CryptoFailure). Checks run in that order of
// the fields; the size guard runs before anything is allocated for the ciphertext.
ProtoResult<Bytes> open_delivery_box(std::span<const std::uint8_t> delivery_secret,
                                     std::string_view session_id, const BodyBox& box);

}  // namespace qv::proto
