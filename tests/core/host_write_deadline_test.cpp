// A write to the host has one deadline for the whole write: a host that keeps reading, but too
// slowly, cannot hold the writer (and the tls call) past it. The connection is then shut down.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "provider_core/relay/host_relay.hpp"

namespace {

using namespace std::chrono_literals;

TEST(HostWriteDeadline, ASlowReaderCannotHoldAWritePastItsDeadline) {
  qv::core::SessionInit init;
  init.id = qv::core::new_session_id();
  init.host = "example.test";
  init.dialer.write_limit = 300ms;
  auto session = std::make_shared<qv::core::Session>(std::move(init));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  qv::net::Fd peer(fds[1]);
  session->host_writer.socket = qv::net::Fd(fds[0]);

  // The host reads 256 bytes every 5 ms: always some progress, never enough for 8 MiB.
  std::atomic<bool> stop{false};
  std::atomic<bool> peer_saw_end{false};
  std::jthread host([&] {
    char buf[256];
    for (int i = 0; i < 6000 && !stop; ++i) {  // 30 s at most
      const ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) {
        peer_saw_end = true;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  std::atomic<bool> returned{false};
  qv::core::RouteFailure failure;
  std::jthread writer([&] {
    const std::vector<std::uint8_t> bytes(8 << 20, 'w');
    auto r = qv::core::write_to_host(*session, bytes);
    if (!r) failure = r.error();
    returned = true;
  });
  for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(5ms);  // 10 s at most
  EXPECT_TRUE(returned) << "the write went on past its deadline";
  if (!returned) ::shutdown(peer.get(), SHUT_RDWR);  // lets a writer without a deadline go
  writer.join();
  EXPECT_EQ(failure, (qv::core::RouteFailure{502, "write to host timed out"}));
  // The stream is broken part-way: the connection is shut down.
  for (int i = 0; i < 2000 && !peer_saw_end; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(peer_saw_end);
  stop = true;
}

}  // namespace
