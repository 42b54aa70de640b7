// Sealing the delivered response to a session's delivery key ("qv-delivery/v1"): a one-time
// X25519 key, HKDF-SHA256 bound to the session id, ChaCha20-Poly1305.
#pragma once

#include <span>
#include <string_view>

#include "proto/records.hpp"
#include "util/error.hpp"

namespace qv::notary {

Result<proto::BodyBox> seal_response_box(std::string_view delivery_pubkey_hex,
                                         std::string_view session_id,
                                         std::span<const std::uint8_t> plaintext);

}  // namespace qv::notary
