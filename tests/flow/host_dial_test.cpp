// Dialling the upstream host: dial-map targets, the default port, refused and unresolvable
// targets, and the two handles on one socket.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "provider_core/relay/host_dial.hpp"
#include "support/loopback_listener.hpp"

namespace qv::core {
namespace {

using namespace std::chrono_literals;

using test::LoopbackListener;

// Checks which address dial_target picks and what dial_host returns for listeners on the loopback
// interface. A successful dial is examined from both ends, through socket options, bytes sent and
// the end of the stream. Failed dials are told apart by the error: message names the host that was
// asked for, and inner holds the address and the cause.
TEST(DialTarget, UsesTheDialAddressOrPort443) {
  EXPECT_EQ(dial_target("api.example", std::nullopt), "api.example:443");
  EXPECT_EQ(dial_target("api.example", std::string("127.0.0.1:9")), "127.0.0.1:9");
}

TEST(DialHost, ConnectsThroughTheDialAddressWithTwoHandles) {
  LoopbackListener upstream;
  auto conn = dial_host("api.example", upstream.address(), 1000ms);
  ASSERT_TRUE(conn) << conn.error().message;
  // dial_host has already returned by now, because the kernel completes the handshake for a
  // listening socket before anyone calls accept.
  int accepted = ::accept(upstream.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ::getsockopt(conn->writer.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_NE(nodelay, 0);
  timeval sndtimeo{};
  // getsockopt overwrites len with the size it returned, so it must be set again for the larger
  // timeval.
  len = sizeof sndtimeo;
  ::getsockopt(conn->writer.get(), SOL_SOCKET, SO_SNDTIMEO, &sndtimeo, &len);
  EXPECT_EQ(sndtimeo.tv_sec, 10);

  // Bytes written on the writer arrive; shutting the writer down ends a read on the reader.
  ASSERT_EQ(::send(conn->writer.get(), "hi", 2, 0), 2);
  char buf[4];
  ASSERT_EQ(::recv(accepted, buf, sizeof buf, 0), 2);
  ::shutdown(conn->writer.get(), SHUT_RDWR);
  // shutdown acts on the socket and not on one descriptor, so the reader handle sees the end of
  // the stream and recv returns 0.
  EXPECT_EQ(::recv(conn->reader.get(), buf, sizeof buf, 0), 0);
  ::close(accepted);
}

TEST(DialHost, RefusedConnectionNamesTheHostAndTheAddress) {
  std::string target;
  {
    // The listener lives just for this block, which leaves an address where nobody listens any
    // more.
    LoopbackListener gone;
    target = gone.address();
  }
  auto conn = dial_host("api.example", target, 1000ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "could not connect to api.example: " + conn.error().inner);
  // rfind with position 0 can match at the start alone, so this is a prefix test that leaves the
  // system's wording open.
  EXPECT_EQ(conn.error().inner.rfind(target + ": ", 0), 0u) << conn.error().inner;
}

TEST(DialHost, AHostThatNeverAnswersTimesOutPerAddress) {
  // A listener whose accept queue is full drops further connection attempts unanswered.
  std::optional<LoopbackListener> full(std::in_place, 0);
  const std::string target = full->address();
  std::vector<HostConnection> fillers;
  for (int i = 0; i < 4; ++i) {
    auto c = dial_host("filler", target, 200ms);
    // The first dial that fails shows that the queue is full. How many fit before that is up to
    // the kernel, hence a loop and not a fixed count.
    if (!c) break;
    fillers.push_back(std::move(*c));
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = dial_host("slow.example", target, 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  full.reset();
  ASSERT_FALSE(conn);
  // The lower bound sits a little under the 300 ms limit to allow for timer slack. The upper one
  // rules out waiting for the kernel's own, much longer connect timeout.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(conn.error().message,
            "could not connect to slow.example: " + target + ": " + net::errno_text(ETIMEDOUT));
}

TEST(DialHost, UnresolvableTargetGivesTheResolverText) {
  // The .invalid domain is reserved and never resolves, and without a dial address the default
  // port 443 shows up in the error.
  auto conn = dial_host("no-such-host.invalid", std::nullopt, 1000ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().inner.rfind("resolve no-such-host.invalid:443: ", 0), 0u)
      << conn.error().inner;
}

}  // namespace
}  // namespace qv::core
