// Ed25519 point decoding and strict verification against a table of vectors: RFC 8032 test
// vectors, S at or above the group order, small-order R and keys, non-canonical encodings.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "proto/ed25519.hpp"
#include "util/bytes.hpp"

namespace {

using Key = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  auto b = qv::hex_decode(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(b && b->size() == N) << hex;
  if (b && b->size() == N) std::copy(b->begin(), b->end(), out.begin());
  return out;
}

Key y_encoding(std::uint64_t y_low, bool plus_p, bool sign) {
  // y = y_low (+ p when plus_p), written little-endian with the sign bit in bit 255.
  Key k{};
  if (plus_p) {
    k = hex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    unsigned carry = static_cast<unsigned>(y_low);
    for (auto& b : k) {
      carry += b;
      b = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
  } else {
    for (int i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(y_low >> (8 * i));
  }
  if (sign) k[31] |= 0x80;
  return k;
}

TEST(Ed25519Decode, KnownEncodings) {
  struct Case {
    const char* what;
    Key key;
    bool decodes;
  } cases[] = {
      {"base point",
       hex_array<32>("5866666666666666666666666666666666666666666666666666666666666666"), true},
      {"identity", y_encoding(1, false, false), true},
      {"identity with sign bit (x = 0)", y_encoding(1, false, true), false},
      {"order-2 point y = p-1",
       hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
      {"y = p-1 with sign bit (x = 0)",
       hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},
      {"order-4 point y = 0", y_encoding(0, false, false), true},
      {"y = 0 with sign bit (x != 0)", y_encoding(0, false, true), true},
      {"y = 2 is not on the curve", y_encoding(2, false, false), false},
      {"y = 3 is on the curve", y_encoding(3, false, false), true},
      {"y = 7 is not on the curve", y_encoding(7, false, false), false},
      {"y = p", y_encoding(0, true, false), false},
      {"y = p + 1 (identity, non-canonical)", y_encoding(1, true, false), false},
      {"y = p + 3 (non-canonical alias of a valid y)", y_encoding(3, true, false), false},
      {"y = 2^255 - 1",
       hex_array<32>("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"RFC 8032 test 1 key",
       hex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qv::proto::ed25519_point_decodes(c.key), c.decodes) << c.what;
  // Every non-canonical y (p .. 2^255-1) fails, with or without the sign bit.
  for (std::uint64_t y = 0; y < 19; ++y) {
    EXPECT_FALSE(qv::proto::ed25519_point_decodes(y_encoding(y, true, false))) << y;
    EXPECT_FALSE(qv::proto::ed25519_point_decodes(y_encoding(y, true, true))) << y;
  }
}

TEST(Ed25519Decode, GeneratedPublicKeysDecode) {
  for (int i = 0; i < 32; ++i) {
    Key pk;
    std::array<std::uint8_t, 64> sk;
    crypto_sign_keypair(pk.data(), sk.data());
    EXPECT_TRUE(qv::proto::ed25519_point_decodes(pk));
    // The other sign of x is also a point (x != 0 for these keys).
    pk[31] ^= 0x80;
    EXPECT_TRUE(qv::proto::ed25519_point_decodes(pk));
  }
}

struct Rfc8032Vector {
  const char* seed;
  const char* pubkey;
  const char* message;
  const char* signature;
};

constexpr Rfc8032Vector kRfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Verify, Rfc8032VectorsVerifyAndTamperingFails) {
  for (const auto& v : kRfcVectors) {
    auto pk = hex_array<32>(v.pubkey);
    auto sig = hex_array<64>(v.signature);
    auto msg = *qv::hex_decode(v.message);
    // The table is the RFC's: libsodium derives the same key and signature from the seed.
    auto seed = hex_array<32>(v.seed);
    Key derived;
    std::array<std::uint8_t, 64> sk;
    crypto_sign_seed_keypair(derived.data(), sk.data(), seed.data());
    EXPECT_EQ(derived, pk);
    EXPECT_TRUE(qv::proto::verify_strict(pk, msg, sig)) << v.pubkey;

    auto bad_msg = msg;
    bad_msg.push_back(0);
    EXPECT_FALSE(qv::proto::verify_strict(pk, bad_msg, sig));
    for (std::size_t at : {0u, 31u, 32u, 63u}) {
      auto bad = sig;
      bad[at] ^= 1;
      EXPECT_FALSE(qv::proto::verify_strict(pk, msg, bad)) << at;
    }
  }
}

// Expanded secret scalar of a seed, reduced modulo l.
Key secret_scalar(const Key& seed) {
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::array<std::uint8_t, 64> wide{};
  std::copy(h.begin(), h.begin() + 32, wide.begin());
  Key a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  return a;
}

Key challenge(const Key& r, const Key& a, std::span<const std::uint8_t> msg) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512_final(&st, h.data());
  Key k;
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

Sig join(const Key& r, const Key& s) {
  Sig sig;
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

// Little-endian 256-bit addition (the carry out of the top byte is dropped).
Key add256(const Key& x, const Key& y) {
  Key z;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += static_cast<unsigned>(x[i]) + y[i];
    z[i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  return z;
}

const Key kOrder =
    hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

TEST(Ed25519Verify, StrictRulesRefuseSignaturesALaxVerifierWouldAccept) {
  Key seed{};
  seed[0] = 7;
  Key pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const Key a = secret_scalar(seed);
  const std::string text = "qv strict verification";
  auto msg = qv::as_bytes(text);

  Sig good;
  crypto_sign_detached(good.data(), nullptr, msg.data(), msg.size(), sk.data());
  ASSERT_TRUE(qv::proto::verify_strict(pk, msg, good));

  // S + l satisfies the group equation but is not reduced.
  Key r, s;
  std::copy(good.begin(), good.begin() + 32, r.begin());
  std::copy(good.begin() + 32, good.end(), s.begin());
  EXPECT_FALSE(qv::proto::verify_strict(pk, msg, join(r, add256(s, kOrder))));
  EXPECT_FALSE(qv::proto::verify_strict(pk, msg, join(r, kOrder)));
  Key all_ones;
  all_ones.fill(0xff);
  EXPECT_FALSE(qv::proto::verify_strict(pk, msg, join(Key{}, all_ones)));

  // R = identity with S = k a: then [S]B - [k]A is the identity, equal to R byte for byte.
  // Only the small-order rule refuses it.
  const Key identity = y_encoding(1, false, false);
  {
    Key k = challenge(identity, pk, msg), s_forged;
    crypto_core_ed25519_scalar_mul(s_forged.data(), k.data(), a.data());
    EXPECT_FALSE(qv::proto::verify_strict(pk, msg, join(identity, s_forged)));
  }
  // A non-canonical encoding of the identity as R: R' encodes canonically and so differs.
  {
    const Key r_nc = y_encoding(1, true, false);
    Key k = challenge(r_nc, pk, msg), s_forged;
    crypto_core_ed25519_scalar_mul(s_forged.data(), k.data(), a.data());
    EXPECT_FALSE(qv::proto::verify_strict(pk, msg, join(r_nc, s_forged)));
  }
  // R that does not decode at all.
  EXPECT_FALSE(qv::proto::verify_strict(pk, msg, join(y_encoding(2, false, false), s)));

  // Small-order public keys: identity with R = identity and S = 0 satisfies the equation for
  // every message; so does the order-2 point when k is even.
  EXPECT_FALSE(qv::proto::verify_strict(identity, msg, join(identity, Key{})));
  const Key order2 =
      hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (int i = 0; i < 8; ++i) {
    std::string m = "m" + std::to_string(i);
    Key k = challenge(identity, order2, qv::as_bytes(m));
    if (k[0] % 2 != 0) continue;
    EXPECT_FALSE(qv::proto::verify_strict(order2, qv::as_bytes(m), join(identity, Key{})));
  }
  // A non-canonical public key encoding.
  EXPECT_FALSE(qv::proto::verify_strict(y_encoding(3, true, false), msg, good));
}

TEST(Ed25519Verify, HonestSignaturesOfAnyLengthVerify) {
  for (std::size_t len : {0u, 1u, 100u, 4096u}) {
    Key pk;
    std::array<std::uint8_t, 64> sk;
    crypto_sign_keypair(pk.data(), sk.data());
    qv::Bytes msg(len, 0x5a);
    Sig sig;
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    EXPECT_TRUE(qv::proto::verify_strict(pk, msg, sig));
  }
}

}  // namespace
