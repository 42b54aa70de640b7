// A small HTTP/1.1 server on 127.0.0.1 for tests that stands in for the provider's local
// handler: each request is handed to a callback on its own thread, and the callback's reply
// (with optional delays and stalls) is written back, one request per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header with this name, ASCII case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds head_delay{0};  // wait before the head is written
  // When set: write the head and the first half of the body, then wait this long before the
  // rest (a body that stalls).
  std::optional<std::chrono::milliseconds> body_stall;
  bool drop = false;  // close the connection without any reply
};

class FakeHandler {
 public:
  using Callback = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeHandler(Callback callback);
  ~FakeHandler();  // stops accepting, shuts open connections down and joins every thread
  FakeHandler(const FakeHandler&) = delete;
  FakeHandler& operator=(const FakeHandler&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  int requests_seen() const { return seen_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Callback callback_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> seen_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace qv::test
