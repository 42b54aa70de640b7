// Shared pieces of the precomputation tests: a deterministic random source keyed by OT index,
// a source that holds the computation until the test lets it go, and thread/descriptor counts.
#pragma once

#include <dirent.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <thread>

#include "proto/tag/ot_receiver.hpp"

namespace qv::precomputetest {

// The 64 bytes of OT i are SHA-512(LE64(i)): any split into calls draws the same values.
inline proto::tag::OtRandomSource seeded_source() {
  return [](std::size_t first, std::span<std::uint8_t> out) {
    for (std::size_t k = 0; k * 64 < out.size(); ++k) {
      std::uint8_t index[8];
      for (int b = 0; b < 8; ++b) index[b] = static_cast<std::uint8_t>((first + k) >> (8 * b));
      crypto_hash_sha512(out.data() + 64 * k, index, sizeof index);
    }
  };
}

inline proto::tag::OtOptions seeded_source_options(unsigned workers) {
  proto::tag::OtOptions o;
  o.workers = workers;
  o.random = seeded_source();
  return o;
}

// A seeded source that waits, on its first call, until release() (bounded: 10 s).
class HeldSource {
 public:
  proto::tag::OtRandomSource source() {
    return [this](std::size_t first, std::span<std::uint8_t> out) {
      entered_ = true;
      released_.wait_for(std::chrono::seconds(10));
      seeded_source()(first, out);
    };
  }
  // True once a computation is waiting in the source (bounded: 5 s).
  bool wait_entered() {
    for (int i = 0; i < 500 && !entered_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return entered_;
  }
  void release() {
    if (!done_.exchange(true)) release_.set_value();
  }
  ~HeldSource() { release(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> entered_{false};
  std::atomic<bool> done_{false};
};

inline std::size_t count_entries(const char* dir_path) {
  std::size_t n = 0;
  DIR* dir = ::opendir(dir_path);
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}
inline std::size_t thread_count() {
  return count_entries("/proc/self/task");
}
inline std::size_t fd_count() {
  return count_entries("/proc/self/fd");
}

// Polls `done` every 5 ms for at most `limit`; true once it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qv::precomputetest
