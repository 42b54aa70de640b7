// tag1's computation: record-B checks, the ciphertext, and the receiver side of n_ot OTs.
//
// For OT i with choice bit c: B = b·G + c·A (selected in constant time) and the key is the
// first 16 bytes of SHA-256("qv-ot/v1" || session id || BE32(i) || ot_a || enc(B) || enc(b·A)).
// b·G uses libdecaf's standard table of G; b·A uses a table of A built once per call, so both
// are fixed-base multiplications.
#include "proto/tag/ot_receiver.hpp"

#include <decaf/point_255.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "util/thread.hpp"

namespace qv::proto::tag {
namespace {

constexpr std::size_t kRandomBytesPerOt = 64;
constexpr std::size_t kRandomBatch = 32;  // OTs per draw from the random source
constexpr std::size_t kMinOtsPerWorker = 64;
constexpr unsigned kMaxWorkers = 16;

// A fixed-base table of one point, in the aligned storage libdecaf asks for.
class PointTable {
 public:
  explicit PointTable(const decaf_255_point_t point) {
    const std::size_t align = decaf_255_alignof_precomputed_s;
    const std::size_t size = (decaf_255_sizeof_precomputed_s + align - 1) / align * align;
    table_ = static_cast<decaf_255_precomputed_s*>(std::aligned_alloc(align, size));
    if (table_) decaf_255_precompute(table_, point);
  }
  ~PointTable() {
    if (table_) {
      decaf_255_precomputed_destroy(table_);
      std::free(table_);
    }
  }
  PointTable(const PointTable&) = delete;
  PointTable& operator=(const PointTable&) = delete;

  const decaf_255_precomputed_s* get() const { return table_; }

 private:
  decaf_255_precomputed_s* table_ = nullptr;
};

// Everything the workers share; each worker writes only its own range of reply and keys.
struct OtJob {
  std::string_view session_id;
  const std::uint8_t* ot_a = nullptr;  // 32 bytes as received
  const decaf_255_point_s* point_a = nullptr;
  const decaf_255_precomputed_s* table_a = nullptr;
  const std::uint8_t* choice_bits = nullptr;  // one byte per OT, 0 or 1
  std::uint8_t* reply = nullptr;              // 32 bytes per OT
  std::uint8_t* keys = nullptr;               // 16 bytes per OT
  const OtRandomSource* random = nullptr;
};

void draw_random(const OtJob& job, std::size_t first_ot, std::span<std::uint8_t> out) {
  if (job.random && *job.random) {
    (*job.random)(first_ot, out);
  } else {
    random_fill(out);
  }
}

// Runs OTs [lo, hi). No branch and no memory index depends on a choice bit.
void run_ots(const OtJob& job, std::size_t lo, std::size_t hi) {
  std::array<std::uint8_t, kRandomBytesPerOt * kRandomBatch> random_bytes;
  // "qv-ot/v1" || session id || BE32(i) || ot_a || enc(B) || enc(S)
  std::array<std::uint8_t, kOtDomainBytes + kMaxSessionIdBytes + 4 + 3 * kPointBytes> hash_in;
  std::memcpy(hash_in.data(), kOtDomain, kOtDomainBytes);
  std::memcpy(hash_in.data() + kOtDomainBytes, job.session_id.data(), job.session_id.size());
  const std::size_t at_index = kOtDomainBytes + job.session_id.size();
  const std::size_t at_ot_a = at_index + 4;
  const std::size_t at_b = at_ot_a + kPointBytes;
  const std::size_t at_s = at_b + kPointBytes;
  const std::size_t hash_len = at_s + kPointBytes;
  std::memcpy(hash_in.data() + at_ot_a, job.ot_a, kPointBytes);

  decaf_255_scalar_t b;
  decaf_255_point_t b_g, b_g_plus_a, point_b, shared;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;

  for (std::size_t start = lo; start < hi; start += kRandomBatch) {
    const std::size_t count = std::min(kRandomBatch, hi - start);
    std::span<std::uint8_t> batch(random_bytes.data(), count * kRandomBytesPerOt);
    draw_random(job, start, batch);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = start + k;
      decaf_255_scalar_decode_long(b, batch.data() + k * kRandomBytesPerOt, kRandomBytesPerOt);
      decaf_255_precomputed_scalarmul(b_g, decaf_255_precomputed_base, b);
      decaf_255_point_add(b_g_plus_a, b_g, job.point_a);
      decaf_255_point_cond_sel(point_b, b_g, b_g_plus_a, job.choice_bits[i]);
      decaf_255_precomputed_scalarmul(shared, job.table_a, b);

      std::uint8_t* enc_b = job.reply + i * kPointBytes;
      decaf_255_point_encode(enc_b, point_b);
      hash_in[at_index + 0] = static_cast<std::uint8_t>(i >> 24);
      hash_in[at_index + 1] = static_cast<std::uint8_t>(i >> 16);
      hash_in[at_index + 2] = static_cast<std::uint8_t>(i >> 8);
      hash_in[at_index + 3] = static_cast<std::uint8_t>(i);
      std::memcpy(hash_in.data() + at_b, enc_b, kPointBytes);
      decaf_255_point_encode(hash_in.data() + at_s, shared);
      crypto_hash_sha256(digest.data(), hash_in.data(), hash_len);
      std::memcpy(job.keys + i * kKeyBytes, digest.data(), kKeyBytes);
    }
    sodium_memzero(batch.data(), batch.size());
  }

