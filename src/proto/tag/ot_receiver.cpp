// tag1's computation: record-B checks, the ciphertext, and the receiver side of n_ot OTs.
//
// For OT i with choice bit c: B = b·G + c·A (selected in constant time) and the key is the
// first 16 bytes of SHA-256("qv-ot/v1" || session id || BE32(i) || ot_a || enc(B) || enc(b·A)).
// b·G uses libdecaf's standard table of G; b·A uses a table of A built once per call, so both
// are fixed-base multiplications. b and b·G may come ready from an OtPrecomputation; the rest
// depends on A and the choice bits and is always computed here.
#include "proto/tag/ot_receiver.hpp"

#include <decaf/point_255.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/tag/ot_precompute.hpp"
#include "proto/tag/tag_sizes.hpp"
#include "util/thread.hpp"

namespace qv::proto::tag {
namespace {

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

// Everything the workers share; each worker writes only its own OTs of reply and keys.
struct OtJob {
  std::string_view session_id;
  const std::uint8_t* ot_a = nullptr;  // 32 bytes as received
  const decaf_255_point_s* point_a = nullptr;
  const decaf_255_precomputed_s* table_a = nullptr;
  const std::uint8_t* choice_bits = nullptr;  // one byte per OT, 0 or 1
  std::uint8_t* reply = nullptr;              // 32 bytes per OT
  std::uint8_t* keys = nullptr;               // 16 bytes per OT
  const OtRandomSource* random = nullptr;
  OtPrecomputation* precomputed = nullptr;
  std::atomic<std::size_t>* next_chunk = nullptr;  // with precomputed: chunks are claimed
};

void draw_random(const OtJob& job, std::size_t first_ot, std::span<std::uint8_t> out) {
  if (job.random && *job.random) {
    (*job.random)(first_ot, out);
  } else {
    random_fill(out);
  }
}

// One worker's scratch space and the steps of an OT. No branch and no memory index depends on
// a choice bit.
class OtWorker {
 public:
  explicit OtWorker(const OtJob& job) : job_(job) {
    // "qv-ot/v1" || session id || BE32(i) || ot_a || enc(B) || enc(S)
    std::memcpy(hash_in_.data(), kOtDomain, kOtDomainBytes);
    std::memcpy(hash_in_.data() + kOtDomainBytes, job.session_id.data(), job.session_id.size());
    at_index_ = kOtDomainBytes + job.session_id.size();
    at_b_ = at_index_ + 4 + kPointBytes;
    at_s_ = at_b_ + kPointBytes;
    std::memcpy(hash_in_.data() + at_index_ + 4, job.ot_a, kPointBytes);
  }
  ~OtWorker() {
    decaf_255_scalar_destroy(b_);
    decaf_255_point_destroy(b_g_);
    decaf_255_point_destroy(b_g_plus_a_);
    decaf_255_point_destroy(point_b_);
    decaf_255_point_destroy(shared_);
    sodium_memzero(random_bytes_.data(), random_bytes_.size());
    sodium_memzero(hash_in_.data(), hash_in_.size());
    sodium_memzero(digest_.data(), digest_.size());
  }
  OtWorker(const OtWorker&) = delete;
  OtWorker& operator=(const OtWorker&) = delete;

  // OTs [start, start + count), count <= kRandomBatch: draws b, computes b·G, finishes.
  void run_drawn(std::size_t start, std::size_t count) {
    std::span<std::uint8_t> batch(random_bytes_.data(), count * kRandomBytesPerOt);
    draw_random(job_, start, batch);
    for (std::size_t k = 0; k < count; ++k) {
      decaf_255_scalar_decode_long(b_, batch.data() + k * kRandomBytesPerOt, kRandomBytesPerOt);
      decaf_255_precomputed_scalarmul(b_g_, decaf_255_precomputed_base, b_);
      finish(start + k, b_, b_g_);
    }
    sodium_memzero(batch.data(), batch.size());
  }

  // OTs [start, start + count) from a chunk the precomputation handed over, then wiped.
  void run_precomputed(std::size_t start, std::size_t count) {
    const OtPrecomputation& pre = *job_.precomputed;
    for (std::size_t i = start; i < start + count; ++i) {
      finish(i, &pre.scalar(i), &pre.base_multiple(i));
    }
    job_.precomputed->wipe_chunk(start);
  }

 private:
  // B = b·G + c·A (selected in constant time), S = b·A; writes enc(B) and the key of OT i.
  void finish(std::size_t i, const decaf_255_scalar_s* b, const decaf_255_point_s* b_g) {
    decaf_255_point_add(b_g_plus_a_, b_g, job_.point_a);
    decaf_255_point_cond_sel(point_b_, b_g, b_g_plus_a_, job_.choice_bits[i]);
    decaf_255_precomputed_scalarmul(shared_, job_.table_a, b);

    std::uint8_t* enc_b = job_.reply + i * kPointBytes;
    decaf_255_point_encode(enc_b, point_b_);
    hash_in_[at_index_ + 0] = static_cast<std::uint8_t>(i >> 24);
    hash_in_[at_index_ + 1] = static_cast<std::uint8_t>(i >> 16);
    hash_in_[at_index_ + 2] = static_cast<std::uint8_t>(i >> 8);
    hash_in_[at_index_ + 3] = static_cast<std::uint8_t>(i);
    std::memcpy(hash_in_.data() + at_b_, enc_b, kPointBytes);
    decaf_255_point_encode(hash_in_.data() + at_s_, shared_);
    crypto_hash_sha256(digest_.data(), hash_in_.data(), at_s_ + kPointBytes);
    std::memcpy(job_.keys + i * kKeyBytes, digest_.data(), kKeyBytes);
  }

