// Notary-side OT sender and the AES-GCM tag construction (OpenSSL EVP for AES).
#include "notary/ot_sender.hpp"

#include <decaf/point_255.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "proto/tag/tag_sizes.hpp"
#include "util/thread.hpp"

namespace qv::notary {
namespace {

namespace tag = qv::proto::tag;

constexpr std::size_t kMinOtsPerWorker = 64;
constexpr unsigned kMaxWorkers = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Result<const EVP_CIPHER*> cipher_for(std::span<const std::uint8_t> key, bool ctr) {
  if (key.size() == 16) return ctr ? EVP_aes_128_ctr() : EVP_aes_128_ecb();
  if (key.size() == 32) return ctr ? EVP_aes_256_ctr() : EVP_aes_256_ecb();
  return fail("AES key must be 16 or 32 bytes");
}

// `data` encrypted in place with AES in ECB (iv empty) or CTR mode.
Status aes_apply(std::span<const std::uint8_t> key, bool ctr, const std::uint8_t* iv,
                 std::span<std::uint8_t> data) {
  auto cipher = cipher_for(key, ctr);
  if (!cipher) return std::unexpected(cipher.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) !=
          1) {
    return fail("AES failed");
  }
  return {};
}

Result<Block> aes_block(std::span<const std::uint8_t> key, const Block& in) {
  Block out = in;
  if (auto ok = aes_apply(key, false, nullptr, out); !ok) return std::unexpected(ok.error());
  return out;
}

void xor_into(Block& acc, const Block& x) {
  for (std::size_t k = 0; k < acc.size(); ++k) acc[k] ^= x[k];
}

// Multiplication by x in GCM's representation: a right shift, reduced by 0xE1 || 0^120.
Block times_x(const Block& v) {
  Block out{};
  const bool carry = v[15] & 1;
  for (std::size_t k = 15; k > 0; --k) {
    out[k] = static_cast<std::uint8_t>((v[k] >> 1) | (v[k - 1] << 7));
  }
  out[0] = static_cast<std::uint8_t>(v[0] >> 1);
  if (carry) out[0] ^= 0xe1;
  return out;
}

void derive_key(std::uint8_t* hash_in, std::size_t at_s, const decaf_255_point_t point,
                Block& key) {
  decaf_255_point_encode(hash_in + at_s, point);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, hash_in, at_s + tag::kPointBytes);
  std::memcpy(key.data(), digest, key.size());
  sodium_memzero(digest, sizeof digest);
}

}  // namespace

OtSender::OtSender() {
  std::uint8_t seed[64];
  random_fill(seed);
  decaf_255_scalar_t a;
  decaf_255_scalar_decode_long(a, seed, sizeof seed);
  sodium_memzero(seed, sizeof seed);
  decaf_255_scalar_encode(scalar_.data(), a);
  decaf_255_point_t point_a;
  decaf_255_precomputed_scalarmul(point_a, decaf_255_precomputed_base, a);
  decaf_255_point_encode(ot_a_.data(), point_a);
  decaf_255_scalar_destroy(a);
}

OtSender::~OtSender() {
  sodium_memzero(scalar_.data(), scalar_.size());
}

std::string OtSender::ot_a_hex() const {
  return hex_encode(ot_a_);
}

Result<std::vector<OtKeyPair>> OtSender::derive_keys(
    std::string_view session_id, std::span<const std::uint8_t> tag1_reply) const {
  if (tag1_reply.size() % tag::kPointBytes != 0) return fail("tag1 reply is not whole points");
  if (session_id.empty() || session_id.size() > tag::kMaxSessionIdBytes) {
    return fail("session id must be 1..=256 bytes");
  }
  const std::size_t n_ot = tag1_reply.size() / tag::kPointBytes;
  std::vector<OtKeyPair> keys(n_ot);

  // The variable-base multiplications dominate, and every OT is independent: spread the OTs
  // over the cores, each worker writing only its own range of keys.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = static_cast<unsigned>(
      std::clamp<std::size_t>(n_ot / kMinOtsPerWorker, 1, std::min(cores, kMaxWorkers)));
  std::vector<Status> results(workers);
  auto bound = [&](unsigned k) { return n_ot * k / workers; };
  auto run = [&](unsigned k) {
    results[k] = derive_range(session_id, tag1_reply, bound(k), bound(k + 1), keys);
  };
  {
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < workers; ++k) {
      auto started = spawn_named("qv-notary-ot", [&run, k] { run(k); });
      if (started) {
        threads.push_back(std::move(*started));
      } else {
        run(k);
      }
    }
    run(0);
    for (auto& t : threads) t.join();
  }
  for (const auto& status : results) {
    if (!status) {
      for (auto& k : keys) {
        sodium_memzero(k.key0.data(), k.key0.size());
        sodium_memzero(k.key1.data(), k.key1.size());
      }
      return std::unexpected(status.error());
    }
  }
  return keys;
}

