// An upstream host that accepts and then never reads, or reads 256 bytes at a time, while the
// notary uploads through the tls route: closing the session answers at once (the blocked send
// is ended first), the reaper still expires and removes another session on time, and SIGTERM
// ends the qv-sidecar process promptly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "handler_process.hpp"
#include "support/process.hpp"
#include "support/sidecar_harness.hpp"

namespace qv::test {
namespace {

enum class Reading { Never, Slowly };

// A host on 127.0.0.1 with a small receive buffer that accepts every connection and then reads
// nothing, or 256 bytes every 20 ms.
class StallingHost {
 public:
  explicit StallingHost(Reading reading) : reading_(reading) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listen_fd_, 16) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StallingHost() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void run() {
    char sink[256];
    for (int round = 0; round < 100'000 && !stop_; ++round) {  // about 2000 s at most
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mu_);
          conns_.push_back(fd);
        }
      }
      if (reading_ == Reading::Slowly) {
        std::lock_guard lock(mu_);
        for (int fd : conns_) (void)::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      }
    }
  }

  Reading reading_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

// Uploads 1 MiB tls bodies one after another until one fails or fails to return; says when a
// call has been waiting for a while (the upload is then blocked on the host).
class Uploader {
 public:
  using Call = std::function<HttpReply(const std::string& body)>;
  explicit Uploader(Call call) : call_(std::move(call)) {
    thread_ = std::jthread([this] {
      const std::string body(1 << 20, 'u');
      for (int i = 0; i < 32; ++i) {
        started_ns_ = now_ns();
        in_call_ = true;
        HttpReply r = call_(body);
        in_call_ = false;
        last_status_ = r.status;
        if (r.status != 200) break;
      }
      done_ = true;
    });
  }
  // True once one call has been in progress for `stuck_for`.
  bool wait_stuck(std::chrono::milliseconds stuck_for = 300ms) {
    return wait_until(
        [&] {
          return in_call_ &&
                 now_ns() - started_ns_.load() >= std::chrono::nanoseconds(stuck_for).count();
        },
        60s);
  }
  bool wait_done(std::chrono::milliseconds timeout) {
    return wait_until([&] { return done_.load(); }, timeout);
  }
  long last_status() const { return last_status_; }

 private:
  static std::int64_t now_ns() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }
  Call call_;
  std::atomic<bool> in_call_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> started_ns_{0};
  std::atomic<long> last_status_{0};
  std::jthread thread_;
};

// What a test may wait for where the code under test should not wait at all: well below the
// 10 s a single blocked send could take.
constexpr auto kPrompt = 4s * kTimingScale;

class HostWriteStall : public ::testing::TestWithParam<Reading> {
 protected:
  // Opens a session whose fetch has connected to the host.
  std::optional<Opened> open_connected(SidecarHarness<HostStub>& s, const std::string& task,
                                       std::size_t connections) {
    HttpReply opened = s.open(task);
    if (opened.status != 200) return std::nullopt;
    auto o = read_open_reply(opened.body);
    if (!o) return std::nullopt;
    if (!wait_until([&] { return host_.connections() >= connections; })) return std::nullopt;
    auto session = s.session(o->id);
    if (!session || !wait_until([&] { return view(*session).host_socket; })) return std::nullopt;
    return o;
  }

  StallingHost host_{GetParam()};
};

TEST_P(HostWriteStall, CloseAnswersWhileAnUploadIsBlocked) {
  auto fetch_reply = std::make_shared<Shared<HttpReply>>();
  SidecarOptions options = fault_defaults();
  options.dial_address = host_.address();
  SidecarHarness<HostStub> s(fetch_then_answer(fetch_reply), options);
  auto o = open_connected(s, "stall-close", 1);
  ASSERT_TRUE(o);
  Uploader upload(
      [&](const std::string& body) { return s.call(o->id, "tls", body, "wait_ms=0", 60s); });
  ASSERT_TRUE(upload.wait_stuck());

  HttpReply closed = s.call(o->id, "close", "", "", kPrompt);
  EXPECT_EQ(closed.status, 200) << closed.error;
  EXPECT_TRUE(upload.wait_done(kPrompt)) << "the blocked upload did not end with the close";
  EXPECT_NE(upload.last_status(), 200);
}

