// Test helpers for the HTTP server layer: a raw loopback client that sends bytes and reads
// replies, and a server wrapper whose consumer thread hands every request to a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http_server/http_server.hpp"
#include "util/net.hpp"

namespace qv::http::test {

using namespace std::chrono_literals;

struct ParsedReply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(const net::SocketAddress& server);
  // Connects from the given local IP (port chosen by the system), e.g. 127.0.0.2 to play a
  // second client address on loopback.
  RawClient(const net::SocketAddress& server, std::string_view source_ip);
  // A client over an already connected socket (e.g. one end of a socket pair).
  static RawClient adopt(net::Fd fd);
  bool connected() const { return static_cast<bool>(fd_); }
  // Sends every byte (false when the peer is gone).
  bool send(std::string_view bytes);
  void shutdown_write();
  void close() { fd_.reset(); }
  // Whatever arrives within `wait` (empty when nothing does).
  std::string read_some(std::chrono::milliseconds wait);
  // True when the server closed the connection (end of stream or reset) within `wait`; bytes
  // read on the way are appended to `seen` when given.
  bool closed_within(std::chrono::milliseconds wait, std::string* seen = nullptr);
  // Reads one complete reply (framed by Content-Length, chunked coding, or end of stream).
  std::optional<ParsedReply> read_reply(std::chrono::milliseconds wait = 2s,
                                        bool head_request = false);
  // Reads exactly up to and including `needle`.
  std::optional<std::string> read_until(std::string_view needle,
                                        std::chrono::milliseconds wait = 2s);

 private:
  RawClient() = default;
  // Makes sure at least `n` bytes are buffered; false on close or timeout.
  bool need(std::size_t n, std::chrono::steady_clock::time_point until);
  net::Fd fd_;
  std::string buffered_;
  bool eof_ = false;
};

using Handler = std::function<void(Request)>;

// Runs an HttpServer and a consumer thread that gives each request to the handler (the default
// answers 200 "ok").
class TestServer {
 public:
  explicit TestServer(HttpServerConfig config, Handler handler = {});
  ~TestServer();
  HttpServer& server() { return *server_; }
  net::SocketAddress address() const { return server_->local_address(); }
  RawClient client() const { return RawClient(address()); }
  RawClient client_from(std::string_view source_ip) const {
    return RawClient(address(), source_ip);
  }
  // Waits until the server counts `n` open connections.
  bool wait_open(std::uint64_t n, std::chrono::milliseconds wait = 2s);
  int accept_errors() const { return accept_errors_.load(); }

 private:
  std::unique_ptr<HttpServer> server_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accept_errors_{0};
  std::thread consumer_;
};

HttpServerConfig test_config();
Response text_reply(std::uint16_t status, std::string body);
// "GET {target} HTTP/1.1" with a Host header and the extra header lines given.
std::string get_request(std::string_view target, std::string_view extra = {});
// Reads the whole body of a request.
std::expected<std::string, IoError> read_all(Request& request);

}  // namespace qv::http::test
