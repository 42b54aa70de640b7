// provider_core/auth (floor 1): who a request comes from: the notary signature headers and their
// check, the bounded body reader (read_body.hpp) and the replay cache of opening signatures
// (replay_cache.hpp). Uses: types/, keys/. Used by: state/, routes/, admission/.
//
// Request authentication of the public API: the header pre-check (also used by admission), the
// bounded body reader, and the full Ed25519 signature check over method, target, body digest
// and timestamp.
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

// The three signature header texts as received.
struct AuthHeaders {
  std::string timestamp;
  std::string key;
  std::string signature;
};

// First header with that name (ASCII case-insensitive), value as received.
std::optional<std::string_view> find_header(std::span<const http::Header> headers,
                                            std::string_view name);

// Header stage: presence (timestamp, key, signature in that order), key well formed and a
// curve point, trusted now, timestamp parsable and within 30 s. Failures are 401
// "unauthorized: {}". Reads the wall clock itself unless `now_unix` is given.
std::expected<AuthHeaders, RouteFailure> auth_precheck(
    std::span<const http::Header> headers, const NotaryKeySet& keys,
    std::optional<std::uint64_t> now_unix = std::nullopt);

// Whether auth_precheck would pass, without building its messages: the admission classifier.
// Checks the cheap conditions first so that floods of forged headers cost no curve arithmetic.
bool auth_precheck_passes(std::span<const http::Header> headers, const NotaryKeySet& keys,
                          std::optional<std::uint64_t> now_unix = std::nullopt);

// The signed text: protocol, "POST", target, hex SHA-256 of the body, timestamp, joined by LF.
std::string signed_message(std::string_view target, std::string_view body, std::uint64_t timestamp);

// Full check after the body was read. Failures are 401 "unauthorized: {}" with a ProtoError's
// display form as the detail.
std::expected<void, RouteFailure> auth_verify(const AuthHeaders& headers, std::string_view target,
                                              std::string_view body, const NotaryKeySet& keys,
                                              std::optional<std::uint64_t> now_unix = std::nullopt);

// The signature header decoded to its 64 bytes (the replay cache key); none if malformed.
std::optional<std::array<std::uint8_t, 64>> decode_signature(std::string_view text);

// "+"? digits, no overflow (the lenient form of the pre-check and of wait_ms).
std::optional<std::uint64_t> parse_u64_lenient(std::string_view text);

}  // namespace qv::core