Status OtSender::derive_range(std::string_view session_id, std::span<const std::uint8_t> tag1_reply,
                              std::size_t lo, std::size_t hi, std::vector<OtKeyPair>& keys) const {
  decaf_255_scalar_t a;
  if (decaf_255_scalar_decode(a, scalar_.data()) != DECAF_SUCCESS) return fail("bad scalar");
  decaf_255_point_t point_a, a_times_a, point_b, a_b, a_b_minus;
  decaf_255_precomputed_scalarmul(point_a, decaf_255_precomputed_base, a);
  decaf_255_point_scalarmul(a_times_a, point_a, a);

  std::vector<std::uint8_t> hash_in(tag::kOtDomainBytes + session_id.size() + 4 +
                                    3 * tag::kPointBytes);
  std::memcpy(hash_in.data(), tag::kOtDomain, tag::kOtDomainBytes);
  std::memcpy(hash_in.data() + tag::kOtDomainBytes, session_id.data(), session_id.size());
  const std::size_t at_index = tag::kOtDomainBytes + session_id.size();
  const std::size_t at_b = at_index + 4 + tag::kPointBytes;
  const std::size_t at_s = at_b + tag::kPointBytes;
  std::memcpy(hash_in.data() + at_index + 4, ot_a_.data(), tag::kPointBytes);

  Status status;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint8_t* enc_b = tag1_reply.data() + i * tag::kPointBytes;
    if (decaf_255_point_decode(point_b, enc_b, DECAF_FALSE) != DECAF_SUCCESS) {
      status = fail("tag1 reply holds an invalid point");
      break;
    }
    for (int k = 0; k < 4; ++k)
      hash_in[at_index + k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
    std::memcpy(hash_in.data() + at_b, enc_b, tag::kPointBytes);
    decaf_255_point_scalarmul(a_b, point_b, a);  // a·B_i
    derive_key(hash_in.data(), at_s, a_b, keys[i].key0);
    decaf_255_point_sub(a_b_minus, a_b, a_times_a);  // a·(B_i − A)
    derive_key(hash_in.data(), at_s, a_b_minus, keys[i].key1);
  }
  decaf_255_scalar_destroy(a);
  decaf_255_point_destroy(a_times_a);
  decaf_255_point_destroy(a_b);
  decaf_255_point_destroy(a_b_minus);
  sodium_memzero(hash_in.data(), hash_in.size());
  return status;
}

Bytes tag2_body(const std::vector<OtKeyPair>& keys, std::span<const Block> m0,
                std::span<const Block> m1, const Block& mask) {
  Bytes body;
  body.reserve(keys.size() * 32 + 16);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Block e0 = keys[i].key0;
    Block e1 = keys[i].key1;
    if (i < m0.size()) xor_into(e0, m0[i]);
    if (i < m1.size()) xor_into(e1, m1[i]);
    body.insert(body.end(), e0.begin(), e0.end());
    body.insert(body.end(), e1.begin(), e1.end());
  }
  body.insert(body.end(), mask.begin(), mask.end());
  return body;
}

Block gf128_mul(const Block& x, const Block& y) {
  Block z{};
  Block v = y;
  for (std::size_t bit = 0; bit < 128; ++bit) {
    if ((x[bit / 8] >> (7 - bit % 8)) & 1) xor_into(z, v);
    v = times_x(v);
  }
  return z;
}

Result<Bytes> gcm_keystream(std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t, 12> nonce, std::size_t length) {
  std::uint8_t counter_block[16] = {};
  std::memcpy(counter_block, nonce.data(), nonce.size());
  counter_block[15] = 2;  // counter 1 is J0, kept for the tag
  Bytes stream(length, 0);
  if (auto ok = aes_apply(key, true, counter_block, stream); !ok) {
    return std::unexpected(ok.error());
  }
  return stream;
}

Result<Bytes> gcm_tag2_body(const std::vector<OtKeyPair>& keys, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t, 12> nonce, std::size_t plaintext_len) {
  const auto sizes = tag::tag_sizes(plaintext_len - 1);
  if (keys.size() != sizes.n_ot) return fail("key count does not match the record length");
  auto h = aes_block(key, Block{});
  if (!h) return std::unexpected(h.error());
  Block j0{};
  std::memcpy(j0.data(), nonce.data(), nonce.size());
  j0[15] = 1;
  auto ek_j0 = aes_block(key, j0);
  if (!ek_j0) return std::unexpected(ek_j0.error());

  // powers[k] = H^k for k = 0 .. blocks + 2
  std::vector<Block> powers(sizes.blocks + 3);
  powers[0] = Block{};
  powers[0][0] = 0x80;  // the field's 1
  for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = gf128_mul(powers[k - 1], *h);

  std::vector<Block> m0(sizes.n_ot), m1(sizes.n_ot);
  Block r_sum{};
  for (std::size_t t = 0; t < sizes.blocks; ++t) {
    Block x_j_h = powers[sizes.blocks + 1 - t];  // x^0 · H^(blocks + 1 − t)
    for (std::size_t j = 0; j < tag::kOtsPerBlock; ++j) {
      const std::size_t i = t * tag::kOtsPerBlock + j;
      random_fill(m0[i]);
      xor_into(r_sum, m0[i]);
      m1[i] = m0[i];
      xor_into(m1[i], x_j_h);
      x_j_h = times_x(x_j_h);
    }
  }

  const std::size_t inner_len = plaintext_len + 16;
  Block aad{};
  aad[0] = 0x17;
  aad[1] = 0x03;
  aad[2] = 0x03;
  aad[3] = static_cast<std::uint8_t>(inner_len >> 8);
  aad[4] = static_cast<std::uint8_t>(inner_len);
  Block lengths{};
  const std::uint64_t aad_bits = 5 * 8;
  const std::uint64_t c_bits = std::uint64_t{plaintext_len} * 8;
  for (int k = 0; k < 8; ++k) {
    lengths[7 - k] = static_cast<std::uint8_t>(aad_bits >> (8 * k));
    lengths[15 - k] = static_cast<std::uint8_t>(c_bits >> (8 * k));
  }
  Block mask = *ek_j0;
  xor_into(mask, gf128_mul(aad, powers[sizes.blocks + 2]));
  xor_into(mask, gf128_mul(lengths, powers[1]));
  xor_into(mask, r_sum);
  return tag2_body(keys, m0, m1, mask);
}

}  // namespace qv::notary
