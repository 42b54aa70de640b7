// tag2's computation: open the chosen OT message of every bit, fold them with the notary's
// mask into the authentication tag, and lay out the TLS record (header, ciphertext, tag).
#pragma once

#include <cstdint>
#include <span>

#include "proto/proto_error.hpp"
#include "proto/tag/tag_secrets.hpp"
#include "util/bytes.hpp"

namespace qv::proto::tag {

// Consumes the secrets (wiped whatever the outcome). The body is e0_i || e1_i per OT, then the
// 16-byte mask; a wrong length is BadLength "tag2 must be n_ot x 32 + 16 bytes".
ProtoResult<SecretBytes> tag_combine(TagSecrets secrets, std::span<const std::uint8_t> body);

}  // namespace qv::proto::tag
