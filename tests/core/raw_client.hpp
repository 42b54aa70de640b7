// A minimal blocking HTTP/1.1 client for the public API tests: writes raw request bytes on a
// loopback connection and reads one reply (Content-Length, chunked or close-delimited).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/net.hpp"

namespace qv::test {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  explicit RawConnection(const net::SocketAddress& address,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connects from the given local IP (e.g. "127.0.0.2" to play another client address).
  RawConnection(const net::SocketAddress& address, std::string_view source_ip,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool connected() const { return static_cast<bool>(fd_); }
  bool send(std::string_view bytes);
  // Ends the sending direction (the server sees end of stream); replies can still be read.
  void shutdown_write();
  // Reads one reply; none on a closed connection or timeout. `head_only` for HEAD requests.
  std::optional<RawReply> read_reply(bool head_only = false);
  // True when the peer has closed (read gives end of stream or reset within the timeout).
  bool closed_by_peer();

 private:
  bool fill();
  net::Fd fd_;
  std::string buffer_;
};

// Builds a request with the given headers; adds Content-Length for a non-empty body or when
// `content_length` is given.
std::string build_request(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body = {},
                          std::optional<std::uint64_t> content_length = std::nullopt);

// One request on a fresh connection.
std::optional<RawReply> round_trip(const net::SocketAddress& address, std::string_view request,
                                   bool head_only = false);

}  // namespace qv::test
