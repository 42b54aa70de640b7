// The notary client's rule for sending a call again: only a call that never reached a server
// (refused, not connected, the TLS handshake to the proxy cut off) is sent again within its
// deadline; a call whose request was written is never sent twice, neither by the client nor by
// libcurl's resend on a reused connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "notary/notary_identity.hpp"
#include "notary/sidecar_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/request_framing.hpp"
#include "support/waiting.hpp"

namespace {

using namespace std::chrono_literals;
using qv::notary::NotaryIdentity;
using qv::notary::SidecarClient;

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A TCP socket bound to a free port of 127.0.0.1, not listening yet; its port goes to `port`.
int bound_loopback_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback_address(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  return fd;
}

// What the stand-in server does with the n-th request it reads. CloseAndRefuse stops listening
// and then closes the connection, so that a resend finds the port refusing.
enum class Answer { Ok, Reset, Close, CloseAndRefuse };

// A TCP socket on 127.0.0.1 that refuses connections (bound, not listening) until `listen_now`,
// then answers the requests it reads, in order, as `answers` says (the last one repeats). It
// counts the connections it accepted and the requests it read.
class StandIn {
 public:
  explicit StandIn(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = bound_loopback_socket(port_);
  }
  ~StandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void listen_now() {
    ASSERT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_ && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve_connection(c);
    }
  }
  // Reads requests (head and Content-Length body) until the connection ends or is ended here.
  void serve_connection(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      if (const auto whole = qv::test::whole_request_length(in)) {
        in.erase(0, *whole);
        const int n = requests_++;
        const Answer answer = answers_[std::min<std::size_t>(n, answers_.size() - 1)];
        if (answer == Answer::Ok) {
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
          if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
        if (answer == Answer::CloseAndRefuse) {
          ::close(fd_);
          fd_ = -1;
        }
        if (answer == Answer::Reset) {
          const linger hard{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        break;
      }
      pollfd p{c, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 20) < 0) break;
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Answer> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A TLS proxy's front door on 127.0.0.1: it ends the first `cut` connections once their TLS
// handshake has begun (the ClientHello read), as a proxy that dies mid-handshake does, closing
// or resetting them; later connections are carried byte for byte to `backend_port`. One
// connection at a time.
class HandshakeCutter {
 public:
  HandshakeCutter(std::uint16_t backend_port, int cut, bool reset)
      : backend_port_(backend_port), cut_(cut), reset_(reset) {
    fd_ = bound_loopback_socket(port_);
    if (::listen(fd_, 16) != 0) port_ = 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~HandshakeCutter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  HandshakeCutter(const HandshakeCutter&) = delete;
  HandshakeCutter& operator=(const HandshakeCutter&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (connections_++ < cut_) {
        pollfd hello{c, POLLIN, 0};
        char buf[4096];
        if (::poll(&hello, 1, 2000) > 0) (void)::recv(c, buf, sizeof buf, 0);
        if (reset_) {
          const linger hard{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
      } else {
        carry(c);
      }
      ::close(c);
    }
  }
  // Copies bytes both ways between the client and the backend until either side ends.
  void carry(int c) {
    const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback_address(backend_port_);
    if (::connect(b, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      for (bool open = true; open && !stop_;) {
        pollfd p[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(p, 2, 20) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
          open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(b);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t backend_port_;
  int cut_;
  bool reset_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

NotaryIdentity identity() {
  return std::move(*NotaryIdentity::from_seed_text(std::string(64, '7')));
}

const std::string kBody = R"({"x":1})";

auto post(SidecarClient& client, std::chrono::milliseconds timeout) {
  return client.post_signed("/v2/sessions", qv::as_bytes(kBody), "application/json", timeout);
}

TEST(NotaryConnectRetry, RefusedCallIsSentAgainOnceTheServerListens) {
  StandIn server({Answer::Ok});
  const auto id = identity();
  SidecarClient client(server.url(), id);
  // Refused for the first 150 ms of the call: the server starts listening while the client
  // pauses between attempts.
  const auto start = std::chrono::steady_clock::now();
  std::thread late([&] {
    EXPECT_TRUE(qv::test::wait_until(
        [&] { return std::chrono::steady_clock::now() - start >= 150ms; }, 2000ms));
    server.listen_now();
  });
  const auto reply = post(client, 5000ms);
  late.join();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(server.requests(), 1);
}

TEST(NotaryConnectRetry, RefusedUntilTheDeadlineFailsNearTheDeadline) {
  StandIn server({Answer::Ok});  // never listens
  const auto id = identity();
  SidecarClient client(server.url(), id);
  const auto start = std::chrono::steady_clock::now();
  const auto reply = post(client, 800ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("attempts)"), std::string::npos)
      << reply.error().message();
  // 50 + 100 + 200 + 400 ms of pauses fit, with the attempts, in 800 ms at most.
  EXPECT_GE(took, 300ms);
  EXPECT_LE(took, 800ms * qv::test::kTimingScale + 200ms);
}

// A request that reached the server is never sent again: neither on a fresh connection nor on a
// reused one that the server ends after reading it (libcurl would resend that one by itself).
TEST(NotaryConnectRetry, RequestThatArrivedIsNeverSentAgain) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    int calls;  // the last call is the one that fails
  };
  const Case cases[] = {
      {"reset after the request", {Answer::Reset}, 1},
      {"closed after the request", {Answer::Close}, 1},
      {"reused connection reset after the request", {Answer::Ok, Answer::Reset}, 2},
      {"reused connection closed after the request", {Answer::Ok, Answer::Close}, 2},
      {"reused connection closed after the request, then refused",
       {Answer::Ok, Answer::CloseAndRefuse},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server(c.answers);
    server.listen_now();
    const auto id = identity();
    SidecarClient client(server.url(), id);
    for (int i = 1; i < c.calls; ++i) ASSERT_TRUE(post(client, 5000ms));
    const auto reply = post(client, 5000ms);
    ASSERT_FALSE(reply);
    // Every attempt happens within the call: after it, the count is final. (libcurl may open a
    // second connection for its resend, which is then ended before the request is written.)
    EXPECT_EQ(server.requests(), c.calls);
    // Nor is it reported as a connection refused: its request may have arrived.
    EXPECT_EQ(reply.error().message().find("Couldn't connect"), std::string::npos)
        << reply.error().message();
  }
}

}  // namespace

namespace {

// Through a TLS proxy: a handshake cut off before the request was written never reached a server
// and is sent again (the proxy dying while its address moves); a request that went through is
// not, even when its connection is then lost.
TEST(NotaryConnectRetry, TlsHandshakeCutOffIsSentAgainButNotARequestThatWentThrough) {
  struct Case {
    const char* name;
    int cut;            // handshakes cut off first
    bool reset;         // cut off with a reset (else closed)
    bool drop_request;  // the backend reads the request and closes without answering
    bool succeeds;
    int connections;  // at the proxy's front door
  };
  const Case cases[] = {
      {"handshake closed twice, then through", 2, false, false, true, 3},
      {"handshake reset twice, then through", 2, true, false, true, 3},
      {"request read, connection closed without a reply", 0, false, true, false, 1},
  };
  const auto cert = qv::test::make_self_signed_cert();
  ASSERT_TRUE(cert);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::FakeHttpServer backend(*cert);
    ASSERT_TRUE(backend.ok());
    qv::test::CannedReply dropped;
    dropped.drop_connection = true;
    if (c.drop_request) backend.set_default_reply(dropped);
    HandshakeCutter front(backend.port(), c.cut, c.reset);
    const auto id = identity();
    SidecarClient client(front.url(), id, {}, cert->cert_file);
    const auto reply = post(client, 5000ms);
    EXPECT_EQ(reply.has_value(), c.succeeds) << (reply ? "" : reply.error().message());
    if (reply) {
      EXPECT_EQ(reply->status, 200);
    }
    // The request arrived exactly once, and the call ended within its deadline.
    EXPECT_EQ(backend.request_count(), 1u);
    EXPECT_EQ(front.connections(), c.connections);
  }
}

}  // namespace
