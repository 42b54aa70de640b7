// Request signatures and proof signatures as a provider checks them; built-in op paths.
#include <gtest/gtest.h>

#include "notary/notary_identity.hpp"
#include "notary/op_paths.hpp"
#include "proto/ed25519.hpp"
#include "proto/proof_signed.hpp"
#include "proto/records.hpp"

namespace {

using namespace qv::notary;

// The 64 digits '7' read as hex give 32 bytes of 0x77, so every call yields the same key pair and
// results can be compared between calls. As base64 the same text would decode to 48 bytes, which
// is not a seed.
NotaryIdentity test_identity() {
  return std::move(*NotaryIdentity::from_seed_text(std::string(64, '7')));
}

bool verifies(const NotaryIdentity& id, std::string_view message, std::string_view sig_hex) {
  auto sig = qv::hex_decode(sig_hex);
  // The size must be checked before the fixed-extent span below is built, because that span covers
  // 64 bytes whatever the vector holds. Text that is not hex counts as a failed verification.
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
  // Rebuilt from the same inputs instead of taken from the headers, as a verifier has to do with
  // the request it received.
  const std::string message =
      request_signing_message("/v2/sessions/abc/tls?wait_ms=5000", qv::as_bytes(body), 1700000000);
  // The message is five lines joined by newlines with none at the end: tag, method, target, body
  // digest in hex, decimal timestamp. The target keeps its query, so changing wait_ms invalidates
  // the signature.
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

// The decoded length decides. With standard padding, 31 and 32 bytes both encode to 44 base64
// characters, so counting characters could not tell them apart. 62 hex digits are only 31 bytes; a
// newline after the hex is tolerated.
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
  // One value holds a quote, a tab, a two-byte UTF-8 character and a control byte, so each
  // escaping rule of the signed JSON is exercised.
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
  // Has to run before the signed bytes are taken: sample_proof leaves pubkey and sig unset, and
  // pubkey is part of the signed form.
  sign_proof(id, p);
  const std::string form = qv::proto::proof_signed_bytes(p);
  EXPECT_TRUE(form.starts_with("{\"v\":1,\"task_id\":\"t-1\","));
  EXPECT_TRUE(form.ends_with(",\"pubkey\":\"" + id.public_key_hex() + "\"}"));
  // The quote, tab and 0x01 are escaped, while the UTF-8 bytes pass through unchanged. Any other
  // valid JSON spelling would be different bytes and break the signature.
  EXPECT_NE(form.find("\"headers_before\":[[\"Accept\",\"a\\\"b\\tc\xc3\xa9\\u0001\"]]"),
            std::string::npos)
      << form;
  EXPECT_NE(form.find("\"headers_after\":[],"), std::string::npos);
  EXPECT_NE(form.find("\"path\":\"/2/tweets/20?a=b/c\""), std::string::npos);
  // The signature cannot cover itself, so the form omits the field altogether even though p.sig is
  // already set here.
  EXPECT_EQ(form.find("\"sig\""), std::string::npos);
  EXPECT_TRUE(verifies(id, form, p.sig));

  // What a provider reads back from the posted proof re-serialises to the same bytes.
  auto read = qv::proto::read_proof(qv::proto::write_proof(p));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(qv::proto::proof_signed_bytes(*read), form);
}

TEST(BuiltinOpPaths, FollowTheParameterRules) {
  // The post_id limit is 2^63 - 1: 9223372036854775807 passes and one more fails. The id must be a
  // JSON string, and its leading zeros are kept in the path. An op without a built-in rule
  // succeeds with no path, even when its params are an array.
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
    // The null case must be handled first, since building a std::string from a null pointer below
    // is undefined.
    if (!c.path) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    if (std::string(c.path).empty()) {
      EXPECT_FALSE(p->has_value());
    } else {
      ASSERT_TRUE(p->has_value());
      // The first dereference opens the result, the second the optional path inside it.
      EXPECT_EQ(**p, c.path);
    }
  }
}

}  // namespace
