// TLS 1.3 key schedule pieces the notary needs after the handshake: HKDF-Expand-Label and the
// record key and iv of a traffic secret, for the two AES-GCM suites the notary offers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

enum class TlsHash { Sha256, Sha384 };

// HKDF-Expand-Label(secret, label, context, length) of RFC 8446 section 7.1; "tls13 " is
// prefixed to `label` here.
Result<Bytes> hkdf_expand_label(TlsHash hash, std::span<const std::uint8_t> secret,
                                std::string_view label, std::span<const std::uint8_t> context,
                                std::size_t length);

// The AEAD of a negotiated suite: TLS_AES_128_GCM_SHA256 or TLS_AES_256_GCM_SHA384.
struct CipherSuite {
  std::string name;  // the IANA name, e.g. "TLS_AES_128_GCM_SHA256"
  TlsHash hash = TlsHash::Sha256;
  std::size_t key_len = 16;
};
Result<CipherSuite> cipher_suite_from_name(std::string_view iana_name);

// One direction's record protection: write key and 12-byte iv (RFC 8446 section 7.3).
struct TrafficKeys {
  SecretBytes key;
  SecretBytes iv;
};
Result<TrafficKeys> derive_traffic_keys(const CipherSuite& suite,
                                        std::span<const std::uint8_t> traffic_secret);

}  // namespace qv::notary
