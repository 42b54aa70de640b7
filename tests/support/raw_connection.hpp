// Test support: a blocking HTTP/1.1 client on one loopback connection that writes raw request
// bytes and reads what comes back: whole replies (Content-Length, chunked or close-delimited),
// bytes up to a marker, or the peer's close. Every read has a deadline.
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
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  // `wait` is how long the reads without their own deadline wait.
  explicit RawConnection(const net::SocketAddress& server,
                         std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Connects from the given local IP (port chosen by the system), e.g. 127.0.0.2 to play a
  // second client address on loopback.
  RawConnection(const net::SocketAddress& server, std::string_view source_ip,
                std::chrono::milliseconds wait = std::chrono::seconds(10));
  // A client over an already connected socket (e.g. one end of a socket pair).
  static RawConnection adopt(net::Fd fd, std::chrono::milliseconds wait = std::chrono::seconds(10));

  bool connected() const { return static_cast<bool>(fd_); }
  // Sends every byte (false when the peer is gone or stops reading for 10 s).
  bool send(std::string_view bytes);
  // Ends the sending direction (the server sees end of stream); replies can still be read.
  void shutdown_write();
  void close() { fd_.reset(); }

  // Whatever arrives within `wait` (empty when nothing does).
  std::string read_some(std::chrono::milliseconds wait);
  // Reads exactly up to and including `needle`.
  std::optional<std::string> read_until(std::string_view needle, std::chrono::milliseconds wait);
  std::optional<std::string> read_until(std::string_view needle) {
    return read_until(needle, wait_);
  }
  // Reads one complete reply; none on a closed connection or timeout. `head_request` for
  // replies to HEAD, which carry no body.
  std::optional<RawReply> read_reply(std::chrono::milliseconds wait, bool head_request = false);
  std::optional<RawReply> read_reply(bool head_request = false) {
    return read_reply(wait_, head_request);
  }
  // True when the server closed the connection (end of stream or reset) within `wait`; bytes
  // read on the way are appended to `seen` when given.
  bool closed_within(std::chrono::milliseconds wait, std::string* seen = nullptr);
  // True when the peer closes (end of stream or reset) with no byte arriving first.
  bool closed_by_peer();

 private:
  RawConnection(net::Fd fd, std::chrono::milliseconds wait);
  // Makes sure at least `n` bytes are buffered; false on close or timeout.
  bool need(std::size_t n, std::chrono::steady_clock::time_point until);
  net::Fd fd_;
  std::chrono::milliseconds wait_;
  std::string buffered_;
  bool eof_ = false;
};

// Builds a request with the given headers; adds Content-Length for a non-empty body or when
// `content_length` is given.
std::string build_request(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body = {},
                          std::optional<std::uint64_t> content_length = std::nullopt);

// One request on a fresh connection.
std::optional<RawReply> round_trip(const net::SocketAddress& address, std::string_view request,
                                   bool head_request = false);

// One request on a fresh connection, then every byte that comes back until the server closes
// it; none when the connection cannot be made or is not closed within `wait`. The request is
// sent from the caller's memory: no copy of it is made.
std::optional<std::string> round_trip_to_close(
    const net::SocketAddress& address, std::string_view request,
    std::chrono::milliseconds wait = std::chrono::seconds(15));

}  // namespace qv::test
