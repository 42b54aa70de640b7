// Instance lifecycle: creation and bind errors, the worker pool growing and shrinking, the debug
// log lines, and a release that leaves no thread or descriptor behind even with connections and
// requests still open.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_resources.hpp"
#include "test_server.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds wait = 2s) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Lifecycle, ReleaseReturnsThreadsAndDescriptorsToTheBaseline) {
  const int fds_before = qv::test::count_fds(getpid());
  const int threads_before = qv::test::count_threads(getpid());
  std::vector<Request> kept;
  std::vector<RawConnection> clients;
  {
    std::mutex m;
    TestServer server(test_config(), [&](Request r) {
      std::lock_guard lock(m);
      kept.push_back(std::move(r));
    });
    for (int i = 0; i < 6; ++i) clients.push_back(server.client());
    ASSERT_TRUE(server.wait_open(6));
    // A request with an unread streamed body, a held request with one pipelined behind it (not
    // read while the first is outstanding), and idle connections: all of them must be let go
    // when the instance is released.
    ASSERT_TRUE(clients[0].send("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\nabc"));
    ASSERT_TRUE(clients[1].send(get_request("/a") + get_request("/b")));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return kept.size() == 2;
    }));
    EXPECT_GE(server.server().worker_threads(), 6u);
  }
  kept.clear();  // requests may outlive their server
  for (auto& c : clients) EXPECT_TRUE(c.closed_within(1s));
  clients.clear();
  EXPECT_TRUE(eventually([&] { return qv::test::count_threads(getpid()) == threads_before; }));
  EXPECT_TRUE(eventually([&] { return qv::test::count_fds(getpid()) == fds_before; }));
}

TEST(Lifecycle, ExtraWorkersEndAfterTheIdleTime) {
  auto config = test_config();
  config.worker_idle = 150ms;
  TestServer server(config);
  EXPECT_EQ(server.server().worker_threads(), 4u);
  std::vector<RawConnection> clients;
  for (int i = 0; i < 7; ++i) clients.push_back(server.client());
  ASSERT_TRUE(server.wait_open(7));
  for (auto& c : clients) {
    ASSERT_TRUE(c.send(get_request("/")));
    ASSERT_TRUE(c.read_reply());
  }
  EXPECT_GE(server.server().worker_threads(), 7u);
  clients.clear();
  ASSERT_TRUE(server.wait_open(0));
  EXPECT_TRUE(eventually([&] { return server.server().worker_threads() == 4u; }));
  // Idle core workers take new connections again.
  auto again = server.client();
  ASSERT_TRUE(again.send(get_request("/")));
  EXPECT_TRUE(again.read_reply());
}

// Thread stacks the process still maps: the C library maps each stack with its guard page at
// the low end (a ---p page right below an rw-p block); a thread that ended keeps its stack
// until it is joined. Counts rw-p blocks of the default stack size (with or without the guard)
// that have a guard page right below.
int mapped_thread_stacks() {
  pthread_attr_t attr;
  std::size_t stack_size = 0, guard = 0;
  if (pthread_getattr_default_np(&attr) != 0) return -1;
  pthread_attr_getstacksize(&attr, &stack_size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  unsigned long previous_end = 0;
  bool previous_guard = false;
  int stacks = 0;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    const bool guard_below = previous_guard && previous_end == from;
    const unsigned long size = to - from;
    if (guard_below && std::string_view(perms) == "rw-p" &&
        (size == stack_size || size == stack_size - guard))
      ++stacks;
    previous_guard = std::string_view(perms) == "---p" && to - from == guard;
    previous_end = to;
  }
  return stacks;
}

TEST(Lifecycle, WorkerThreadsAndTheirStacksReturnToTheBaseAfterABurst) {
  auto config = test_config();
  config.worker_idle = 100ms;
  TestServer server(config);
  const int threads_before = qv::test::count_threads(getpid());
  const int stacks_before = mapped_thread_stacks();
  ASSERT_GT(stacks_before, 0);
  {
    // A burst: 40 connections open at once, each served, so 36 extra workers start.
    std::vector<RawConnection> burst;
    for (int i = 0; i < 40; ++i) burst.push_back(server.client());
    ASSERT_TRUE(server.wait_open(40));
    for (auto& c : burst) {
      ASSERT_TRUE(c.send(get_request("/")));
      ASSERT_TRUE(c.read_reply());
    }
    EXPECT_GE(server.server().worker_threads(), 40u);
  }
  ASSERT_TRUE(server.wait_open(0));
  EXPECT_TRUE(eventually([&] { return server.server().worker_threads() == 4u; }, 5s));
  EXPECT_TRUE(eventually([&] { return qv::test::count_threads(getpid()) == threads_before; }, 5s));
  // Each ended worker is joined by the next one to end, so its stack is given back without
  // waiting for another connection: at most the last one, and the few the C library keeps for
  // reuse (40 MiB of them), are left; before, all 36 stayed until the next connection came.
  EXPECT_TRUE(eventually([&] { return mapped_thread_stacks() <= stacks_before + 8; }, 5s))
      << "stacks mapped: " << mapped_thread_stacks() << ", before the burst: " << stacks_before;
}

TEST(Lifecycle, DebugLinesAndBoundAddress) {
  log::set_filter("qv_http_server=debug");
  log::start_capture();
  std::string address;
  {
    auto created = HttpServer::create(test_config());
    ASSERT_TRUE(created);
    address = (*created)->local_address().to_string();
    EXPECT_NE((*created)->local_address().port(), 0);
    EXPECT_TRUE((*created)->recv().index() == 0) << "nothing queued";
  }
  std::string lines = log::captured();
  log::stop_capture();
  log::set_filter("info");
  EXPECT_NE(lines.find("DEBUG qv_http_server] Server listening on " + address), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Running accept thread"), std::string::npos);
  EXPECT_NE(lines.find("Terminating accept thread"), std::string::npos);
}

TEST(Lifecycle, BindFailureIsReturnedAndUnblockWakesRecv) {
  auto first = HttpServer::create(test_config());
  ASSERT_TRUE(first);
  auto config = test_config();
  config.listen = {(*first)->local_address()};
  auto second = HttpServer::create(config);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos);

  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    (*first)->unblock();
  });
  auto start = std::chrono::steady_clock::now();
  auto item = (*first)->recv();
  EXPECT_EQ(item.index(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  waker.join();
  start = std::chrono::steady_clock::now();
  (void)(*first)->recv();  // no marker left: waits its 200 ms
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
}

TEST(Lifecycle, AcceptFailureIsLoggedQueuedAndAcceptingGoesOn) {
  TestServer server(test_config());
  log::start_capture();
  // The client's socket takes the last descriptor allowed: the server's accept has none left.
  LastDescriptorLimit limit;
  ASSERT_TRUE(limit.active());
  auto client = server.client();
  bool saw_error = eventually([&] { return server.accept_errors() > 0; });
  ASSERT_TRUE(limit.restore());
  std::string lines = log::captured();
  log::stop_capture();
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(saw_error);
  EXPECT_NE(lines.find("ERROR qv_http_server] Error accepting new client: Too many open files"),
            std::string::npos)
      << lines;
  ASSERT_TRUE(client.send(get_request("/")));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace qv::test
