// Pools that grow on demand shrink back while work keeps coming: after a burst has started
// hundreds of threads, a steady trickle of jobs (or connections) is served by the most recently
// idle threads, so the rest reach their idle time and end, and the freed heap is given back.
// Before, every idle thread waited on one condition and each job woke the longest waiter, so a
// trickle faster than (threads / idle time) kept the pool at its peak for as long as it lasted.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server/worker_pool.hpp"
#include "support/waiting.hpp"
#include "test_server.hpp"
#include "util/thread_pool.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kShrinkIdle = 200ms;
// The connection workers' idle time: long enough that a trickle of one client every few
// milliseconds would reach a hundred workers if it went round all of them.
constexpr auto kConnectionIdle = 1s;
constexpr int kBurstJobs = 300;
// The whole return to the base may take this long: the threads end after kShrinkIdle once the
// trickle no longer reaches them, so only a machine many times slower than usual comes close.
constexpr std::chrono::milliseconds kShrinkDeadline = 30s * kTimingScale;

// A gate that holds every burst job until all of them run at once (so that each has its own
// thread), bounded in time.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    (void)cv_.wait_for(lock, kShrinkDeadline, [&] { return open_; });
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kShrinkDeadline, [&] { return arrived_ >= n; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// One growing pool behind the calls the case needs.
struct PoolUnderTest {
  std::function<bool(std::move_only_function<void()>)> run;
  std::function<std::size_t()> threads;
  std::function<std::size_t()> heap_trims;
  std::size_t base = 0;  // threads that stay when idle
};

struct PoolCase {
  const char* name;
  std::function<std::shared_ptr<void>(PoolUnderTest&)> make;  // the pool, kept alive
};

const PoolCase kPoolCases[] = {
    {"connection workers",
     [](PoolUnderTest& p) {
       auto pool = std::make_shared<http::WorkerPool>(4, kShrinkIdle);
       if (!pool->start()) return std::shared_ptr<void>();
       p.run = [pool](std::move_only_function<void()> job) {
         return pool->run(std::move(job)).has_value();
       };
       p.threads = [pool] { return pool->worker_count(); };
       p.heap_trims = [pool] { return pool->heap_trims(); };
       p.base = 4;
       return std::shared_ptr<void>(pool);
     }},
    {"request threads",
     [](PoolUnderTest& p) {
       auto pool = std::make_shared<ThreadPool>(
           ThreadPoolConfig{.name = "qv-test-pool", .max_threads = 512, .idle_limit = kShrinkIdle});
       p.run = [pool](std::move_only_function<void()> job) {
         return pool->run(std::move(job)).has_value();
       };
       p.threads = [pool] { return pool->threads(); };
       p.heap_trims = [pool] { return pool->heap_trims(); };
       p.base = 0;
       return std::shared_ptr<void>(pool);
     }},
};

TEST(PoolsUnderATrickle, ThreadsStartedByABurstEndWhileJobsKeepComing) {
  for (const auto& c : kPoolCases) {
    SCOPED_TRACE(c.name);
    // Declared before the pool: its jobs use them until the pool has joined its threads.
    Gate gate;
    std::atomic<int> done{0};
    PoolUnderTest pool;
    auto owner = c.make(pool);
    ASSERT_TRUE(owner);

    // The burst: every job holds its thread until all have started.
    for (int i = 0; i < kBurstJobs; ++i)
      ASSERT_TRUE(pool.run([&gate] { gate.arrive_and_wait(); })) << "burst job " << i;
    ASSERT_TRUE(gate.wait_arrived(kBurstJobs));
    EXPECT_GE(pool.threads(), static_cast<std::size_t>(kBurstJobs));
    gate.open();
    const std::size_t trims_before = pool.heap_trims();

    // The trickle: a short job every poll (about 200 a second, so 40 threads would each be
    // woken within their idle time if jobs went round all of them), for as long as the wait.
    int sent = 0;
    std::size_t seen = 0;
    const bool shrank = wait_until(
        [&] {
          if (pool.run([&done] { done.fetch_add(1); })) ++sent;
          seen = pool.threads();
          return seen <= pool.base + 2;
        },
        kShrinkDeadline);
    EXPECT_TRUE(shrank) << "threads: " << seen << " (base " << pool.base << ") after " << sent
                        << " trickle jobs";
    EXPECT_TRUE(wait_until([&] { return done.load() == sent; })) << done.load() << " of " << sent;
    // The pool shrank by hundreds of threads: their freed memory was given back at least once.
    EXPECT_GT(pool.heap_trims(), trims_before);
  }
}

TEST(PoolsUnderATrickle, ConnectionWorkersReturnToTheBaseAfterAFloodWhileClientsKeepComing) {
  auto config = test_config();
  config.worker_idle = kConnectionIdle;
  // The flood's connections send nothing: they stay open while the rest of the flood connects,
  // however slow the machine.
  config.request_read_deadline = kShrinkDeadline;
  config.socket_timeout = kShrinkDeadline;
  TestServer server(config);
  {
    // The flood: several hundred connections open at once, each with its own worker.
    std::vector<RawConnection> flood;
    for (int i = 0; i < kBurstJobs; ++i) flood.push_back(server.client());
    ASSERT_TRUE(server.wait_open(kBurstJobs, kShrinkDeadline));
    // A connection counts as open once accepted, a moment before its worker is handed it.
    std::size_t workers = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          workers = server.server().worker_threads();
          return workers >= static_cast<std::size_t>(kBurstJobs);
        },
        kShrinkDeadline))
        << "workers: " << workers;
  }
  // Honest clients keep coming, one short request after another, while the flood's workers
  // wind down; the workers that served the flood end all the same.
  int answered = 0;
  int clients = 0;
  std::size_t seen = 0;
  const bool shrank = wait_until(
      [&] {
        auto client = server.client();
        ++clients;
        if (get_ok(client)) ++answered;
        seen = server.server().worker_threads();
        return seen <= 4 + 2;
      },
      kShrinkDeadline);
  EXPECT_TRUE(shrank) << "workers: " << seen << " (base 4) after " << clients << " clients";
  EXPECT_EQ(answered, clients) << "every honest client is answered";
}

}  // namespace
}  // namespace qv::test
