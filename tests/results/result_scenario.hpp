// A test notary (Ed25519 signing, box sealing) and a session's side of one result exchange,
// for the verification and delivery tests.
#pragma once

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "notary/delivery_seal.hpp"
#include "proto/proof_signed.hpp"
#include "proto/records.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/result/result_verify.hpp"
#include "support/notary_signer.hpp"
#include "support/result_json.hpp"

namespace qv::test {

// Returns 64 hex digits for the 32-byte digest. The length that EVP_Digest writes is not needed,
// since SHA-256 output has a fixed size.
inline std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return hex_encode(d);
}

// One session's expectations plus a notary that produces matching results.
struct ResultScenario {
  // Must stay declared before keys: members are initialised in declaration order, and the
  // initialiser of keys calls notary.public_key().
  NotarySigner notary;
  std::shared_ptr<core::NotaryKeySet> keys =
      core::NotaryKeySet::make_static({notary.public_key()}, false);
  std::string session_id = "00112233445566778899aabbccddeeff";
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> pub{};
  // A fixed clock keeps results repeatable; the session starts five seconds before it.
  std::uint64_t now = 1'700'000'000;
  std::uint64_t created = 1'700'000'000 - 5;
  std::string task_id = "task-1";
  std::string op = "x.post.api.v1";
  std::string provider = "provider.near";
  std::string host = "api.example.test";
  // When empty, expectations() leaves its path unset and proof_for() fills in "/any".
  std::optional<std::string> path = std::string("/2/tweets/20");
  // Holds quotes, a tab and a two-byte UTF-8 letter, so header text that needs escaping or is not
  // ASCII goes through the exchange.
  proto::HeaderList before{{"Accept", "application/json"}, {"User-Agent", "qv \"test\"\t\xC3\xA9"}};
  proto::HeaderList after{};
  std::uint64_t secret_len = 17;
  std::optional<std::string> tag1_proto;

  // The public key is derived from the secret, so a test that replaces secret must compute pub
  // again.
  ResultScenario() {
    random_fill(secret);
    crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  }

  // A proof that matches the session and `response` (whose decoded body is `decoded_body`).
  proto::Proof proof_for(std::string_view response, std::string_view decoded_body,
                         std::uint16_t status) const {
    proto::Proof p;
    p.v = 1;
    p.task_id = task_id;
    p.op = op;
    p.provider = provider;
    p.host = host;
    p.method = "GET";
    p.path = path.value_or("/any");
    p.headers_before = before;
    p.secret_len = static_cast<std::uint32_t>(secret_len);
    p.headers_after = after;
    p.tls_version = "TLSv1_3";
    p.cipher = "TLS_AES_128_GCM_SHA256";
    p.tls_profile = "test";
    p.alpn = response.starts_with("HTTP/2 ") ? "h2" : "http/1.1";
    p.cert_sha256 = std::string(64, 'c');
    p.time = now;
    p.status = status;
    // Covers the response as delivered, head included, while body_sha256 covers only the decoded
    // body.
    p.response_sha256 = sha256_hex(response);
    p.body_sha256 = sha256_hex(decoded_body);
    // Whole days since 1970: 1,700,000,000 / 86,400 rounds down to 19675.
    p.epoch = now / core::kSecsPerDay;
    return p;
  }

  // Signing comes last, so a test can alter the proof first and still get a valid signature. With
  // sign false, the proof keeps the signature it came with.
  proto::ResultReq request(proto::Proof p, std::string_view response, bool sign = true) const {
    if (sign) sign_proof(notary, p);
    proto::ResultReq r;
    r.proof = std::move(p);
    r.body_box = notary::seal_delivery_box(pub, session_id, as_bytes(response));
    return r;
  }

  core::ResultExpectations expectations() const {
    core::ResultExpectations e;
    e.session_id = session_id;
    e.delivery_secret = secret;
    e.task_id = task_id;
    e.op = op;
    e.provider = provider;
    e.host = host;
    if (path) e.path = *path;
    e.created_unix = created;
    // Points into this scenario, which must therefore outlive the returned value.
    e.headers_before = &before;
    e.headers_after = &after;
    e.secret_len = secret_len;
    if (tag1_proto) e.tag1_proto = *tag1_proto;
    return e;
  }

  // Reads the fields as they are now, so changing one after building the request creates a
  // mismatch to test.
  std::expected<core::VerifiedResult, std::string> verify(proto::ResultReq r) const {
    return core::verify_result(std::move(r), expectations(), *keys, now);
  }
};

}  // namespace qv::test
