// ProtoError: the error value of the protocol checks, with seven kinds and fixed display forms.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace qv::proto {

enum class ProtoErrorKind : std::uint8_t {
  BadLength,
  BadEncoding,
  InvalidPoint,
  CryptoFailure,
  AuthFailure,
  BadHeader,
  BadRequest,
};

struct ProtoError {
  ProtoErrorKind kind;
  std::string text;

  // "bad length: {}", "bad encoding: {}", "invalid point: {}", "crypto failure: {}",
  // "auth failure: {}", "bad header: {}", "bad request: {}".
  std::string display() const;

  static ProtoError bad_length(std::string t) { return {ProtoErrorKind::BadLength, std::move(t)}; }
  static ProtoError bad_encoding(std::string t) {
    return {ProtoErrorKind::BadEncoding, std::move(t)};
  }
  static ProtoError invalid_point(std::string t) {
    return {ProtoErrorKind::InvalidPoint, std::move(t)};
  }
  static ProtoError crypto_failure(std::string t) {
    return {ProtoErrorKind::CryptoFailure, std::move(t)};
  }
  static ProtoError auth_failure(std::string t) {
    return {ProtoErrorKind::AuthFailure, std::move(t)};
  }
  static ProtoError bad_header(std::string t) { return {ProtoErrorKind::BadHeader, std::move(t)}; }
  static ProtoError bad_request(std::string t) {
    return {ProtoErrorKind::BadRequest, std::move(t)};
  }

  bool operator==(const ProtoError&) const = default;
};

template <class T>
using ProtoResult = std::expected<T, ProtoError>;

}  // namespace qv::proto
