// Test support for waiting on other threads: a bounded poll for a condition, a value handed from
// one thread to another, and the stretch factor that sanitizer builds apply to deadlines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qv::test {

// Sanitizer builds run several times slower: deadlines that the tests must beat are stretched.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimingScale = 3;
#else
inline constexpr int kTimingScale = 1;
#endif

inline constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(10);

// Polls `pred` every 5 ms until it holds or `timeout` has passed; the failure says how long.
template <class Pred>
[[nodiscard]] ::testing::AssertionResult wait_until(
    Pred pred, std::chrono::milliseconds timeout = kDefaultWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pred()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "condition not met within " << timeout.count() << " ms";
}

// A value set by one thread and awaited by another.
template <class T>
class Shared {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  // The value once set; nullopt if nothing came within the timeout.
  std::optional<T> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace qv::test
