// When the notary opens its second connection: only once the open has been answered, so that a
// server at its connection cap never sees two unproven connections of one notary (it would
// count them against the notary's address and close one to make room for a newcomer). A stand-in
// provider answers the description and the open (slowly) and counts the connections open while
// the open waits; the exchange that follows is refused, which ends the session.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <thread>

#include "notary/notary_identity.hpp"
#include "notary/session.hpp"
#include "support/loopback_listener.hpp"
#include "support/request_framing.hpp"

namespace {

using namespace std::chrono_literals;

// Serves each connection on a thread of its own; requests are answered in order on their
// connection. The open is answered after `open_delay`, with the most connections seen open
// while it waited recorded first.
class CountingProvider {
 public:
  explicit CountingProvider(std::chrono::milliseconds open_delay) : open_delay_(open_delay) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~CountingProvider() {
    stop_ = true;
    accept_thread_.join();
    for (auto& t : connection_threads_) t.join();
  }
  CountingProvider(const CountingProvider&) = delete;
  CountingProvider& operator=(const CountingProvider&) = delete;

  std::string url() const { return "http://" + listener_.address(); }
  int most_open_during_open() const { return most_during_open_; }
  int opens() const { return opens_; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = listener_.accept_within(20ms);
      if (c < 0) continue;
      ++open_;
      connection_threads_.emplace_back([this, c] {
        serve(c);
        --open_;
        ::close(c);
      });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (const auto whole = qv::test::whole_request_length(in)) {
        const std::string line = in.substr(0, in.find("\r\n"));
        in.erase(0, *whole);
        if (!answer(c, line)) return;
        continue;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) < 0) return;
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  // False when the connection is to end.
  bool answer(int c, const std::string& request_line) {
    std::string status = "200 OK", body;
    bool keep = true;
    if (request_line.starts_with("GET /.well-known/qv-provider.json ")) {
      body = R"({"api":"qv-relay/2","account_id":"stand-in.near","ops":["x.post.api.v1"]})";
    } else if (request_line.starts_with("POST /v2/sessions ")) {
      ++opens_;
      int most = 0;
      for (const auto until = std::chrono::steady_clock::now() + open_delay_;
           std::chrono::steady_clock::now() < until;) {
        most = std::max(most, open_.load());
        std::this_thread::sleep_for(2ms);
      }
      most_during_open_ = std::max(most_during_open_.load(), most);
      body = R"({"session_id":")" + std::string(32, 'a') +
             R"(","host":"api.x.com","headers_before":[],"secret_len":10,"secret_len_h2":9,)"
             R"("headers_after":[],"delivery_pubkey":")" +
             std::string(64, '0') + R"("})";
    } else {
      status = "404 Not Found";
      body = R"({"error":"not found"})";
      keep = false;
    }
    const std::string reply =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        (keep ? "" : "\r\nConnection: close") + "\r\n\r\n" + body;
    return ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(reply.size()) &&
           keep;
  }

  qv::test::LoopbackListener listener_;
  std::chrono::milliseconds open_delay_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<int> most_during_open_{0};
  std::atomic<int> opens_{0};
  std::list<std::thread> connection_threads_;  // the accept thread's alone until it is joined
  std::thread accept_thread_;
};

TEST(NotarySecondConnection, IsOpenedOnlyOnceTheOpenIsAnswered) {
  auto id = qv::notary::NotaryIdentity::from_seed_text(std::string(64, '7'));
  ASSERT_TRUE(id);
  CountingProvider provider(300ms);
  qv::notary::SessionOptions o;
  o.sidecar_url = provider.url();
  o.identity = &*id;
  o.op = "x.post.api.v1";
  o.params_json = R"({"post_id":"20"})";
  o.concurrent_calls = true;
  o.exchange_timeout = 5s;
  auto report = qv::notary::run_session(o);
  ASSERT_FALSE(report) << "the stand-in serves no exchange";
  EXPECT_TRUE(report.error().starts_with("exchange")) << report.error();
  EXPECT_EQ(provider.opens(), 1);
  EXPECT_EQ(provider.most_open_during_open(), 1)
      << "the second connection was open while the open waited";
}

}  // namespace
