// The example handler executable: it sends the credential to its configured control URLs only,
// and only for /handle calls carrying that sidecar's control token (any other call is refused
// and nothing is sent anywhere), it reports the port it bound, it ends connections that stall,
// it serves a bounded number at once, and a stop signal lets its open calls finish first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/process.hpp"
#include "support/process_resources.hpp"
#include "support/waiting.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCredential = "example-credential-never-leaves";
constexpr const char* kSessionId = "0123456789abcdef0123456789abcdef";
constexpr const char* kToken = "tok-0123456789abcdef";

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
    env.try_emplace("QV_EXAMPLE_CONTROL_TOKEN", kToken);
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
  void signal(int sig) { process_->signal(sig); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    return process_->wait_exit(limit);
  }

  // One /handle call naming `control_url` with `token`; the whole reply text.
  std::optional<std::string> handle(const std::string& control_url,
                                    const std::string& token = kToken) const {
    const std::string body = std::string(R"({"session_id":")") + kSessionId +
                             R"(","task":{"task_id":"t","op":"o","params":{},"provider":"p"}})";
    const std::string request =
        "POST /handle HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
        "X-QV-Control-URL: " +
        control_url + "\r\nX-QV-Control-Token: " + token +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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

// A process that binds a sidecar's control port while that sidecar restarts can name the
// configured URL; without the sidecar's control token it gets 403 and no fetch is made. With
// several sidecars, each URL takes its own token only.
TEST(ExampleHandler, SendsTheCredentialOnlyWithThatSidecarsControlToken) {
  qv::test::FakeHttpServer first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  for (auto* s : {&first, &second})
    s->set_default_reply({404, R"({"error":"no running handler","kind":"unknown_session"})"});
  const std::string url1 = "http://127.0.0.1:" + std::to_string(first.port());
  const std::string url2 = "http://127.0.0.1:" + std::to_string(second.port());
  const std::string token1 = "first-token-0123456789", token2 = "second-token-0123456789";
  HandlerProcess handler(qv::test::EnvChanges{{"QV_EXAMPLE_CONTROL_URL", url1 + ", " + url2},
                                              {"QV_EXAMPLE_CONTROL_TOKEN", token1 + "," + token2}});
  ASSERT_NE(handler.port(), 0) << handler.log();
  EXPECT_NE(handler.log().find("control API at " + url1 + ", " + url2), std::string::npos)
      << handler.log();

  const struct {
    std::string url, token;
  } refused[] = {
      {url1, "wrong-token-0123456789"}, {url1, token2}, {url2, token1}, {url1, token1 + "x"},
      {url1, token1.substr(1)},         {url1, ""}};
  for (const auto& c : refused) {
    auto reply = handler.handle(c.url, c.token);
    ASSERT_TRUE(reply) << c.url << " " << c.token;
    EXPECT_EQ(reply->rfind("HTTP/1.1 403 ", 0), 0u) << c.token << ": " << *reply;
    EXPECT_NE(reply->find("X-QV-Control-Token is not the control token of that sidecar"),
              std::string::npos)
        << *reply;
    EXPECT_EQ(reply->find(kCredential), std::string::npos);
  }
  EXPECT_EQ(first.request_count(), 0u);
  EXPECT_EQ(second.request_count(), 0u);

  // Each sidecar with its own token gets its fetch, carrying that token.
  for (const auto& [url, token, server] :
       {std::tuple{url1, token1, &first}, std::tuple{url2, token2, &second}}) {
    auto reply = handler.handle(url, token);
    ASSERT_TRUE(reply) << url;
    EXPECT_EQ(reply->rfind("HTTP/1.1 200 ", 0), 0u) << *reply;
    ASSERT_EQ(server->request_count(), 1u) << url;
    const auto fetch = server->requests().front();
    EXPECT_EQ(fetch.header("X-QV-Control-Token"), token);
    EXPECT_NE(fetch.body.find(kCredential), std::string::npos);
  }
}

