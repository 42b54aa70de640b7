// Signature headers, body reading within a limit, and the strict Ed25519 request check.
#include "provider_core/auth/auth.hpp"
#include "provider_core/auth/read_body.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "proto/ed25519.hpp"
#include "proto/proto_error.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace qv::core {

namespace {

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty() || !all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

RouteFailure unauthorized(std::string_view detail) {
  return RouteFailure{401, fmt::format("unauthorized: {}", detail)};
}

std::unexpected<RouteFailure> refuse(const proto::ProtoError& e) {
  return std::unexpected(unauthorized(e.display()));
}

// Exactly 64 hex digits, without the curve check.
std::optional<std::array<std::uint8_t, 32>> decode_key_bytes(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto raw = hex_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::ranges::copy(*raw, key.begin());
  return key;
}

}  // namespace

std::optional<std::string_view> find_header(std::span<const http::Header> headers,
                                            std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignore_ascii_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64_lenient(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::expected<AuthHeaders, RouteFailure> auth_precheck(std::span<const http::Header> headers,
                                                       const NotaryKeySet& keys,
                                                       std::optional<std::uint64_t> now_unix) {
  auto ts = find_header(headers, kTimestampHeader);
  if (!ts) return std::unexpected(unauthorized(fmt::format("missing {}", kTimestampHeader)));
  auto key_text = find_header(headers, kKeyHeader);
  if (!key_text) return std::unexpected(unauthorized(fmt::format("missing {}", kKeyHeader)));
  auto sig = find_header(headers, kSignatureHeader);
  if (!sig) return std::unexpected(unauthorized(fmt::format("missing {}", kSignatureHeader)));

  auto key = decode_key_bytes(*key_text);
  if (!key) return std::unexpected(unauthorized("bad key"));
  const std::uint64_t now = now_unix.value_or(unix_now_secs());
  if (!keys.is_trusted_at(*key, now)) {
    // Trusted keys were checked on the curve when they were loaded; the costly check runs only
    // to tell an untrusted key from bytes that are no key at all.
    if (!proto::ed25519_point_decodes(*key)) return std::unexpected(unauthorized("bad key"));
    return std::unexpected(unauthorized("untrusted key"));
  }
  auto timestamp = parse_u64_lenient(*ts);
  if (!timestamp) return std::unexpected(unauthorized("bad timestamp"));
  if (abs_diff(now, *timestamp) > kClockSkewSecs) {
    return std::unexpected(unauthorized("stale timestamp"));
  }
  return AuthHeaders{std::string(*ts), std::string(*key_text), std::string(*sig)};
}

bool auth_precheck_passes(std::span<const http::Header> headers, const NotaryKeySet& keys,
                          std::optional<std::uint64_t> now_unix) {
  auto ts = find_header(headers, kTimestampHeader);
  auto key_text = find_header(headers, kKeyHeader);
  if (!ts || !key_text || !find_header(headers, kSignatureHeader)) return false;
  auto timestamp = parse_u64_lenient(*ts);
  if (!timestamp) return false;
  const std::uint64_t now = now_unix.value_or(unix_now_secs());
  if (abs_diff(now, *timestamp) > kClockSkewSecs) return false;
  // Trust is a cheap lookup, and a trusted key was checked on the curve when it was loaded.
  auto key = decode_key_bytes(*key_text);
  return key && keys.is_trusted_at(*key, now);
}

std::chrono::milliseconds body_read_grace(std::uint64_t expected_bytes) {
  // (n * 1000) / 2^20 without overflow for any 64-bit n.
  const std::uint64_t extra_ms =
      (expected_bytes >> 20) * 1000 + ((expected_bytes & 0xFFFFF) * 1000 >> 20);
  return std::chrono::milliseconds(5000 + extra_ms);
}

std::string signed_message(std::string_view target, std::string_view body,
                           std::uint64_t timestamp) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()),
                     body.size());
  return fmt::format("{}\nPOST\n{}\n{}\n{}", kProtocolName, target, hex_encode(digest), timestamp);
}

std::optional<std::array<std::uint8_t, 64>> decode_signature(std::string_view text) {
  if (text.size() != 128) return std::nullopt;
  auto raw = hex_decode(text);
  if (!raw || raw->size() != 64) return std::nullopt;
  std::array<std::uint8_t, 64> sig{};
  std::ranges::copy(*raw, sig.begin());
  return sig;
}

std::expected<void, RouteFailure> auth_verify(const AuthHeaders& headers, std::string_view target,
                                              std::string_view body, const NotaryKeySet& keys,
                                              std::optional<std::uint64_t> now_unix) {
  const std::uint64_t now = now_unix.value_or(unix_now_secs());
  std::optional<std::uint64_t> timestamp;
  if (headers.timestamp.size() <= 20) timestamp = parse_digits(headers.timestamp);
  if (!timestamp) return refuse(proto::ProtoError::auth_failure("timestamp"));
  auto key = decode_key_bytes(headers.key);
  if (!key) return refuse(proto::ProtoError::invalid_point("key"));
  // As in auth_precheck: only an untrusted key pays for the curve check.
  const bool trusted = keys.is_trusted_at(*key, now);
  if (!trusted && !proto::ed25519_point_decodes(*key)) {
    return refuse(proto::ProtoError::invalid_point("key"));
  }
  auto sig = decode_signature(headers.signature);
  if (!sig) return refuse(proto::ProtoError::bad_encoding("signature hex64"));
  if (!trusted) return refuse(proto::ProtoError::auth_failure("untrusted key"));
  if (abs_diff(now, *timestamp) > kClockSkewSecs) {
    return refuse(proto::ProtoError::auth_failure("stale timestamp"));
  }
  const std::string message = signed_message(target, body, *timestamp);
  if (!proto::verify_strict(*key, as_bytes(message), *sig)) {
    return refuse(proto::ProtoError::auth_failure("bad signature"));
  }
  return {};
}

}  // namespace qv::core
