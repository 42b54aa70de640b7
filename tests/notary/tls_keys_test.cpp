// Key schedule pieces against the RFC 8448 "simple 1-RTT handshake" trace.
#include <gtest/gtest.h>

#include "notary/tls_keys.hpp"
#include "util/bytes.hpp"

namespace {

using qv::notary::TlsHash;

// Drops the spaces so that bytes can be pasted as the trace prints them. The decoded result is
// dereferenced unchecked, so the text must hold an even number of hex digits and no separators but
// spaces.
qv::Bytes hex(const char* text) {
  std::string compact;
  for (const char* p = text; *p; ++p)
    if (*p != ' ') compact += *p;
  return *qv::hex_decode(compact);
}

TEST(HkdfExpandLabel, DerivedSecretWithTranscriptContext) {
  // early secret -> "derived" with the hash of the empty transcript
  auto out = qv::notary::hkdf_expand_label(TlsHash::Sha256,
                                           hex("33 ad 0a 1c 60 7e c0 3b 09 e6 cd 98 93 68 0c e2 10 "
                                               "ad f3 00 aa 1f 26 60 e1 b2 2e 10 f1 70 f9 2a"),
                                           "derived",
                                           hex("e3 b0 c4 42 98 fc 1c 14 9a fb f4 c8 99 6f b9 24 27 "
                                               "ae 41 e4 64 9b 93 4c a4 95 99 1b 78 52 b8 55"),
                                           32);
  ASSERT_TRUE(out);
  // Both sides are compared as hex text, so a mismatch prints readable digits.
  EXPECT_EQ(qv::hex_encode(*out),
            qv::hex_encode(hex("6f 26 15 a1 08 c7 02 c5 67 8f 54 fc 9d ba b6 97 16 c0 76 18 9c 48 "
                               "25 0c eb ea c3 57 6c 36 11 ba")));
}

// One traffic secret must yield both the key and the IV. The suite fixes the sizes: a 32-byte
// secret gives a 16-byte key for AES-128 and a 12-byte IV, as in the three rows.
TEST(HkdfExpandLabel, TrafficKeysAndIvs) {
  struct Case {
    const char* name;
    const char* secret;
    const char* key;
    const char* iv;
  } cases[] = {
      {"server handshake",
       "b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 5d 42 be fd 59 d3 91 "
       "ad 38",
       "3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc", "5d 31 3e b2 67 12 76 ee 13 00 0b 30"},
      {"client handshake",
       "b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e 96 00 74 6a 0e 27 a5 "
       "5a 21",
       "db fa a6 93 d1 76 2c 5b 66 6a f5 d9 50 25 8d 01", "5b d3 c7 1b 83 6e 0b 76 bb 73 26 5f"},
      {"server application",
       "a1 1a f9 f0 55 31 f8 56 ad 47 11 6b 45 a9 50 32 82 04 b4 f4 4b fb 6b 3a 4b 4f 1f 3f cb 63 "
       "16 43",
       "9f 02 28 3b 6c 9c 07 ef c2 6b b9 f2 ac 92 e3 56", "cf 78 2b 88 dd 83 54 9a ad f1 e9 84"},
  };
  // The suite is looked up once, since all the rows come from a handshake that used it.
  auto suite = qv::notary::cipher_suite_from_name("TLS_AES_128_GCM_SHA256");
  ASSERT_TRUE(suite);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = qv::notary::derive_traffic_keys(*suite, hex(c.secret));
    ASSERT_TRUE(keys);
    EXPECT_EQ(qv::hex_encode(keys->key.bytes()), qv::hex_encode(hex(c.key)));
    EXPECT_EQ(qv::hex_encode(keys->iv.bytes()), qv::hex_encode(hex(c.iv)));
  }
}

// The tag shares for record B combine into an AES-GCM tag, so a suite with another authenticator,
// such as Poly1305, has to be turned down by name. The AES-256 suite also checks that key length
// and hash change together: 32 bytes with SHA-384.
TEST(CipherSuites, OnlyTheAesGcmSuitesAreAccepted) {
  auto s256 = qv::notary::cipher_suite_from_name("TLS_AES_256_GCM_SHA384");
  ASSERT_TRUE(s256);
  EXPECT_EQ(s256->key_len, 32u);
  EXPECT_EQ(s256->hash, TlsHash::Sha384);
  EXPECT_FALSE(qv::notary::cipher_suite_from_name("TLS_CHACHA20_POLY1305_SHA256"));
}

}  // namespace