  decaf_255_scalar_destroy(b);
  decaf_255_point_destroy(b_g);
  decaf_255_point_destroy(b_g_plus_a);
  decaf_255_point_destroy(point_b);
  decaf_255_point_destroy(shared);
  sodium_memzero(hash_in.data(), hash_in.size());
  sodium_memzero(digest.data(), digest.size());
}

// Joins every started worker on every path out of the spreading code.
class WorkerGroup {
 public:
  ~WorkerGroup() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void add(std::thread t) { threads_.push_back(std::move(t)); }

 private:
  std::vector<std::thread> threads_;
};

void spread_ots(const OtJob& job, std::size_t n_ot, unsigned workers) {
  auto bound = [&](unsigned k) { return n_ot * k / workers; };
  std::vector<unsigned> not_started;
  {
    WorkerGroup group;
    for (unsigned k = 1; k < workers; ++k) {
      auto started = spawn_named(
          "qv-tag1-ot", [&job, lo = bound(k), hi = bound(k + 1)] { run_ots(job, lo, hi); });
      if (started) {
        group.add(std::move(*started));
      } else {
        not_started.push_back(k);
      }
    }
    run_ots(job, bound(0), bound(1));
    for (unsigned k : not_started) run_ots(job, bound(k), bound(k + 1));
  }
}

// Record-B checks: only wrong session data can fail them.
ProtoResult<void> check_record_b(std::span<const std::uint8_t> record_b, RecordProtocol protocol) {
  const std::size_t r = record_b.size();
  if (protocol == RecordProtocol::H1) {
    if (r < 1 || r > kMaxSecretBlock) {
      return std::unexpected(ProtoError::bad_length("secret_len must be 1..=2048"));
    }
    return {};
  }
  if (r <= 8) return std::unexpected(ProtoError::bad_length("h2 record B shorter than 10 bytes"));
  const std::size_t stated =
      (std::size_t{record_b[0]} << 16) | (std::size_t{record_b[1]} << 8) | std::size_t{record_b[2]};
  const bool frame_ok = r >= 9 && stated == r - 9 && record_b[3] == 0x09 && record_b[4] == 0x00 &&
                        record_b[5] == 0 && record_b[6] == 0 && record_b[7] == 0 &&
                        record_b[8] == 1;
  if (!frame_ok) {
    return std::unexpected(ProtoError::bad_encoding(
        "h2 record B must be a CONTINUATION frame on stream 1 without flags"));
  }
  if (r - 9 < 1 || r - 9 > kMaxSecretBlock) {
    return std::unexpected(ProtoError::bad_length("secret_len_h2 must be 1..=2048"));
  }
  return {};
}

}  // namespace

