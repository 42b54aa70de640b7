// Test helpers for the HTTP server layer: a server whose consumer thread hands every request to
// a handler, raw clients connected to it, small request and reply builders and handlers, and a
// descriptor limit that leaves the server's accept with no descriptor.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http_server/http_server.hpp"
#include "support/raw_connection.hpp"
#include "util/net.hpp"

namespace qv::test {

using namespace std::chrono_literals;

using Handler = std::function<void(http::Request)>;

// Runs an HttpServer and a consumer thread that gives each request to the handler (the default
// answers 200 "ok").
class TestServer {
 public:
  explicit TestServer(http::HttpServerConfig config, Handler handler = {});
  ~TestServer();
  http::HttpServer& server() { return *server_; }
  net::SocketAddress address() const { return server_->local_address(); }
  RawConnection client() const { return RawConnection(address(), kClientWait); }
  RawConnection client_from(std::string_view source_ip) const {
    return RawConnection(address(), source_ip, kClientWait);
  }
  // Waits until the server counts `n` open connections.
  bool wait_open(std::uint64_t n, std::chrono::milliseconds wait = 2s);
  int accept_errors() const { return accept_errors_.load(); }

 private:
  static constexpr std::chrono::milliseconds kClientWait = 2s;
  std::unique_ptr<http::HttpServer> server_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accept_errors_{0};
  std::thread consumer_;
};

// Lowers the soft descriptor limit so that the next descriptor opened is the last one the
// process may have: a server's accept then finds none left. The saved limit comes back on
// restore() or when this goes out of scope (a failed assertion included).
class LastDescriptorLimit {
 public:
  LastDescriptorLimit();
  ~LastDescriptorLimit() { (void)restore(); }
  LastDescriptorLimit(const LastDescriptorLimit&) = delete;
  LastDescriptorLimit& operator=(const LastDescriptorLimit&) = delete;

  // True while the limit is lowered.
  bool active() const { return active_; }
  // Puts the saved limit back; false when that fails.
  bool restore();

 private:
  rlimit saved_{};
  bool active_ = false;
};

http::HttpServerConfig test_config();
http::Response text_reply(std::uint16_t status, std::string body);
// "GET {target} HTTP/1.1" with a Host header and the extra header lines given.
std::string get_request(std::string_view target, std::string_view extra = {});
// Answers 200; a request to "/auth" marks its connection authenticated first.
void auth_handler(http::Request request);
// Sends a GET for `target` on the connection; true when it is answered 200.
bool get_ok(RawConnection& connection, std::string_view target = "/");
// Reads the whole body of a request.
std::expected<std::string, http::IoError> read_all(http::Request& request);

}  // namespace qv::test
