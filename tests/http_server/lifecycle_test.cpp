// Instance lifecycle: creation and bind errors, the worker pool growing and shrinking, the debug
// log lines, and a release that leaves no thread or descriptor behind even with connections and
// requests still open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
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
    // A request with an unread streamed body, a pipelined one behind a held request, and idle
    // connections: all of them must be let go when the instance is released.
    ASSERT_TRUE(clients[0].send("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\nabc"));
    ASSERT_TRUE(clients[1].send(get_request("/a") + get_request("/b")));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return kept.size() == 3;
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
