// Fast strict decoding of standard Base64 (RFC 4648 section 4) for large public payloads such
// as the delivery box: canonical form only (padding exactly as needed and only at the end, zero
// leftover bits, no white space). Table-driven, not constant-time: use it for ciphertext, not
// for secrets.
#pragma once

#include <optional>
#include <string_view>

#include "util/bytes.hpp"

namespace qv::proto {

// The output is allocated once, at three quarters of the text length.
std::optional<Bytes> base64_decode_canonical(std::string_view text);

}  // namespace qv::proto
