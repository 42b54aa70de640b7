// The half of tag1's OT work that does not depend on the notary: the scalars b_i and the points
// b_i·G, computed ahead of tag1 (in the background, after fetch) and handed to tag1 once.
//
// The values are kept in chunks of kOtChunk OTs. Each chunk is in one state at a time:
//   Free --background claims--> Computing --done--> Ready --tag1 takes--> Taken
//   Free or Computing --tag1 takes--> Taken (tag1 then draws that chunk's values itself)
// A chunk is handed out at most once, so no b_i is ever used twice. tag1 wipes each chunk it
// takes; the destructor wipes everything that is left.
#pragma once

#include <decaf/point_255.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "proto/tag/ot_receiver.hpp"

namespace qv::proto::tag {

// OTs per chunk: the unit the background claims and the random source is asked for.
inline constexpr std::size_t kOtChunk = 32;

class OtPrecomputation {
 public:
  // Room for n_ot OTs (rounded up to whole chunks); the storage itself is allocated by the
  // first compute(), so creating one is cheap. `random` must draw exactly what tag1's source
  // would draw for the same OT indices (empty: the OS).
  OtPrecomputation(std::size_t n_ot, OtRandomSource random);
  ~OtPrecomputation();
  OtPrecomputation(const OtPrecomputation&) = delete;
  OtPrecomputation& operator=(const OtPrecomputation&) = delete;

  // Bytes of secret storage held for n_ot OTs (one scalar and one point per OT).
  static std::size_t bytes_for(std::size_t n_ot);

  std::size_t n_ot() const { return chunks_ * kOtChunk; }
  std::size_t bytes() const { return bytes_for(n_ot()); }

  // Background side: computes Free chunks in OT order on `workers` threads (the caller's
  // included) until none is left, tag1 has begun, or cancel(). Safe to call more than once.
  void compute(unsigned workers);

  // Stops the background at its next OT; later compute() calls return at once.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // tag1 side. begin_use() stops the background from claiming further chunks (a chunk it is
  // computing is finished). take(first_ot) hands over the chunk starting at first_ot.
  void begin_use();
  enum class Take : std::uint8_t {
    Ready,    // the chunk's values are the caller's: read them, then wipe_chunk()
    Busy,     // the background is computing it: ask again later
    Missing,  // the caller draws this chunk itself (never precomputed, or given up)
  };
  Take take(std::size_t first_ot, bool give_up_if_busy);
  const decaf_255_scalar_s& scalar(std::size_t ot) const { return scalars_[ot]; }
  const decaf_255_point_s& base_multiple(std::size_t ot) const { return points_[ot]; }
  void wipe_chunk(std::size_t first_ot);

  // Chunks handed to the background and finished (for tests and figures).
  std::size_t ready_chunks() const;

 private:
  enum State : std::uint8_t { kFree, kComputing, kReady, kTaken };

  void claim_loop();
  bool compute_chunk(std::size_t chunk);

  const std::size_t chunks_;
  const OtRandomSource random_;
  std::once_flag allocated_;  // scalars_ and points_ are allocated by the first compute()
  std::unique_ptr<decaf_255_scalar_s[]> scalars_;
  std::unique_ptr<decaf_255_point_s[]> points_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
  std::atomic<std::size_t> next_chunk_{0};
  std::atomic<bool> in_use_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace qv::proto::tag
