// The example handler executable: it sends the credential to its configured control URL only
// (a /handle call naming another one is refused and nothing is sent anywhere), it reports the
// port it bound, it ends connections that stall, and it serves a bounded number at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/process.hpp"
#include "support/process_resources.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCredential = "example-credential-never-leaves";
constexpr const char* kSessionId = "0123456789abcdef0123456789abcdef";

// A connected loopback socket whose receives give up after `timeout`.
int connect_to(std::uint16_t port, std::chrono::milliseconds timeout = 15s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the peer sent until it closed; nullopt when the receive timed out first.
std::optional<std::string> read_to_close(int fd) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 4096; ++i) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

class HandlerProcess {
 public:
  explicit HandlerProcess(qv::test::EnvChanges env) {
    env.try_emplace("QV_EXAMPLE_LISTEN", "127.0.0.1:0");
    env.try_emplace("QV_EXAMPLE_CREDENTIAL", kCredential);
    env.try_emplace("QV_EXAMPLE_CREDENTIAL_FILE", std::nullopt);
    process_ = std::make_unique<qv::test::ChildProcess>(
        std::vector<std::string>{std::string(QV_BINARY_DIR) + "/qv-example-handler"}, env);
    if (!process_->wait_for_stderr(", control API at ", 10s)) return;
    const std::string log = process_->stderr_text();
    const std::string prefix = "listening on 127.0.0.1:";
    const auto at = log.find(prefix);
    if (at == std::string::npos) return;
    port_ = static_cast<std::uint16_t>(std::stoul(log.substr(at + prefix.size())));
  }

  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->stderr_text(); }
  pid_t pid() const { return process_->pid(); }

  // One /handle call naming `control_url`; the whole reply text.
  std::optional<std::string> handle(const std::string& control_url) const {
    const std::string body = std::string(R"({"session_id":")") + kSessionId +
                             R"(","task":{"task_id":"t","op":"o","params":{},"provider":"p"}})";
    const std::string request =
        "POST /handle HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
        "X-QV-Control-URL: " +
        control_url + "\r\nX-QV-Control-Token: tok-0123456789abcdef\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connect_to(port_, 60s);
    if (fd < 0) return std::nullopt;
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto reply = read_to_close(fd);
    ::close(fd);
    return reply;
  }

 private:
  std::unique_ptr<qv::test::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

TEST(ExampleHandler, ReportsTheRealPortWhenAskedForPortZero) {
  HandlerProcess handler(qv::test::EnvChanges{{"QV_EXAMPLE_CONTROL_URL", "http://127.0.0.1:8788"}});
  ASSERT_NE(handler.port(), 0) << handler.log();
  EXPECT_NE(handler.log().find("listening on 127.0.0.1:" + std::to_string(handler.port()) +
                               ", control API at http://127.0.0.1:8788"),
            std::string::npos)
      << handler.log();
  int fd = connect_to(handler.port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(ExampleHandler, SendsTheCredentialToItsConfiguredControlUrlOnly) {
  qv::test::FakeHttpServer sidecar;   // the configured control API
  qv::test::FakeHttpServer intruder;  // a URL some other local process names
  ASSERT_TRUE(sidecar.ok() && intruder.ok());
  sidecar.set_default_reply({404, R"({"error":"no running handler","kind":"unknown_session"})"});
  intruder.set_default_reply({404, R"({"error":"x","kind":"y"})"});
  const std::string configured = "http://127.0.0.1:" + std::to_string(sidecar.port());
  HandlerProcess handler(qv::test::EnvChanges{{"QV_EXAMPLE_CONTROL_URL", configured}});
  ASSERT_NE(handler.port(), 0) << handler.log();

  // Another URL, even one differing only in the port or by a path, is refused before any fetch.
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(intruder.port());
  for (const std::string& named : {elsewhere, elsewhere + "/", configured + "/x",
                                   "http://localhost:" + std::to_string(sidecar.port())}) {
    auto reply = handler.handle(named);
    ASSERT_TRUE(reply) << named;
    EXPECT_EQ(reply->rfind("HTTP/1.1 403 ", 0), 0u) << named << ": " << *reply;
    EXPECT_NE(reply->find("X-QV-Control-URL is not this handler's control URL"), std::string::npos)
        << *reply;
    EXPECT_EQ(reply->find(kCredential), std::string::npos);
  }
  EXPECT_EQ(intruder.request_count(), 0u);
  EXPECT_EQ(sidecar.request_count(), 0u);

  // The configured URL (a trailing slash is the same URL) gets the fetch with the credential.
  for (const std::string& named : {configured, configured + "/"}) {
    auto reply = handler.handle(named);
    ASSERT_TRUE(reply) << named;
    EXPECT_EQ(reply->rfind("HTTP/1.1 200 ", 0), 0u) << *reply;
    EXPECT_NE(reply->find("fetch failed (unknown_session)"), std::string::npos) << *reply;
  }
  ASSERT_EQ(sidecar.request_count(), 2u);
  for (const auto& r : sidecar.requests()) {
    EXPECT_EQ(r.target, "/local/fetch");
    EXPECT_NE(r.body.find(kCredential), std::string::npos);
  }
  EXPECT_EQ(intruder.request_count(), 0u);
}

TEST(ExampleHandler, EndsConnectionsThatStall) {
  HandlerProcess handler(qv::test::EnvChanges{{"QV_EXAMPLE_IO_TIMEOUT_MS", "300"}});
  ASSERT_NE(handler.port(), 0) << handler.log();
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"silent", ""},
      {"half a head", "POST /handle HTTP/1.1\r\nHost: h\r\n"},
      {"half a body", "POST /handle HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"session"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(handler.port());
    ASSERT_GE(fd, 0) << c.name;
    if (!c.sent.empty()) (void)!::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(read_to_close(fd)) << c.name << ": the handler kept the connection open";
    ::close(fd);
  }
}

TEST(ExampleHandler, ServesABoundedNumberOfConnectionsAtOnce) {
  HandlerProcess handler(qv::test::EnvChanges{{"QV_EXAMPLE_MAX_CONNECTIONS", "3"}});
  ASSERT_NE(handler.port(), 0) << handler.log();
  const int base_threads = qv::test::count_threads(handler.pid());
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_to(handler.port(), 15s));
    ASSERT_GE(idle.back(), 0);
  }
  // Each further connection is closed at once, while the first three are still held.
  for (int i = 0; i < 3; ++i) {
    int extra = connect_to(handler.port(), 15s);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(read_to_close(extra)) << "connection " << i << " over the bound was served";
    ::close(extra);
  }
  // The baseline was taken before the handler's first thread (the sanitizer's own may follow).
  EXPECT_LE(qv::test::count_threads(handler.pid()), base_threads + 3 + qv::test::kSanitizerThreads);
  for (int fd : idle) ::close(fd);
}

}  // namespace
