// Out of memory while a pool places a job: the std::bad_alloc reaches the caller, the thread
// that had ended and was taken to be joined is joined first (a joinable thread destroyed would
// end the process), and the pool goes on serving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>

#include "alloc_fault.hpp"
#include "support/waiting.hpp"
#include "util/thread_pool.hpp"

namespace {

using namespace std::chrono_literals;

TEST(PoolFault, OutOfMemoryForANewThreadJoinsTheEndedOneAndThePoolGoesOn) {
  qv::ThreadPool pool({.name = "qv-poolfault", .max_threads = 2, .idle_limit = 20ms});
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.run([&done] { done.fetch_add(1); }));
  // The thread ends once idle; it stays in the pool's list, unjoined, until the next run()
  // takes it to be joined.
  ASSERT_TRUE(qv::test::wait_until([&] { return done.load() == 1 && pool.threads() == 0; }));

  // run() takes the ended thread, then finds no idle one and allocates a new thread's record
  // (larger than the list of ended threads, which is allocated first): that allocation fails.
  qv::test::arm_allocation_fault("", 64);
  EXPECT_THROW((void)pool.run([&done] { done.fetch_add(1); }), std::bad_alloc);
  EXPECT_TRUE(qv::test::allocation_fault_fired());
  qv::test::disarm_allocation_fault();

  ASSERT_TRUE(pool.run([&done] { done.fetch_add(1); }));
  EXPECT_TRUE(qv::test::wait_until([&] { return done.load() == 2; })) << done.load();
}

}  // namespace
