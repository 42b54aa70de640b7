// Request signatures, the proof's signed form and the delivery box as a provider checks them.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include "notary/notary_identity.hpp"
#include "notary/op_paths.hpp"
#include "notary/response_box.hpp"
#include "proto/ed25519.hpp"
#include "proto/records.hpp"

namespace {

using namespace qv::notary;

NotaryIdentity test_identity() {
  return std::move(*NotaryIdentity::from_seed_text(std::string(64, '7')));
}

bool verifies(const NotaryIdentity& id, std::string_view message, std::string_view sig_hex) {
  auto sig = qv::hex_decode(sig_hex);
  if (!sig || sig->size() != 64) return false;
  return qv::proto::verify_strict(std::span<const std::uint8_t, 32>(id.public_key()),
                                  qv::as_bytes(message),
                                  std::span<const std::uint8_t, 64>(sig->data(), 64));
}

TEST(RequestSignature, CoversTargetWithQueryBodyDigestAndTimestamp) {
  const auto id = test_identity();
  const std::string body = "{\"task\":1}";
  const auto h =
      sign_request(id, "/v2/sessions/abc/tls?wait_ms=5000", qv::as_bytes(body), 1700000000);
  EXPECT_EQ(h.timestamp, "1700000000");
  EXPECT_EQ(h.key, id.public_key_hex());
  EXPECT_EQ(h.signature.size(), 128u);
  const std::string message =
      request_signing_message("/v2/sessions/abc/tls?wait_ms=5000", qv::as_bytes(body), 1700000000);
  EXPECT_TRUE(message.starts_with("qv-relay/2\nPOST\n/v2/sessions/abc/tls?wait_ms=5000\n"));
  EXPECT_TRUE(message.ends_with("\n1700000000"));
  EXPECT_TRUE(verifies(id, message, h.signature));
  // The path alone is a different message.
  EXPECT_FALSE(
      verifies(id, request_signing_message("/v2/sessions/abc/tls", qv::as_bytes(body), 1700000000),
               h.signature));
  EXPECT_EQ(
      request_signing_message("/x", {}, 5),
      "qv-relay/2\nPOST\n/x\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n5");
}

TEST(SeedText, AcceptsHexOrBase64Of32Bytes) {
  EXPECT_TRUE(NotaryIdentity::from_seed_text(std::string(64, 'a') + "\n"));
  EXPECT_TRUE(NotaryIdentity::from_seed_text(qv::base64_encode(qv::Bytes(32, 1))));
  EXPECT_FALSE(NotaryIdentity::from_seed_text(std::string(62, 'a')));
  EXPECT_FALSE(NotaryIdentity::from_seed_text(qv::base64_encode(qv::Bytes(31, 1))));
}

qv::proto::Proof sample_proof() {
  qv::proto::Proof p;
  p.v = 1;
  p.task_id = "t-1";
  p.op = "x.post.api.v1";
  p.provider = "prov.near";
  p.host = "api.qv.test";
  p.method = "GET";
  p.path = "/2/tweets/20?a=b/c";
  p.headers_before = {{"Accept", "a\"b\tc\xc3\xa9\x01"}};
  p.secret_len = 17;
  p.tls_version = "TLSv1_3";
  p.cipher = "TLS_AES_128_GCM_SHA256";
  p.tls_profile = "p";
  p.alpn = "http/1.1";
  p.cert_sha256 = std::string(64, 'c');
  p.time = 1700000000;
  p.status = 200;
  p.response_sha256 = std::string(64, 'a');
  p.body_sha256 = std::string(64, 'b');
  p.epoch = 19675;
  return p;
}

TEST(ProofSignature, SignedFormIsTheCompactCanonicalJson) {
  const auto id = test_identity();
  auto p = sample_proof();
  sign_proof(id, p);
  const std::string form = proof_signed_bytes(p);
  EXPECT_TRUE(form.starts_with("{\"v\":1,\"task_id\":\"t-1\","));
  EXPECT_TRUE(form.ends_with(",\"pubkey\":\"" + id.public_key_hex() + "\"}"));
  EXPECT_NE(form.find("\"headers_before\":[[\"Accept\",\"a\\\"b\\tc\xc3\xa9\\u0001\"]]"),
            std::string::npos)
      << form;
  EXPECT_NE(form.find("\"headers_after\":[],"), std::string::npos);
  EXPECT_NE(form.find("\"path\":\"/2/tweets/20?a=b/c\""), std::string::npos);
  EXPECT_EQ(form.find("\"sig\""), std::string::npos);
  EXPECT_TRUE(verifies(id, form, p.sig));

  // What a provider reads back from the posted proof re-serialises to the same bytes.
  auto read = qv::proto::read_proof(qv::proto::write_proof(p));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(proof_signed_bytes(*read), form);
}

// The provider's side of the delivery box, written out here from the construction.
std::optional<qv::Bytes> open_box(const qv::proto::BodyBox& box, const std::uint8_t secret[32],
                                  std::string_view session_id) {
  auto epk = qv::hex_decode(box.epk);
  auto nonce = qv::hex_decode(box.nonce);
  auto ct = qv::base64_decode(box.ct);
  if (!epk || !nonce || !ct || epk->size() != 32 || nonce->size() != 12 || ct->size() < 16)
    return {};
  std::uint8_t shared[32], key[32];
  if (crypto_scalarmult(shared, secret, epk->data()) != 0) return {};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  std::string salt = "qv-delivery/v1";
  std::string info(session_id);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, 32),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, key, 32, params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) return {};
  qv::Bytes plain(ct->size() - 16);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ct->data(), ct->size(),
                                                nullptr, 0, nonce->data(), key) != 0) {
    return {};
  }
  return plain;
}

