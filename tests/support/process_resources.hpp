// Test support: a process's threads and open descriptors, read from /proc, to compare against
// a baseline taken before a test, and its thread names (which the code under test sets).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qv::test {

struct Resources {
  std::size_t threads = 0;
  int fds = 0;
};

// Under ThreadSanitizer a process gets one more thread of the sanitizer's own when it starts its
// first thread: a baseline taken before that counts it out.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerThreads = 1;
#else
inline constexpr int kSanitizerThreads = 0;
#endif

// Threads and descriptors of this process (pid 0) or of another one.
Resources current_resources(pid_t pid = 0);
int count_fds(pid_t pid);
int count_threads(pid_t pid);
// Thread names (comm) of this process (pid 0) or of another one.
std::vector<std::string> thread_names(pid_t pid = 0);

// Waits until threads and descriptors are back to `base` (or below); the failure names the
// threads still running.
[[nodiscard]] ::testing::AssertionResult settles_to(
    const Resources& base, std::chrono::milliseconds timeout = std::chrono::seconds(10),
    pid_t pid = 0);

// Waits until a thread called `name` runs (a new thread names itself as its first step).
[[nodiscard]] ::testing::AssertionResult has_thread(
    const std::string& name, pid_t pid = 0,
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace qv::test
