// The signed form of a proof: fixed member order, no white space, its own escaping.
#include <gtest/gtest.h>

#include "proto/proof_signed.hpp"
#include "proto/records.hpp"

namespace {
using namespace qv::proto;

// A proof in an unusual member order, with white space, an extra member and escapes.
constexpr const char* kPosted = R"({
  "sig": "00", "pubkey": "AbCd", "epoch": 20000, "body_sha256": "bb", "response_sha256": "rr",
  "status": 200, "time": 1700000000, "cert_sha256": "cc", "alpn": "h2", "tls_profile": "chrome",
  "cipher": "TLS_AES_128_GCM_SHA256", "tls_version": "TLSv1_3",
  "headers_after": [], "secret_len": 17,
  "headers_before": [["Accept", "a\"b\tc\u00e9"], ["X-Path", "/a/b"]],
  "path": "/2/tweets/1", "method": "GET", "host": "api.example", "provider": "p.near",
  "op": "x.post.api.v1", "task_id": "t-1", "v": 1, "note": {"ignored": [1, 2]}
})";

constexpr const char* kSigned =
    "{\"v\":1,\"task_id\":\"t-1\",\"op\":\"x.post.api.v1\",\"provider\":\"p.near\","
    "\"host\":\"api.example\",\"method\":\"GET\",\"path\":\"/2/tweets/1\","
    "\"headers_before\":[[\"Accept\",\"a\\\"b\\tc\xC3\xA9\"],[\"X-Path\",\"/a/b\"]],"
    "\"secret_len\":17,\"headers_after\":[],\"tls_version\":\"TLSv1_3\","
    "\"cipher\":\"TLS_AES_128_GCM_SHA256\",\"tls_profile\":\"chrome\",\"alpn\":\"h2\","
    "\"cert_sha256\":\"cc\",\"time\":1700000000,\"status\":200,\"response_sha256\":\"rr\","
    "\"body_sha256\":\"bb\",\"epoch\":20000,\"pubkey\":\"AbCd\"}";

TEST(ProofSignedForm, ObjectFormWithExtraMemberGivesCanonicalBytes) {
  auto proof = read_proof(kPosted);
  ASSERT_TRUE(proof) << proof.error();
  // Compared byte for byte, since one changed byte would make a signature over this text fail.
  EXPECT_EQ(proof_signed_bytes(*proof), kSigned);
}

TEST(ProofSignedForm, ArrayFormReadsLikeObjectForm) {
  auto from_object = read_proof(kPosted);
  ASSERT_TRUE(from_object);
  // Without names only the position counts: the elements follow the order of kSigned, with sig
  // added as the 22nd.
  const char* array_form =
      R"([1,"t-1","x.post.api.v1","p.near","api.example","GET","/2/tweets/1",)"
      R"([["Accept","a\"b\tc\u00e9"],["X-Path","/a/b"]],17,[],"TLSv1_3","TLS_AES_128_GCM_SHA256",)"
      R"("chrome","h2","cc",1700000000,200,"rr","bb",20000,"AbCd","00"])";
  auto from_array = read_proof(array_form);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(proof_signed_bytes(*from_array), kSigned);
}

TEST(ProofSignedForm, EscapingTable) {
  struct Case {
    std::string text;
    std::string signed_text;
  } cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", "\"/\""},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    // The function appends, so each case starts from an empty string.
    std::string out;
    append_signed_text(out, c.text);
    EXPECT_EQ(out, c.signed_text);
  }
}

TEST(ProofSignedForm, EmptyHeaderListsAndLargeIntegers) {
  Proof p;
  // The largest u32, u64 and u16 must be printed in full. A detour through a double would already
  // change 18446744073709551615.
  p.v = 4294967295u;
  p.time = 18446744073709551615ull;
  p.status = 65535;
  auto bytes = proof_signed_bytes(p);
  EXPECT_TRUE(bytes.starts_with("{\"v\":4294967295,\"task_id\":\"\""));
  EXPECT_NE(bytes.find("\"headers_before\":[],\"secret_len\":0,\"headers_after\":[],"),
            std::string::npos);
  EXPECT_NE(bytes.find("\"time\":18446744073709551615,\"status\":65535,"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with(",\"pubkey\":\"\"}"));
  // All texts in this proof are empty, so a space could come only from the writer.
  EXPECT_EQ(bytes.find(' '), std::string::npos);
  // The signature cannot be part of the text it signs.
  EXPECT_EQ(bytes.find("sig\""), std::string::npos);
}

}  // namespace
