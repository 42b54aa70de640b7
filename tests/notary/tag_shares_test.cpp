// Record B's tag shares: combining the shares chosen by the ciphertext bits must give exactly
// the AES-GCM tag that a standard implementation computes for the same record.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "notary/tag_shares.hpp"
#include "notary/tls_record.hpp"

namespace {

using namespace qv::notary;

// The record a normal TLS stack writes for `plain` (inner type 0x17) at sequence `seq`.
qv::Bytes reference_record(const CipherSuite& suite, qv::Bytes key, qv::Bytes iv, std::uint64_t seq,
                           const qv::Bytes& plain) {
  RecordProtection p(suite,
                     TrafficKeys{qv::SecretBytes(std::move(key)), qv::SecretBytes(std::move(iv))});
  for (std::uint64_t i = 0; i < seq; ++i) p.reserve_seq();
  return *p.seal(kContentApplicationData, plain);
}

TEST(RecordBShares, CombinedSharesEqualTheGcmTag) {
  struct Case {
    const char* suite;
    std::size_t plain_len;  // record B length; L = plain_len + 1
  } cases[] = {{"TLS_AES_128_GCM_SHA256", 0},   {"TLS_AES_128_GCM_SHA256", 14},
               {"TLS_AES_128_GCM_SHA256", 15},  {"TLS_AES_128_GCM_SHA256", 17},
               {"TLS_AES_256_GCM_SHA384", 31},  {"TLS_AES_256_GCM_SHA384", 2057},
               {"TLS_AES_128_GCM_SHA256", 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " len " + std::to_string(c.plain_len));
    auto suite = *cipher_suite_from_name(c.suite);
    qv::Bytes key(suite.key_len), iv(12), plain(c.plain_len);
    qv::random_fill(key);
    qv::random_fill(iv);
    qv::random_fill(plain);
    const std::uint64_t seq = 7;
    const qv::Bytes expected = reference_record(suite, key, iv, seq, plain);

    const std::size_t inner_len = plain.size() + 1;
    auto shares = make_record_b_shares(key, record_nonce(iv, seq), inner_len);
    ASSERT_TRUE(shares);
    EXPECT_EQ(shares->blocks, (inner_len + 15) / 16);
    EXPECT_EQ(shares->n_ot, 128 * shares->blocks);
    qv::Bytes ct(inner_len);
    for (std::size_t i = 0; i < inner_len; ++i) {
      ct[i] = (i < plain.size() ? plain[i] : 0x17) ^ shares->keystream.bytes()[i];
    }
    const Block tag = combine_shares(*shares, ct);
    const auto header = record_b_header(inner_len);
    qv::Bytes record(header.begin(), header.end());
    record.insert(record.end(), ct.begin(), ct.end());
    record.insert(record.end(), tag.begin(), tag.end());
    EXPECT_EQ(qv::hex_encode(record), qv::hex_encode(expected));
  }
}

TEST(RecordBShares, EachPairDiffersByItsGhashTerm) {
  // M0 and M1 of one OT must differ (else the bit would not matter) and the R values must be
  // fresh per call (two calls give different messages but the same keystream).
  qv::Bytes key(16, 0x42), iv(12, 0x24);
  auto a = make_record_b_shares(key, record_nonce(iv, 1), 18);
  auto b = make_record_b_shares(key, record_nonce(iv, 1), 18);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->keystream.bytes(), b->keystream.bytes());
  EXPECT_NE(a->messages.bytes(), b->messages.bytes());
  const auto& m = a->messages.bytes();
  for (std::size_t i = 0; i < a->n_ot; ++i) {
    EXPECT_FALSE(std::equal(m.begin() + 32 * i, m.begin() + 32 * i + 16, m.begin() + 32 * i + 16));
  }
}

TEST(GfMul, MultiplyingByXMatchesTheGeneralProduct) {
  Block x{};
  x[0] = 0x40;  // the element x (bit 1)
  Block y;
  for (std::size_t i = 0; i < 16; ++i) y[i] = static_cast<std::uint8_t>(i * 37 + 1);
  EXPECT_EQ(gf_mul(x, y), gf_mul_x(y));
  Block one{};
  one[0] = 0x80;
  EXPECT_EQ(gf_mul(one, y), y);
}

}  // namespace
