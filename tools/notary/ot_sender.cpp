// Notary-side OT sender: the point A and the two keys of every OT.
#include "notary/ot_sender.hpp"

#include <decaf/point_255.h>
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

// Runs the sending half of a batch of oblivious transfers: one secret scalar a and its public
// point A serve every OT of the object. derive_keys splits the receiver's points among workers,
// and derive_range hashes two shared points per OT into key0 and key1. The receiver can compute
// only the key of its choice bit, so tag2_body can send both messages, each masked by its own key.
// Scalar and hash inputs are wiped after use.
constexpr std::size_t kMinOtsPerWorker = 64;
constexpr unsigned kMaxWorkers = 16;

void xor_into(Block& acc, const Block& x) {
  for (std::size_t k = 0; k < acc.size(); ++k) acc[k] ^= x[k];
}

// hash_in holds a ready prefix of at_s bytes and needs room for one more point, which each call
// overwrites. The key is the first 16 bytes of the SHA-256 digest.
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
  // 64 random bytes are reduced modulo the group order of about 2^252; with that much excess the
  // bias is negligible.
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
  // An empty reply passes and gives an empty key list.
  if (tag1_reply.size() % tag::kPointBytes != 0) return fail("tag1 reply is not whole points");
  if (session_id.empty() || session_id.size() > tag::kMaxSessionIdBytes) {
    return fail("session id must be 1..=256 bytes");
  }
  const std::size_t n_ot = tag1_reply.size() / tag::kPointBytes;
  std::vector<OtKeyPair> keys(n_ot);

  // The variable-base multiplications dominate, and every OT is independent: spread the OTs
  // over the cores, each worker writing only its own range of keys.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // At least one worker, so bound never divides by zero. With 8 cores, 1000 OTs give 1000 / 64 =
  // 15, capped to 8; 100 OTs stay on the calling thread.
  const unsigned workers = static_cast<unsigned>(
      std::clamp<std::size_t>(n_ot / kMinOtsPerWorker, 1, std::min(cores, kMaxWorkers)));
  std::vector<Status> results(workers);
  // Neighbouring ranges share their bound, so no OT is missed or done twice. 1001 OTs over 8
  // workers start at 0, 125, 250 and so on, and the last range, 875 to 1001, takes the remainder.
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
        // If no thread can be started, the range is worked off here, so the result doesn't depend
        // on it.
        run(k);
      }
    }
    run(0);
    // The workers use this call's locals by reference, so they must end before results are read or
    // the function returns.
    for (auto& t : threads) t.join();
  }
  for (const auto& status : results) {
    if (!status) {
      // One bad range voids the batch, so the keys already derived are wiped too.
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
  // a·(B_i − A) equals a·B_i − a·A, so with a·A computed once, key1 costs a subtraction instead of
  // a second multiplication.
  decaf_255_point_scalarmul(a_times_a, point_a, a);

  // Layout: domain, session id, 4-byte OT index, A, B_i, shared point. Only the index and the last
  // two change inside the loop. Both sides must hash the same layout.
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
    // DECAF_FALSE also refuses the identity, for which a·B_i would be the identity whatever a is.
    if (decaf_255_point_decode(point_b, enc_b, DECAF_FALSE) != DECAF_SUCCESS) {
      status = fail("tag1 reply holds an invalid point");
      // Leaves the loop instead of returning, so the wiping below still runs.
      break;
    }
    // The index is big-endian and counts over the whole reply, not from lo, so the keys don't
    // depend on how the work was split: OT 258 gives 00 00 01 02.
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
  // 32 bytes per OT plus the 16-byte mask: 128 OTs make 4112 bytes.
  body.reserve(keys.size() * 32 + 16);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Block e0 = keys[i].key0;
    Block e1 = keys[i].key1;
    // An OT beyond the end of m0 or m1 carries the bare key, as if its message were all zeros.
    if (i < m0.size()) xor_into(e0, m0[i]);
    if (i < m1.size()) xor_into(e1, m1[i]);
    body.insert(body.end(), e0.begin(), e0.end());
    body.insert(body.end(), e1.begin(), e1.end());
  }
  body.insert(body.end(), mask.begin(), mask.end());
  return body;
}

}  // namespace qv::notary
