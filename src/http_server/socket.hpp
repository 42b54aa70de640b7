// One accepted TCP socket, shared by the connection worker, the requests read from it and the
// per-address registry: whoever holds it may shut it down; the descriptor is closed when the last
// holder lets go, so a shutdown never hits a reused descriptor.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <expected>
#include <span>

#include "http_server/http_server.hpp"
#include "util/net.hpp"

namespace qv::http {

class Socket {
 public:
  explicit Socket(net::Fd fd) : fd_(std::move(fd)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_.get(); }
  // Both directions: blocked reads and writes on the socket return at once.
  void shutdown_both() noexcept;
  // Ends reading only: a blocked or later read sees the end of the stream; writing stays possible.
  void shutdown_read() noexcept;
  // Sends FIN after what was written; reading stays possible.
  void shutdown_write() noexcept;
  // Sets SO_RCVTIMEO (at least 1 ms: zero would mean "wait forever"). Failures are ignored.
  void set_receive_timeout(std::chrono::milliseconds timeout) noexcept;
  void set_send_timeout(std::chrono::milliseconds timeout) noexcept;
  // Writes every byte of the pieces, retrying on EINTR; a send timeout is a timeout error.
  // With a deadline the socket is written without blocking and waited on only until the
  // deadline, however many partial writes it takes; a deadline already past writes only what
  // the socket takes at once.
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();
  std::expected<void, IoError> send_all(std::span<const iovec> pieces,
                                        Deadline deadline = kNoDeadline);
  std::expected<void, IoError> send_all(std::string_view bytes, Deadline deadline = kNoDeadline);

 private:
  net::Fd fd_;
};

}  // namespace qv::http
