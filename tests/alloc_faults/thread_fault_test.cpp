// Faults on the public API's own threads: an allocation that fails on the qv-accept thread ends
// only the request at hand (logged, its connection shut down, its slots released) and the server
// goes on serving; refusals need no qv-reject thread, so a fault there touches none. The failure is
// injected through this binary's operator new (alloc_fault.hpp), armed for one allocation on a
// thread with a given name.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "alloc_fault.hpp"
#include "provider_core/admission/request_loop.hpp"
#include "provider_core/server/relay_server.hpp"
#include "support/raw_connection.hpp"
#include "support/waiting.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using qv::test::RawConnection;
using qv::test::wait_until;

// "/slow" waits until the test opens the gate; anything else answers "fast".
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
};
Gate g_gate;

qv::core::RouteResult gated_route(qv::core::RelayServerState&, qv::http::Request& request) {
  if (request.target() == "/slow") {
    std::unique_lock lock(g_gate.mu);
    ++g_gate.waiting;
    g_gate.cv.notify_all();
    g_gate.cv.wait_for(lock, 30s, [] { return g_gate.open; });
    --g_gate.waiting;
    return qv::core::bytes_reply("slow", false);
  }
  return qv::core::bytes_reply("fast", false);
}

std::string get(const std::string& path, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

class ThreadFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_gate.mu);
      g_gate.open = false;
    }
    qv::core::RelayServerSettings s;
    s.account_id = "provider.near";
    s.op_names = {"x.post.api.v1"};
    s.http.listen = {*qv::net::SocketAddress::parse("127.0.0.1:0")};
    s.max_open_requests_per_ip = 0;
    s.http.max_connections_per_ip = 0;
    s.max_sessions = 1;
    s.max_inflight_requests = 2;  // one non-session request at a time
    s.request_thread_idle = 200ms;
    auto started = qv::core::RelayServer::start(
        std::move(s), qv::core::NotaryKeySet::make_static({}, false), {}, &gated_route);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
  void TearDown() override {
    qv::test::disarm_allocation_fault();
    open_gate();
    server.reset();
  }
  void open_gate() {
    {
      std::lock_guard lock(g_gate.mu);
      g_gate.open = true;
    }
    g_gate.cv.notify_all();
  }
  bool wait_slow_held() {
    std::unique_lock lock(g_gate.mu);
    return g_gate.cv.wait_for(lock, 10s, [] { return g_gate.waiting >= 1; });
  }
  // The server still answers, admits and refuses as before.
  void expect_serving() {
    // The held route has returned and given its slot back.
    ASSERT_TRUE(wait_until([&] { return server->state()->inflight.load() == 0; }));
    RawConnection fast(server->local_address());
    ASSERT_TRUE(fast.send(get("/fast", true)));
    auto reply = fast.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(wait_until([&] { return server->state()->inflight.load() == 0; }));
    EXPECT_EQ(server->state()->non_session.load(), 0u);
    EXPECT_EQ(server->state()->reject_threads.load(), 0u);
  }

  std::unique_ptr<qv::core::RelayServer> server;
};

// A request pipelined behind a running one is read only once that one is done, and a refusal is
// first in line on its connection: no 503 waits for a qv-reject thread, so a fault armed there
// never fires, the fresh client gets its 503 and the pipeline is served in order.
TEST_F(ThreadFaultTest, RefusalsNeedNoRejectThread) {
  RawConnection stalled(server->local_address());
  ASSERT_TRUE(stalled.send(get("/slow")));
  ASSERT_TRUE(wait_slow_held());
  qv::test::arm_allocation_fault("qv-reject", 0);
  ASSERT_TRUE(stalled.send(get("/fast")));
  RawConnection fresh(server->local_address());
  ASSERT_TRUE(fresh.send(get("/fast")));
  auto refused = fresh.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  open_gate();
  for (const char* body : {"slow", "fast"}) {
    auto reply = stalled.read_reply();
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body);
  }
  EXPECT_FALSE(qv::test::allocation_fault_fired());
  qv::test::disarm_allocation_fault();
  expect_serving();
}

// An allocation failing on qv-accept while it handles a request drops that request (its
// connection shut down without a reply) and the loop goes on.
TEST_F(ThreadFaultTest, FailureOnTheAcceptThreadEndsOnlyThatRequest) {
  qv::log::start_capture();
  RawConnection first(server->local_address());
  qv::test::arm_allocation_fault("qv-accept", 0);
  ASSERT_TRUE(first.send(get("/fast", true)));
  EXPECT_TRUE(first.closed_within(5s));
  EXPECT_TRUE(wait_until([] { return qv::test::allocation_fault_fired(); }));
  qv::test::disarm_allocation_fault();
  // The connection closes while the fault unwinds; the line follows.
  EXPECT_TRUE(
      wait_until([] { return qv::log::captured().find("bad_alloc") != std::string::npos; }));
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  EXPECT_NE(log.find("std::bad_alloc"), std::string::npos) << log;
  expect_serving();
}

}  // namespace