TEST_P(HostWriteStall, AnotherSessionIsReapedOnTimeWhileAnUploadIsBlocked) {
  auto fetch_reply = std::make_shared<Shared<HttpReply>>();
  SidecarOptions options = fault_defaults();
  options.dial_address = host_.address();
  options.idle_limit = 1s;
  SidecarHarness<HostStub> s(fetch_then_answer(fetch_reply), options);
  auto stuck = open_connected(s, "stall-stuck", 1);
  ASSERT_TRUE(stuck);
  Uploader upload(
      [&](const std::string& body) { return s.call(stuck->id, "tls", body, "wait_ms=0", 60s); });
  ASSERT_TRUE(upload.wait_stuck());
  // Opened well after the blocked call began: it expires one reaper tick or more after the
  // stuck session, which the reaper closes first.
  std::this_thread::sleep_for(600ms);
  auto idle = open_connected(s, "stall-idle", 2);
  ASSERT_TRUE(idle);
  core::SessionPtr idle_session = s.session(idle->id);
  ASSERT_TRUE(idle_session);

  EXPECT_TRUE(
      wait_until([&] { return view(*idle_session).close_reason == "expired"; }, 1s + kPrompt))
      << "the reaper is stuck behind the blocked upload";
  EXPECT_TRUE(wait_until([&] { return s.sessions().size() == 0; }, kPrompt));
  EXPECT_TRUE(upload.wait_done(kPrompt));
}

TEST_P(HostWriteStall, SigtermEndsTheProcessWhileAnUploadIsBlocked) {
  auto handler = HandlerProcess::start(HandlerProcess::Mode::Fetch);
  ASSERT_TRUE(handler);
  auto notary = notary::NotaryIdentity::from_seed_text(kNotarySeed);
  ASSERT_TRUE(notary);
  test::ChildProcess sidecar(
      {test::sidecar_exe(), "--listen", "127.0.0.1:0", "--account-id", kAccount, "--op",
       std::string(kOp) + "=" + kHost, "--trusted-key", notary->public_key_hex(), "--dial",
       std::string(kHost) + "=" + host_.address(), "--handler-url", handler->url(),
       "--control-listen", "127.0.0.1:0", "--control-token", kToken},
      {{"QV_LOG", "info"}, {"QV_LOG_STYLE", "never"}});
  ASSERT_TRUE(sidecar.wait_for_stderr(" (loopback only)", 15s)) << sidecar.stderr_text();
  const std::string log = sidecar.stderr_text();
  const std::string prefix = "sidecar for provider.near listening on ";
  const auto at = log.find(prefix);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string base_url =
      "http://" + log.substr(at + prefix.size(), log.find(", ops: ", at) - at - prefix.size());

  const std::string open_body = R"({"task":{"task_id":"stall-exe","op":")" + std::string(kOp) +
                                R"(","params":{},"provider":")" + kAccount + R"("}})";
  HttpReply opened = signed_post(*notary, base_url, "/v2/sessions", open_body);
  ASSERT_EQ(opened.status, 200) << opened.body << sidecar.stderr_text();
  auto o = read_open_reply(opened.body);
  ASSERT_TRUE(o);
  ASSERT_TRUE(wait_until([&] { return host_.connections() >= 1; }));
  // The fetch has its host socket once a tls call no longer answers 409 "session not open".
  const std::string tls = "/v2/sessions/" + o->id + "/tls?wait_ms=0";
  ASSERT_TRUE(wait_until([&] { return signed_post(*notary, base_url, tls, "").status == 200; }));
  Uploader upload(
      [&](const std::string& body) { return signed_post(*notary, base_url, tls, body, 60s); });
  ASSERT_TRUE(upload.wait_stuck());

  sidecar.signal(SIGTERM);
  EXPECT_EQ(sidecar.wait_exit(kPrompt + 2s), 0) << sidecar.stderr_text();
  EXPECT_TRUE(upload.wait_done(20s));
}

INSTANTIATE_TEST_SUITE_P(Upstream, HostWriteStall,
                         ::testing::Values(Reading::Never, Reading::Slowly), [](const auto& info) {
                           return info.param == Reading::Never ? std::string("NeverReads")
                                                               : std::string("ReadsSlowly");
                         });

}  // namespace
}  // namespace qv::test
