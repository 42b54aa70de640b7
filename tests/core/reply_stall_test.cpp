// Replies on connections whose client stalls: a client that pipelines behind a long request holds
// one slot and cannot take the 503 replies away from other clients, a shut-down connection ends
// at once, and a whole reply has a deadline after which the connection closes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/scripted_routes.hpp"
#include "support/raw_connection.hpp"
#include "support/waiting.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv::test;

// One non-session request runs at a time (max_sessions 1, max_inflight 2): every other
// request while it runs is refused.
qv::core::RelayServerSettings one_at_a_time(std::chrono::milliseconds socket_timeout = 30s) {
  auto s = scripted_settings(1, 2);
  s.http.socket_timeout = socket_timeout;
  return s;
}

std::string pipelined(const std::string& first, int gets) {
  std::string bytes = build_request("GET", first, {});
  for (int i = 0; i < gets; ++i) bytes += build_request("GET", "/fast", {});
  return bytes;
}

class ReplyStallTest : public ScriptedServerTest {
 protected:
  std::uint64_t rejecting() const { return server->state()->reject_threads.load(); }
};

// A client that pipelines behind a long request and never reads holds one slot: nothing behind
// the running request is read, so no refusal waits for a turn on its connection and no reject
// thread is taken; clients on fresh connections still get their 503 with Retry-After at once;
// once the long request is done, the pipeline is served in order, each request admitted anew.
TEST_F(ReplyStallTest, PipelinerHoldsOneSlotAndIsServedInOrderAfterwards) {
  start(one_at_a_time());
  RawConnection stalled(server->local_address());
  ASSERT_TRUE(stalled.send(pipelined("/slow", 40)));
  ASSERT_TRUE(route_gate().wait_waiting(1));

  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    RawConnection other(server->local_address());
    ASSERT_TRUE(other.send(build_request("GET", "/fast", {})));
    auto reply = other.read_reply();
    if (!reply) continue;
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->header("Retry-After"), "1");
    ++answered;
  }
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(server->state()->inflight.load(), 1u) << "the pipeline holds one slot";
  EXPECT_EQ(rejecting(), 0u) << "no refusal waits behind the running request";

  route_gate().open();
  for (int i = 0; i <= 40; ++i) {
    auto reply = stalled.read_reply();
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->status, 200) << "reply " << i;
    EXPECT_EQ(reply->body, i == 0 ? "slow" : "fast") << "reply " << i;
  }
}

// A request's route shuts its connection down while requests are pipelined behind it: the
// client sees the end at once, not when the route returns, and the pipelined requests were
// never read (no refusal, no reject thread).
TEST_F(ReplyStallTest, ShutDownConnectionEndsItWhilePipelinedRequestsStayUnread) {
  start(one_at_a_time());
  RawConnection conn(server->local_address());
  ASSERT_TRUE(conn.send(pipelined("/shut", 5)));
  ASSERT_TRUE(route_gate().wait_waiting(1));
  EXPECT_EQ(rejecting(), 0u);

  route_gate().open();  // the route shuts the connection down, then waits at the second gate
  ASSERT_TRUE(second_gate().wait_waiting(1));
  EXPECT_TRUE(conn.closed_by_peer());
  EXPECT_EQ(route_gate().running.load(), 1);  // the route itself still runs
  EXPECT_EQ(rejecting(), 0u);
}

// A client that reads a large reply slowly keeps the write going only until the reply's
// deadline, however much each single write makes progress; then the connection is closed
// (the client sees the end only after what the kernel already holds for it).
TEST_F(ReplyStallTest, SlowReaderGetsTheConnectionClosedAtTheReplyDeadline) {
  start(one_at_a_time(300ms));
  const auto address = server->local_address();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::connect(fd, address.raw(), address.raw_len()), 0);
  const std::string request = build_request("GET", "/big", {});
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::atomic<bool> stop{false};
  std::atomic<bool> peer_closed{false};
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    char buf[1024];
    // About 50 KB/s for at most 15 s: the 16 MiB reply could never be read in that time.
    for (int i = 0; i < 750 && !stop.load(); ++i) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        peer_closed = true;
        return;
      }
      if (n > 0) received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(wait_until([&] { return received.load() > 0; }));
  // The request thread gave up on the write and released its slots while the client still
  // reads.
  EXPECT_TRUE(wait_until([&] { return server->state()->inflight.load() == 0; }, 8s));
  EXPECT_LT(received.load(), kBigBodyBytes);
  stop = true;
  reader.join();
  ::close(fd);
}

}  // namespace
