// Opening the delivery box: interoperation with the notary's sealing side and every error.
#include <gtest/gtest.h>
#include <sodium.h>

#include "notary/delivery_seal.hpp"
#include "proto/base64_canonical.hpp"
#include "proto/delivery_box.hpp"

namespace {
using namespace qv::proto;

// Opens delivery boxes sealed by the notary's code and compares the outcome, with keys made afresh
// for each test. Sealing takes the public key and the session id; opening needs the matching
// secret and the same id. Further tests rebuild the key derivation from plain HMAC calls, break
// one good box in many ways to see which error is reported, and probe the size limit. The
// canonical Base64 decoder is checked at the end against the strict one.
struct Keys {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> pub{};
  Keys() {
    qv::random_fill(secret);
    crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  }
};

const std::string kSession = "0123456789abcdef0123456789abcdef";

// Reduces success or failure to one text, so that a table row needs a single string comparison.
std::string display(const ProtoResult<qv::Bytes>& r) {
  return r ? "ok" : r.error().display();
}

TEST(DeliveryBox, SealedBoxOpensForItsSessionOnly) {
  Keys keys;
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  auto box = qv::notary::seal_delivery_box(keys.pub, kSession, qv::as_bytes(response));
  auto opened = open_delivery_box(keys.secret, kSession, box);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(qv::as_text(*opened), response);

  // Another session of the same sidecar: the id enters the key.
  EXPECT_EQ(display(open_delivery_box(keys.secret, "ffffffffffffffffffffffffffffffff", box)),
            "crypto failure: delivery open");
  // Upper-case hex is accepted.
  BodyBox upper = box;
  // Only the two hex fields change case. In Base64 the case is part of the data, so ct stays as it
  // is.
  for (auto& c : upper.epk) c = static_cast<char>(std::toupper(c));
  for (auto& c : upper.nonce) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(open_delivery_box(keys.secret, kSession, upper));
}

TEST(DeliveryBox, KnownKeyDerivation) {
  // HKDF-SHA256 (RFC 5869) checked against an independent HMAC composition.
  std::array<std::uint8_t, 32> shared{};
  for (int i = 0; i < 32; ++i) shared[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 32> key{};
  derive_delivery_key(shared, kSession, key);
  std::array<std::uint8_t, 32> prk{}, expected{};
  crypto_auth_hmacsha256_state st;
  // The extract step: the 14-byte label is the HMAC key and the shared secret is the message. The
  // init call is used because it takes a key of any length, while the one-shot function expects 32
  // bytes.
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>("qv-delivery/v1"), 14);
  crypto_auth_hmacsha256_update(&st, shared.data(), 32);
  crypto_auth_hmacsha256_final(&st, prk.data());
  // The expand step: HKDF appends the block number to the info, here the session id. One SHA-256
  // block gives all 32 bytes of the key, so block 1 is enough.
  std::string info = kSession + '\x01';
  crypto_auth_hmacsha256(expected.data(), reinterpret_cast<const unsigned char*>(info.data()),
                         info.size(), prk.data());
  EXPECT_EQ(key, expected);
}

TEST(DeliveryBox, EveryErrorInItsOrder) {
  Keys keys;
  std::string response = "HTTP/1.1 204 No Content\r\n\r\n";
  const BodyBox good = qv::notary::seal_delivery_box(keys.pub, kSession, qv::as_bytes(response));
  // Each case changes its own copy of the good box, so no fault carries over to the next row.
  auto with = [&](auto change) {
    BodyBox b = good;
    change(b);
    return display(open_delivery_box(keys.secret, kSession, b));
  };
  // The rows with several broken fields fix the order: epk is judged before nonce, and nonce
  // before ct. A box that is well encoded but altered fails only when it is opened.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"epk 63", with([](BodyBox& b) { b.epk.pop_back(); }), "bad encoding: epk hex32"},
      {"epk 65", with([](BodyBox& b) { b.epk += "0"; }), "bad encoding: epk hex32"},
      {"epk g", with([](BodyBox& b) { b.epk[10] = 'g'; }), "bad encoding: epk hex32"},
      {"epk first", with([](BodyBox& b) {
         // All three fields are broken here, and the error must name epk.
         b.epk = "x";
         b.nonce = "y";
         b.ct = "!";
       }),
       "bad encoding: epk hex32"},
      {"nonce 23", with([](BodyBox& b) { b.nonce.pop_back(); }), "bad encoding: nonce hex12"},
      {"nonce before ct", with([](BodyBox& b) {
         // With a good epk, a bad nonce is reported ahead of a bad ct.
         b.nonce = "zz";
         b.ct = "!";
       }),
       "bad encoding: nonce hex12"},
      {"ct without padding", with([](BodyBox& b) {
         while (b.ct.back() == '=') b.ct.pop_back();
       }),
       "bad encoding: ct base64"},
      {"ct leftover bit", with([](BodyBox& b) { b.ct = "Zh=="; }), "bad encoding: ct base64"},
      {"ct white space", with([](BodyBox& b) { b.ct.insert(4, "\n"); }), "bad encoding: ct base64"},
      {"ct url alphabet", with([](BodyBox& b) { b.ct = "-_-_"; }), "bad encoding: ct base64"},
      {"zero epk", with([](BodyBox& b) { b.epk = std::string(64, '0'); }),
       "invalid point: low-order epk"},
      {"empty ct", with([](BodyBox& b) { b.ct = ""; }), "crypto failure: delivery open"},
      {"15 bytes", with([](BodyBox& b) { b.ct = qv::base64_encode(qv::Bytes(15, 1)); }),
       "crypto failure: delivery open"},
      {"flipped bit", with([](BodyBox& b) {
         auto raw = *qv::base64_decode(b.ct);
         // The byte is changed after decoding and encoded again, so the text stays valid Base64
         // and the fault reaches the decryption.
         raw[3] ^= 0x10;
         b.ct = qv::base64_encode(raw);
       }),
       "crypto failure: delivery open"},
      {"flipped tag", with([](BodyBox& b) {
         auto raw = *qv::base64_decode(b.ct);
         // The last byte of the sealed data is changed, which must fail just like a change near
         // the start.
         raw.back() ^= 1;
         b.ct = qv::base64_encode(raw);
       }),
       "crypto failure: delivery open"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(DeliveryBox, SizeGuardIsExactAndComesBeforeDecoding) {
  Keys keys;
  // A really sealed box supplies a good epk and nonce, so only ct can decide the outcome below.
  BodyBox box = qv::notary::seal_delivery_box(keys.pub, kSession, qv::as_bytes(std::string("x")));
  box.ct = std::string(kMaxBoxCtChars, 'A');  // decodes (all zero bytes) but does not open
  EXPECT_EQ(display(open_delivery_box(keys.secret, kSession, box)),
            "crypto failure: delivery open");
  box.ct.push_back('A');  // not even valid Base64 length: the guard answers first
  EXPECT_EQ(display(open_delivery_box(keys.secret, kSession, box)), "bad length: box too large");
}

}  // namespace

namespace {

TEST(CanonicalBase64, AgreesWithTheStrictReferenceDecoder) {
  // Empty text is a valid encoding of no bytes, not an error.
  EXPECT_EQ(qv::proto::base64_decode_canonical(""), qv::Bytes{});
  // Good and bad texts are mixed. In "Zh==" the h stands for 33, binary 100001, whose low four
  // bits are unused and must be zero, so only "Zg==" is canonical. "Zm9=" fails in the same way in
  // its low two bits.
  const char* texts[] = {"Zg==", "Zm8=",     "Zm9v", "Zg=",      "Zg",       "Zh==",     "Zm9v\n",
                         "Zm-v", "Zm9v====", "Z===", "=Zg=",     "Zg=a",     "Zm8=Zm8=", "Zm9=",
                         "AAAA", "////",     "+/+/", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmF="};
  for (const char* t : texts) {
    // Whole results are compared, so the decoders must agree on what to refuse as well as on the
    // bytes.
    EXPECT_EQ(qv::proto::base64_decode_canonical(t), qv::base64_decode(t)) << t;
  }
  // Lengths 1 to 39 cover every remainder modulo 3, and with it zero, one and two padding signs.
  for (std::size_t len = 1; len < 40; ++len) {
    qv::Bytes data(len);
    qv::random_fill(data);
    auto text = qv::base64_encode(data);
    EXPECT_EQ(qv::proto::base64_decode_canonical(text), data);
  }
}

}  // namespace