  const OtJob& job_;
  std::array<std::uint8_t, kRandomBytesPerOt * kRandomBatch> random_bytes_;
  std::array<std::uint8_t, kOtDomainBytes + kMaxSessionIdBytes + 4 + 3 * kPointBytes> hash_in_;
  std::size_t at_index_ = 0, at_b_ = 0, at_s_ = 0;
  decaf_255_scalar_t b_;
  decaf_255_point_t b_g_, b_g_plus_a_, point_b_, shared_;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest_;
};

// Runs OTs [lo, hi), drawing every b itself.
void run_ots(const OtJob& job, std::size_t lo, std::size_t hi) {
  OtWorker worker(job);
  for (std::size_t start = lo; start < hi; start += kRandomBatch) {
    worker.run_drawn(start, std::min(kRandomBatch, hi - start));
  }
}

// With precomputed values: claims chunks until none is left. A chunk that is ready is finished
// from its values; one the precomputation never reached is drawn here; one the background is
// still computing is put off to the end, and drawn here if it is still not ready then.
void run_precomputed_ots(const OtJob& job, std::size_t n_ot) {
  static_assert(kRandomBatch == kOtChunk);
  OtWorker worker(job);
  OtPrecomputation& pre = *job.precomputed;
  std::vector<std::size_t> put_off;
  auto run_chunk = [&](std::size_t start, bool give_up_if_busy) {
    const std::size_t count = std::min(kOtChunk, n_ot - start);
    switch (pre.take(start, give_up_if_busy)) {
      case OtPrecomputation::Take::Ready:
        worker.run_precomputed(start, count);
        break;
      case OtPrecomputation::Take::Busy:
        put_off.push_back(start);
        break;
      case OtPrecomputation::Take::Missing:
        worker.run_drawn(start, count);
        break;
    }
  };
  for (;;) {
    const std::size_t start = job.next_chunk->fetch_add(1) * kOtChunk;
    if (start >= n_ot) break;
    run_chunk(start, false);
  }
  for (std::size_t start : put_off) run_chunk(start, true);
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

// The first exception thrown on a worker thread, kept until every worker is joined and then
// thrown again on the calling thread, where tag1's own failure handling answers it.
class WorkerFailure {
 public:
  template <class Work>
  void run(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::current_exception();
    }
  }
  void rethrow_if_any() {
    std::lock_guard lock(mu_);
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mu_;
  std::exception_ptr first_;
};

void spread_ots(const OtJob& job, std::size_t n_ot, unsigned workers) {
  WorkerFailure failure;
  if (job.precomputed) {
    // Chunks are claimed, not split: how much is ready varies from chunk to chunk.
    {
      WorkerGroup group;
      for (unsigned k = 1; k < workers; ++k) {
        auto started = spawn_named("qv-tag1-ot", [&job, &failure, n_ot] {
          failure.run([&] { run_precomputed_ots(job, n_ot); });
        });
        if (!started) break;  // the workers that started share the chunks
        group.add(std::move(*started));
      }
      run_precomputed_ots(job, n_ot);
    }
    failure.rethrow_if_any();
    return;
  }
  auto bound = [&](unsigned k) { return n_ot * k / workers; };
  std::vector<unsigned> not_started;
  {
    WorkerGroup group;
    for (unsigned k = 1; k < workers; ++k) {
      auto started = spawn_named("qv-tag1-ot", [&job, &failure, lo = bound(k), hi = bound(k + 1)] {
        failure.run([&] { run_ots(job, lo, hi); });
      });
      if (started) {
        group.add(std::move(*started));
      } else {
        not_started.push_back(k);
      }
    }
    run_ots(job, bound(0), bound(1));
    for (unsigned k : not_started) run_ots(job, bound(k), bound(k + 1));
  }
  failure.rethrow_if_any();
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
  std::atomic<std::size_t> next_chunk{0};
  if (options.precomputed) {
    options.precomputed->begin_use();
    job.precomputed = options.precomputed;
    job.next_chunk = &next_chunk;
  }
  const unsigned workers = options.workers ? options.workers : default_ot_workers(sizes.n_ot);
  spread_ots(job, sizes.n_ot, static_cast<unsigned>(std::min<std::size_t>(workers, sizes.n_ot)));
  decaf_255_point_destroy(point_a);
  return out;
}

}  // namespace qv::proto::tag
