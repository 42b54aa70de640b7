// HKDF-Expand-Label over OpenSSL's HKDF (expand only) and the traffic key derivation.
#include "notary/tls_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <memory>

namespace qv::notary {

namespace {

// Turns a TLS 1.3 traffic secret into the AES key and iv of one direction. cipher_suite_from_name
// fixes the hash and key length, and derive_traffic_keys passes them to hkdf_expand_label twice,
// with the labels "key" and "iv" and an empty context. The hash and the output length both shape
// the result, so a suite that doesn't belong to the secret gives different keys without an error.
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

}  // namespace

Result<Bytes> hkdf_expand_label(TlsHash hash, std::span<const std::uint8_t> secret,
                                std::string_view label, std::span<const std::uint8_t> context,
                                std::size_t length) {
  // struct HkdfLabel { uint16 length; opaque label<7..255>; opaque context<0..255>; }
  std::string full_label = "tls13 ";
  full_label += label;
  // The label and context lengths are each written as one byte and the output length as two, so
  // larger values would be cut short in the encoding.
  if (full_label.size() > 255 || context.size() > 255 || length > 0xffff) {
    return fail("HKDF-Expand-Label: argument too long");
  }
  // For the label "key", an empty context and length 16, info is 00 10 09, the nine bytes of
  // "tls13 key", then 00.
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(full_label.size()));
  info.insert(info.end(), full_label.begin(), full_label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail("HKDF not available");
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail("HKDF context allocation failed");
  // Expand only: a traffic secret is already a pseudorandom key, and an extra extract step would
  // give keys the host doesn't have.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[16];
  std::snprintf(digest, sizeof digest, "%s", hash == TlsHash::Sha256 ? "SHA256" : "SHA384");
  // The params point at mode, digest, secret and info instead of copying them, so all four must
  // stay alive until the derive call returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return fail("HKDF-Expand-Label failed");
  }
  return out;
}

Result<CipherSuite> cipher_suite_from_name(std::string_view iana_name) {
  if (iana_name == "TLS_AES_128_GCM_SHA256") {
    return CipherSuite{std::string(iana_name), TlsHash::Sha256, 16};
  }
  if (iana_name == "TLS_AES_256_GCM_SHA384") {
    return CipherSuite{std::string(iana_name), TlsHash::Sha384, 32};
  }
  return fail("cipher suite " + std::string(iana_name) + " is not an AES-GCM suite");
}

Result<TrafficKeys> derive_traffic_keys(const CipherSuite& suite,
                                        std::span<const std::uint8_t> traffic_secret) {
  auto key = hkdf_expand_label(suite.hash, traffic_secret, "key", {}, suite.key_len);
  if (!key) return std::unexpected(key.error());
  auto iv = hkdf_expand_label(suite.hash, traffic_secret, "iv", {}, 12);
  if (!iv) return std::unexpected(iv.error());
  return TrafficKeys{SecretBytes(std::move(*key)), SecretBytes(std::move(*iv))};
}

}  // namespace qv::notary
