// Base58 decoding with the Bitcoin alphabet; errors name the offending byte.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace qv {

// Leading '1's decode to leading zero bytes. Errors:
// "provided string contained invalid character 'c' at byte N" and
// "provided string contained non-ascii character starting at byte N".
std::expected<Bytes, std::string> base58_decode(std::string_view text);
// The same character checks alone, in linear time (decoding is quadratic in the length).
std::expected<void, std::string> base58_check(std::string_view text);
std::string base58_encode(std::span<const std::uint8_t> data);

}  // namespace qv