unsigned default_ot_workers(std::size_t n_ot) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t by_work = std::max<std::size_t>(1, n_ot / kMinOtsPerWorker);
  return static_cast<unsigned>(std::min<std::size_t>({cores, by_work, kMaxWorkers}));
}

ProtoResult<Tag1Output> ot_receiver(std::string_view session_id,
                                    std::span<const std::uint8_t> record_b, RecordProtocol protocol,
                                    std::string_view keystream_hex, std::string_view ot_a_hex,
                                    const OtOptions& options) {
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) {
    return std::unexpected(ProtoError::bad_length("session_id must be 1..=256 bytes"));
  }
  if (auto ok = check_record_b(record_b, protocol); !ok) return std::unexpected(ok.error());

  const TagSizes sizes = tag_sizes(record_b.size());
  const std::size_t L = sizes.plaintext_len;
  if (keystream_hex.size() != 2 * L) {
    return std::unexpected(
        ProtoError::bad_length("keystream must be L = content length + 1 bytes"));
  }
  auto decoded_keystream = hex_decode(keystream_hex);
  if (!decoded_keystream) return std::unexpected(ProtoError::bad_encoding("keystream hex"));
  SecretBytes keystream(std::move(*decoded_keystream));

  std::optional<Bytes> ot_a;
  if (ot_a_hex.size() == 2 * kPointBytes) ot_a = hex_decode(ot_a_hex);
  if (!ot_a) return std::unexpected(ProtoError::bad_encoding("ot_a hex32"));
  decaf_255_point_t point_a;
  if (decaf_255_point_decode(point_a, ot_a->data(), DECAF_TRUE) != DECAF_SUCCESS) {
    return std::unexpected(ProtoError::invalid_point("ot_a is not a valid Ristretto point"));
  }
  if (decaf_255_point_eq(point_a, decaf_255_point_identity) != 0) {
    return std::unexpected(ProtoError::invalid_point("ot_a is the identity"));
  }

  Tag1Output out;
  TagSecrets& secrets = out.secrets;
  secrets.sizes = sizes;
  // C = (record B || 0x17) XOR keystream; D = C padded with zeros to whole blocks.
  Bytes& ciphertext = secrets.ciphertext.mutable_bytes();
  ciphertext.resize(L);
  for (std::size_t k = 0; k + 1 < L; ++k) ciphertext[k] = record_b[k] ^ keystream.bytes()[k];
  ciphertext[L - 1] = kContentTypeApplicationData ^ keystream.bytes()[L - 1];
  keystream.clear();

  // Bit i of D, counted from the most significant bit of each byte, is OT i's choice bit.
  Bytes& choice = secrets.choice_bits.mutable_bytes();
  choice.assign(sizes.n_ot, 0);
  for (std::size_t i = 0; i < L * 8; ++i) {
    choice[i] = static_cast<std::uint8_t>((ciphertext[i / 8] >> (7 - i % 8)) & 1);
  }

  PointTable table_a(point_a);
  if (!table_a.get()) {
    decaf_255_point_destroy(point_a);
    return std::unexpected(ProtoError::crypto_failure("cannot allocate the OT table"));
  }
  out.reply.resize(sizes.tag1_reply_bytes());
  secrets.keys.mutable_bytes().assign(sizes.n_ot * kKeyBytes, 0);

  OtJob job;
  job.session_id = session_id;
  job.ot_a = ot_a->data();
  job.point_a = point_a;
  job.table_a = table_a.get();
  job.choice_bits = choice.data();
  job.reply = out.reply.data();
  job.keys = secrets.keys.mutable_bytes().data();
  job.random = &options.random;
  const unsigned workers = options.workers ? options.workers : default_ot_workers(sizes.n_ot);
  spread_ots(job, sizes.n_ot, static_cast<unsigned>(std::min<std::size_t>(workers, sizes.n_ot)));
  decaf_255_point_destroy(point_a);
  return out;
}

}  // namespace qv::proto::tag