// Without a control token, or with tokens that do not pair with the URLs, it does not start.
TEST(ExampleHandler, RefusesToStartWithoutFittingControlTokens) {
  const struct {
    const char* name;
    std::optional<std::string> urls, tokens;
    const char* complaint;
  } cases[] = {
      {"no token", std::nullopt, std::nullopt, "set QV_EXAMPLE_CONTROL_TOKEN"},
      {"empty token", std::nullopt, "", "set QV_EXAMPLE_CONTROL_TOKEN"},
      {"short token", std::nullopt, "short", "at least 16 characters"},
      {"two tokens, three URLs", "http://127.0.0.1:1,http://127.0.0.1:2,http://127.0.0.1:3",
       "token-one-0123456789,token-two-0123456789", "one per control URL"},
  };
  for (const auto& c : cases) {
    qv::test::EnvChanges env{{"QV_EXAMPLE_CONTROL_TOKEN", c.tokens},
                             {"QV_EXAMPLE_LISTEN", "127.0.0.1:0"},
                             {"QV_EXAMPLE_CREDENTIAL", kCredential},
                             {"QV_EXAMPLE_CREDENTIAL_FILE", std::nullopt}};
    if (c.urls) env.emplace("QV_EXAMPLE_CONTROL_URL", *c.urls);
    auto run =
        qv::test::run_process({std::string(QV_BINARY_DIR) + "/qv-example-handler"}, env, 10s);
    EXPECT_EQ(run.exit_code, 2) << c.name;
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << c.name << ": " << run.err;
  }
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

// As a container's PID 1 the handler gets no default action for SIGTERM: it must stop by itself.
// A stop signal closes the listener, lets the open /handle call (its fetch held 1.5 s by the
// control API) finish with its reply, and exits 0 once it has; an idle handler exits at once.
TEST(ExampleHandler, StopSignalFinishesOpenCallsThenExitsZero) {
  struct Case {
    int sig;
    const char* name;
    bool busy;
  } cases[] = {{SIGTERM, "SIGTERM", true}, {SIGINT, "SIGINT", true}, {SIGTERM, "SIGTERM", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.busy ? " with an open call" : " when idle"));
    qv::test::FakeHttpServer sidecar;
    ASSERT_TRUE(sidecar.ok());
    sidecar.set_default_reply({.status = 404,
                               .body = R"({"error":"no running handler","kind":"unknown_session"})",
                               .delay = 1500ms});
    const std::string control = "http://127.0.0.1:" + std::to_string(sidecar.port());
    HandlerProcess handler(qv::test::EnvChanges{{"QV_EXAMPLE_CONTROL_URL", control}});
    ASSERT_NE(handler.port(), 0) << handler.log();
    qv::test::Shared<std::optional<std::string>> reply;
    std::thread call;
    if (c.busy) {
      call = std::thread([&] { reply.set(handler.handle(control)); });
      ASSERT_TRUE(qv::test::wait_until([&] { return sidecar.request_count() == 1; }));
    }
    const auto signalled = std::chrono::steady_clock::now();
    handler.signal(c.sig);
    ASSERT_TRUE(qv::test::wait_until([&] {
      return handler.log().find(std::string(c.name) + " received") != std::string::npos;
    })) << handler.log();
    const int late = connect_to(handler.port());
    EXPECT_LT(late, 0) << "a connection was taken after the signal";
    if (late >= 0) ::close(late);
    if (c.busy) {
      auto answer = reply.wait(10s);
      call.join();
      ASSERT_TRUE(answer && *answer) << handler.log();
      EXPECT_EQ((*answer)->rfind("HTTP/1.1 200 ", 0), 0u) << **answer;
      EXPECT_NE((*answer)->find("no running handler"), std::string::npos) << **answer;
    }
    EXPECT_EQ(handler.wait_exit(5s), std::optional<int>(0)) << handler.log();
    if (!c.busy) {
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s * qv::test::kTimingScale);
    }
    EXPECT_NE(handler.log().find("qv-example-handler: stopped"), std::string::npos)
        << handler.log();
  }
}

// The wait for open calls is bounded: past QV_EXAMPLE_STOP_TIMEOUT_SECS the handler exits 1
// without the call's reply, and a second signal ends the wait at once.
TEST(ExampleHandler, StopWaitsForOpenCallsWithinABound) {
  struct Case {
    const char* name;
    bool second_signal;
  } cases[] = {{"time up", false}, {"second signal", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::FakeHttpServer sidecar;
    ASSERT_TRUE(sidecar.ok());
    sidecar.set_default_reply({.status = 404, .body = R"({"error":"x","kind":"y"})", .delay = 3s});
    const std::string control = "http://127.0.0.1:" + std::to_string(sidecar.port());
    HandlerProcess handler(
        qv::test::EnvChanges{{"QV_EXAMPLE_CONTROL_URL", control},
                             {"QV_EXAMPLE_STOP_TIMEOUT_SECS", c.second_signal ? "60" : "1"}});
    ASSERT_NE(handler.port(), 0) << handler.log();
    std::thread call([&] { (void)handler.handle(control); });
    ASSERT_TRUE(qv::test::wait_until([&] { return sidecar.request_count() == 1; }));
    const auto signalled = std::chrono::steady_clock::now();
    handler.signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(qv::test::wait_until(
          [&] { return handler.log().find("SIGTERM received") != std::string::npos; }));
      handler.signal(SIGINT);
    }
    EXPECT_EQ(handler.wait_exit(5s), std::optional<int>(1)) << handler.log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s * qv::test::kTimingScale);
    EXPECT_NE(handler.log().find("exiting with 1 connections still open"), std::string::npos)
        << handler.log();
    call.join();  // its connection was closed with the process
  }
}

}  // namespace
