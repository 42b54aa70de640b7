// The notary signature headers: found and decoded once, the pre-check and the strict Ed25519
// request check.
#include "provider_core/auth/auth.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "proto/ed25519.hpp"
#include "proto/proto_error.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace qv::core {

namespace {

// An empty text passes, so parse_digits tests for that separately. The range is plain ASCII,
// whatever the locale.
bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty() || !all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, a next digit of 5 still fits and gives exactly UINT64_MAX, while a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Subtracts the smaller from the larger, because an unsigned difference below zero would wrap to a
// huge number.
std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

RouteFailure unauthorized(std::string_view detail) {
  return RouteFailure{401, fmt::format("unauthorized: {}", detail)};
}

std::unexpected<RouteFailure> refuse(const proto::ProtoError& e) {
  return std::unexpected(unauthorized(e.display()));
}

std::unexpected<RouteFailure> missing_header(std::string_view header) {
  return std::unexpected(unauthorized(fmt::format("missing {}", header)));
}

// Exactly 2 * N hex digits, as N bytes: a key (not yet checked on the curve) or a signature.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex_exact(std::string_view text) {
  // The length is compared first, so an overlong header value is turned down without being
  // decoded.
  if (text.size() != 2 * N) return std::nullopt;
  auto raw = hex_decode(text);
  if (!raw || raw->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  std::ranges::copy(*raw, bytes.begin());
  return bytes;
}

// Finds the three headers, reporting the first missing one in a fixed order, and decodes each
// once (see AuthHeaders for the two readings of the timestamp).
std::expected<AuthHeaders, RouteFailure> read_auth_headers(std::span<const http::Header> headers) {
  auto ts = find_header(headers, kTimestampHeader);
  if (!ts) return missing_header(kTimestampHeader);
  auto key = find_header(headers, kKeyHeader);
  if (!key) return missing_header(kKeyHeader);
  auto sig = find_header(headers, kSignatureHeader);
  if (!sig) return missing_header(kSignatureHeader);
  // A value that is present but malformed becomes an empty optional instead of an error, which
  // leaves the order and wording of failures to the two checks. timestamp_plain tests only length
  // and a leading plus, so it means "digits only" just when timestamp is set too: "+1700000000"
  // parses but is not plain.
  return AuthHeaders{.timestamp = parse_u64_lenient(*ts),
                     .timestamp_plain = ts->size() <= 20 && !ts->starts_with('+'),
                     .key = decode_hex_exact<32>(*key),
                     .signature = decode_hex_exact<64>(*sig)};
}

}  // namespace

std::optional<std::string_view> find_header(std::span<const http::Header> headers,
                                            std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The result is a view into the caller's headers and must not outlive them.
    if (text::equals_ignore_ascii_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64_lenient(std::string_view text) {
  // Strips one plus at most: "+5" gives 5, while "+" and "++5" are refused by parse_digits.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::expected<AuthHeaders, RouteFailure> auth_precheck(std::span<const http::Header> headers,
                                                       const NotaryKeySet& keys,
                                                       std::optional<std::uint64_t> now_unix) {
  // A signature that is present but malformed passes this stage; auth_verify is what refuses it.
  auto auth = read_auth_headers(headers);
  if (!auth) return auth;
  if (!auth->key) return std::unexpected(unauthorized("bad key"));
  const std::uint64_t now = now_unix.value_or(unix_now_secs());
  if (!keys.is_trusted_at(*auth->key, now)) {
    // Trusted keys were checked on the curve when they were loaded; the costly check runs only
    // to tell an untrusted key from bytes that are no key at all.
    if (!proto::ed25519_point_decodes(*auth->key)) return std::unexpected(unauthorized("bad key"));
    return std::unexpected(unauthorized("untrusted key"));
  }
  if (!auth->timestamp) return std::unexpected(unauthorized("bad timestamp"));
  // The limit is inclusive and works both ways: a timestamp 30 seconds ahead or behind passes, 31
  // does not.
  if (abs_diff(now, *auth->timestamp) > kClockSkewSecs) {
    return std::unexpected(unauthorized("stale timestamp"));
  }
  return auth;
}

std::string signed_message(std::string_view target, std::string_view body,
                           std::uint64_t timestamp) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()),
                     body.size());
  // The timestamp is written from the parsed number, so a header of "007" is checked against a
  // message ending in 7.
  return fmt::format("{}\nPOST\n{}\n{}\n{}", kProtocolName, target, hex_encode(digest), timestamp);
}

std::expected<void, RouteFailure> auth_verify(const AuthHeaders& headers, std::string_view target,
                                              std::string_view body, const NotaryKeySet& keys,
                                              std::optional<std::uint64_t> now_unix) {
  // Without now_unix the clock is read afresh, so a key or timestamp that passed the pre-check can
  // be refused here if reading the body took long.
  const std::uint64_t now = now_unix.value_or(unix_now_secs());
  if (!headers.timestamp || !headers.timestamp_plain) {
    return refuse(proto::ProtoError::auth_failure("timestamp"));
  }
  if (!headers.key) return refuse(proto::ProtoError::invalid_point("key"));
  // As in auth_precheck: only an untrusted key pays for the curve check.
  const bool trusted = keys.is_trusted_at(*headers.key, now);
  if (!trusted && !proto::ed25519_point_decodes(*headers.key)) {
    return refuse(proto::ProtoError::invalid_point("key"));
  }
  // Comes before the trust refusal, so an untrusted key that decodes, sent with a malformed
  // signature, is reported as an encoding error.
  if (!headers.signature) return refuse(proto::ProtoError::bad_encoding("signature hex64"));
  if (!trusted) return refuse(proto::ProtoError::auth_failure("untrusted key"));
  if (abs_diff(now, *headers.timestamp) > kClockSkewSecs) {
    return refuse(proto::ProtoError::auth_failure("stale timestamp"));
  }
  const std::string message = signed_message(target, body, *headers.timestamp);
  // Runs last, once the cheaper checks have passed. The message is rebuilt from the target and
  // body given here, so a change to either makes the signature fail.
  if (!proto::verify_strict(*headers.key, as_bytes(message), *headers.signature)) {
    return refuse(proto::ProtoError::auth_failure("bad signature"));
  }
  return {};
}

}  // namespace qv::core
