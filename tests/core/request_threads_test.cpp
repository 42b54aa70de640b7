// The pooled qv-req and qv-reject threads of the public API: a long-running request never
// delays another one, idle threads end so the process returns to its base thread count, a
// fault inside a route ends only its request, and shutdown joins every thread, idle or busy.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/scripted_routes.hpp"
#include "support/raw_connection.hpp"
#include "support/waiting.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv::test;

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::size_t count_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& t : thread_names()) n += t == name ? 1 : 0;
  return n;
}

class RequestThreadsTest : public ScriptedServerTest {
 protected:
  std::unique_ptr<RawConnection> send(const std::string& path) {
    auto conn = std::make_unique<RawConnection>(server->local_address());
    EXPECT_TRUE(conn->send(build_request("GET", path, {})));
    return conn;
  }
  std::string reply_body(RawConnection& conn) {
    auto reply = conn.read_reply();
    if (!reply) return "(no reply)";
    return std::to_string(reply->status) + " " + reply->body;
  }
};

// Requests held in their routes keep their threads; every other request gets a thread of its
// own at once, whether an idle one is there or not.
TEST_F(RequestThreadsTest, LongRunningRequestsDoNotDelayOthers) {
  start(scripted_settings(2, 16));
  auto warm = send("/fast");  // leaves one idle thread behind
  EXPECT_EQ(reply_body(*warm), "200 fast");

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(send("/slow"));
  ASSERT_TRUE(route_gate().wait_waiting(3));
  for (int i = 0; i < 5; ++i) {
    auto fast = send("/fast");
    EXPECT_EQ(reply_body(*fast), "200 fast") << i;
  }
  // Several fast requests on one connection, while the slow ones still wait.
  auto pipelined = std::make_unique<RawConnection>(server->local_address());
  ASSERT_TRUE(pipelined->send(build_request("GET", "/fast", {}) + build_request("GET", "/a", {}) +
                              build_request("GET", "/b", {})));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reply_body(*pipelined), "200 fast") << i;
  EXPECT_EQ(route_gate().running.load(), 3);
  EXPECT_GE(server->request_threads(), 4u);

  route_gate().open();
  for (auto& c : held) EXPECT_EQ(reply_body(*c), "200 slow");
}

// After a burst of held requests, pipelined ones and 503s, the threads end once idle and the
// process is back to the thread count it had before the burst.
TEST_F(RequestThreadsTest, IdleThreadsEndAndTheThreadCountReturnsToBase) {
  start(scripted_settings(2, 10));  // 8 non-session requests at once
  const std::size_t base = thread_names().size();

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 8; ++i) held.push_back(send("/slow"));
  ASSERT_TRUE(route_gate().wait_waiting(8));
  EXPECT_EQ(count_named("qv-req"), 8u);
  // Pipelined behind a running request: not read until that one is done, so no refusal and no
  // qv-reject thread waits for a turn.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(held[i]->send(build_request("GET", "/fast", {})));
  EXPECT_EQ(server->state()->reject_threads.load(), 0u);
  // Refused on a fresh connection: answered at once.
  for (int i = 0; i < 4; ++i) {
    auto refused = send("/fast");
    EXPECT_EQ(reply_body(*refused).substr(0, 3), "503");
  }

  route_gate().open();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(reply_body(*held[i]), "200 slow") << i;
    if (i < 3) {
      EXPECT_EQ(reply_body(*held[i]), "200 fast") << i;
    }
  }
  held.clear();
  EXPECT_TRUE(wait_until([&] { return server->request_threads() == 0; }))
      << server->request_threads();
  EXPECT_TRUE(wait_until([&] { return thread_names().size() <= base; }))
      << thread_names().size() << " threads, base " << base;
  EXPECT_EQ(count_named("qv-req") + count_named("qv-reject"), 0u);
  EXPECT_EQ(server->state()->inflight.load(), 0u);

  // A new request after that starts a thread again.
  auto again = send("/fast");
  EXPECT_EQ(reply_body(*again), "200 fast");
}

// A throwing route ends only its own request: logged once, its slots released, its connection
// shut down without a reply; the thread goes on serving.
TEST_F(RequestThreadsTest, FaultInsideARouteReleasesTheSlotsAndShutsTheConnection) {
  start(scripted_settings(2, 4));
  qv::log::start_capture();
  for (int i = 0; i < 6; ++i) {  // more than max_inflight: every slot came back
    auto faulty = send("/throw");
    EXPECT_FALSE(faulty->read_reply()) << i;
    EXPECT_TRUE(faulty->closed_by_peer());
  }
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  EXPECT_NE(log.find("request failed: injected route fault"), std::string::npos) << log;
  EXPECT_TRUE(wait_until([&] { return server->state()->inflight.load() == 0; }));
  EXPECT_EQ(server->state()->non_session.load(), 0u);
  auto after = send("/fast");
  EXPECT_EQ(reply_body(*after), "200 fast");
}

// A flood of refusals costs one warning a second, not one per refusal: the first refusal is
// reported at once, later lines say how many refusals they stand for.
TEST_F(RequestThreadsTest, RefusalWarningsAreThrottledInAFlood) {
  start(scripted_settings(2, 3));  // one non-session request at a time
  auto held = send("/slow");
  ASSERT_TRUE(route_gate().wait_waiting(1));
  qv::log::start_capture();
  for (int i = 0; i < 40; ++i) {
    auto refused = send("/fast");
    EXPECT_EQ(reply_body(*refused).substr(0, 3), "503") << i;
  }
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  std::size_t lines = 0;
  for (auto at = log.find("too many requests in flight (3), answering 503");
       at != std::string::npos; at = log.find("too many requests in flight", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 5u) << log;  // one a second, for a burst that takes well under that
  route_gate().open();
  EXPECT_EQ(reply_body(*held), "200 slow");
}

// Shutdown waits for routes still running and joins every request thread, idle or busy.
TEST_F(RequestThreadsTest, ShutdownJoinsEveryThreadIdleOrBusy) {
  start(scripted_settings(2, 8));
  auto idle = send("/fast");
  EXPECT_EQ(reply_body(*idle), "200 fast");
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) held.push_back(send("/slow"));
  ASSERT_TRUE(route_gate().wait_waiting(2));

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    server->shutdown();
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());  // the held routes are still running
  route_gate().open();
  stopper.join();
  EXPECT_EQ(route_gate().running.load(), 0);
  EXPECT_EQ(count_named("qv-req"), 0u);
  EXPECT_EQ(server->request_threads(), 0u);
}

}  // namespace
