// provider_core/auth (floor 1): who a request comes from: the notary signature headers and their
// check, the bounded body reader (read_body.hpp) and the replay cache of opening signatures
// (replay_cache.hpp). Uses: types/, keys/. Used by: state/, routes/, admission/.
//
// Request authentication of the public API: the header pre-check, the bounded body reader, and
// the full Ed25519 signature check over method, target, body digest and timestamp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http_server/http_server.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/types/reply.hpp"

namespace qv::core {

inline constexpr std::string_view kProtocolName = "qv-relay/2";
inline constexpr std::string_view kTimestampHeader = "X-QV-Timestamp";
inline constexpr std::string_view kKeyHeader = "X-QV-Key";
inline constexpr std::string_view kSignatureHeader = "X-QV-Signature";
inline constexpr std::uint64_t kClockSkewSecs = 30;

// The three notary signature headers of one request (the first of each name), found and
// decoded once by auth_precheck; the full check and the replay cache read this record.
struct AuthHeaders {
  // The timestamp is read once for both checks, and they differ on a leading "+" on purpose.
  // The pre-check runs before the body is read, only to turn away what is plainly stale, and
  // reads "+"? digits, the lenient form it shares with wait_ms; the full check takes the
  // timestamp only as it is signed, at most 20 digits and nothing else. So a "+" passes the
  // pre-check and is refused once the body is in: "auth failure: timestamp".
  std::optional<std::uint64_t> timestamp;  // "+"? digits; none when malformed or too large
  bool timestamp_plain = false;            // digits only, at most 20: the full check's form
  std::optional<std::array<std::uint8_t, 32>> key;        // 64 hex digits, not yet on the curve
  std::optional<std::array<std::uint8_t, 64>> signature;  // 128 hex digits
};

// First header with that name (ASCII case-insensitive), value as received.
std::optional<std::string_view> find_header(std::span<const http::Header> headers,
                                            std::string_view name);

// Header stage: finds and decodes the headers, then presence (timestamp, key, signature in
// that order), key well formed and a curve point, trusted now, timestamp parsable and within
// 30 s. Failures are 401 "unauthorized: {}". Reads the wall clock itself unless `now_unix` is
// given. The record it returns is what auth_verify checks.
std::expected<AuthHeaders, RouteFailure> auth_precheck(
    std::span<const http::Header> headers, const NotaryKeySet& keys,
    std::optional<std::uint64_t> now_unix = std::nullopt);

// The signed text: protocol, "POST", target, hex SHA-256 of the body, timestamp, joined by LF.
std::string signed_message(std::string_view target, std::string_view body, std::uint64_t timestamp);

// Full check after the body was read, on the record auth_precheck returned. Failures are 401
// "unauthorized: {}" with a ProtoError's display form as the detail.
std::expected<void, RouteFailure> auth_verify(const AuthHeaders& headers, std::string_view target,
                                              std::string_view body, const NotaryKeySet& keys,
                                              std::optional<std::uint64_t> now_unix = std::nullopt);

// "+"? digits, no overflow (the lenient form of the pre-check and of wait_ms).
std::optional<std::uint64_t> parse_u64_lenient(std::string_view text);

}  // namespace qv::core