TEST(DeliveryBox, OpensOnlyForItsSessionAndKey) {
  std::uint8_t secret[32], pub[32];
  qv::random_fill(secret);
  crypto_scalarmult_base(pub, secret);
  const std::string sid(32, 'a');
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  auto box = seal_response_box(qv::hex_encode(pub), sid, qv::as_bytes(response));
  ASSERT_TRUE(box) << box.error().message();
  EXPECT_EQ(box->epk.size(), 64u);
  EXPECT_EQ(box->nonce.size(), 24u);
  auto opened = open_box(*box, secret, sid);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(qv::as_text(*opened)), response);
  EXPECT_FALSE(open_box(*box, secret, std::string(32, 'b')));

  EXPECT_FALSE(seal_response_box(std::string(64, '0'), sid, qv::as_bytes(response)));  // low order
  EXPECT_FALSE(seal_response_box("abcd", sid, qv::as_bytes(response)));
}

TEST(BuiltinOpPaths, FollowTheParameterRules) {
  struct Case {
    const char* op;
    const char* params;
    const char* path;  // nullptr: error; "" : no prescribed path
  } cases[] = {
      {"x.post.api.v1", R"({"post_id":"0020"})",
       "/2/tweets/0020?tweet.fields=created_at,author_id,public_metrics,lang&expansions=author_id&"
       "user.fields=username"},
      {"x.post.api.v1", R"({"post_id":"9223372036854775807"})",
       "/2/tweets/9223372036854775807?tweet.fields=created_at,author_id,public_metrics,lang&"
       "expansions=author_id&user.fields=username"},
      {"x.post.api.v1", R"({"post_id":"99999999999999999999"})", nullptr},
      {"x.post.api.v1", R"({"post_id":"9223372036854775808"})", nullptr},
      {"x.post.api.v1", R"({"post_id":20})", nullptr},
      {"x.post.api.v1", R"(["20"])", nullptr},
      {"x.user.timeline.html.v1", R"({"username":"_"})", "/srv/timeline-profile/screen-name/_"},
      {"x.user.posts.api.v1", R"({"username":"a-b"})", nullptr},
      {"x.user.posts.api.v1", R"({"username":"jack"})",
       "/2/tweets/search/recent?query=from%3Ajack%20-is%3Aretweet&max_results=20&tweet.fields="
       "created_at,public_metrics,author_id&expansions=author_id&user.fields=username"},
      {"custom.op", R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.params);
    auto p = builtin_op_path(c.op, c.params);
    if (!c.path) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    if (std::string(c.path).empty()) {
      EXPECT_FALSE(p->has_value());
    } else {
      ASSERT_TRUE(p->has_value());
      EXPECT_EQ(**p, c.path);
    }
  }
}

}  // namespace
