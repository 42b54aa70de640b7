// Precomputed OT values: chunk claiming by the background, hand-over to tag1, and wiping.
#include "proto/tag/ot_precompute.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "proto/tag/tag_sizes.hpp"
#include "util/bytes.hpp"
#include "util/thread.hpp"

namespace qv::proto::tag {
namespace {

// Joins the helper threads on every path out of compute().
class Helpers {
 public:
  ~Helpers() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void add(std::thread t) { threads_.push_back(std::move(t)); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

OtPrecomputation::OtPrecomputation(std::size_t n_ot, OtRandomSource random)
    : chunks_((n_ot + kOtChunk - 1) / kOtChunk),
      random_(std::move(random)),
      states_(new std::atomic<std::uint8_t>[chunks_]()) {}

OtPrecomputation::~OtPrecomputation() {
  if (scalars_) sodium_memzero(scalars_.get(), sizeof(decaf_255_scalar_s) * n_ot());
  if (points_) sodium_memzero(points_.get(), sizeof(decaf_255_point_s) * n_ot());
}

std::size_t OtPrecomputation::bytes_for(std::size_t n_ot) {
  const std::size_t rounded = (n_ot + kOtChunk - 1) / kOtChunk * kOtChunk;
  return rounded * (sizeof(decaf_255_scalar_s) + sizeof(decaf_255_point_s));
}

void OtPrecomputation::compute(unsigned workers) {
  if (in_use_.load() || cancelled()) return;
  // Allocated here, on the background thread, rather than by whoever created the object.
  std::call_once(allocated_, [this] {
    scalars_ = std::make_unique_for_overwrite<decaf_255_scalar_s[]>(n_ot());
    points_ = std::make_unique_for_overwrite<decaf_255_point_s[]>(n_ot());
  });
  Helpers helpers;
  for (unsigned k = 1; k < workers; ++k) {
    auto started = spawn_named("qv-tag1-pre", [this] { claim_loop(); });
    if (!started) break;  // the threads that did start (and this one) share the chunks
    helpers.add(std::move(*started));
  }
  claim_loop();
}

void OtPrecomputation::claim_loop() {
  while (!in_use_.load() && !cancelled()) {
    const std::size_t chunk = next_chunk_.fetch_add(1);
    if (chunk >= chunks_) return;
    std::uint8_t expected = kFree;
    if (!states_[chunk].compare_exchange_strong(expected, kComputing)) continue;  // tag1 has it
    if (!compute_chunk(chunk)) return;
    expected = kComputing;
    states_[chunk].compare_exchange_strong(expected, kReady, std::memory_order_release,
                                           std::memory_order_relaxed);
  }
}

// b = wide reduction of 64 random bytes, then b·G with libdecaf's table of G: what tag1 does
// for an OT it draws itself. False when cancelled part way (the chunk then stays Computing).
bool OtPrecomputation::compute_chunk(std::size_t chunk) {
  const std::size_t first = chunk * kOtChunk;
  std::array<std::uint8_t, kRandomBytesPerOt * kOtChunk> random_bytes;
  if (random_) {
    random_(first, random_bytes);
  } else {
    random_fill(random_bytes);
  }
  bool finished = true;
  for (std::size_t k = 0; k < kOtChunk; ++k) {
    if (cancelled()) {
      finished = false;
      break;
    }
    decaf_255_scalar_s* b = &scalars_[first + k];
    decaf_255_scalar_decode_long(b, random_bytes.data() + k * kRandomBytesPerOt, kRandomBytesPerOt);
    decaf_255_precomputed_scalarmul(&points_[first + k], decaf_255_precomputed_base, b);
  }
  sodium_memzero(random_bytes.data(), random_bytes.size());
  return finished;
}

void OtPrecomputation::cancel() {
  cancelled_.store(true);
  in_use_.store(true);
}

void OtPrecomputation::begin_use() {
  in_use_.store(true);
}

OtPrecomputation::Take OtPrecomputation::take(std::size_t first_ot, bool give_up_if_busy) {
  const std::size_t chunk = first_ot / kOtChunk;
  if (first_ot % kOtChunk != 0 || chunk >= chunks_) return Take::Missing;
  std::atomic<std::uint8_t>& state = states_[chunk];
  std::uint8_t seen = state.load(std::memory_order_acquire);
  for (;;) {
    if (seen == kTaken) return Take::Missing;
    if (seen == kComputing && !give_up_if_busy) return Take::Busy;
    if (state.compare_exchange_weak(seen, kTaken, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return seen == kReady ? Take::Ready : Take::Missing;
    }
  }
}

void OtPrecomputation::wipe_chunk(std::size_t first_ot) {
  if (first_ot >= n_ot()) return;
  const std::size_t count = std::min(kOtChunk, n_ot() - first_ot);
  sodium_memzero(&scalars_[first_ot], sizeof(decaf_255_scalar_s) * count);
  sodium_memzero(&points_[first_ot], sizeof(decaf_255_point_s) * count);
}

std::size_t OtPrecomputation::ready_chunks() const {
  std::size_t ready = 0;
  for (std::size_t c = 0; c < chunks_; ++c) {
    if (states_[c].load(std::memory_order_acquire) == kReady) ++ready;
  }
  return ready;
}

}  // namespace qv::proto::tag
