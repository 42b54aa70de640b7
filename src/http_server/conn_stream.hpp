// The buffered reading side of a connection. The head is examined byte by byte, but bytes come
// from the socket in blocks; body readers take what is left in the buffer first. Only one thread
// reads at a time: the worker for heads, or the body reader of the one outstanding request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "http_server/socket.hpp"

namespace qv::http {

enum class ReadFailure { kEof, kTimeout, kError };

struct ReadError {
  ReadFailure kind;
  int err = 0;  // errno for kError
};

class ConnStream {
 public:
  explicit ConnStream(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  // The buffer may hold request bytes that are secret (the control API's fetch bodies); it is
  // wiped before its memory is given back (8 KiB once per connection).
  ~ConnStream();
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  Socket& socket() { return *socket_; }
  bool has_buffered() const { return pos_ < end_; }
  std::span<const std::uint8_t> buffered() const { return {buf_.data() + pos_, end_ - pos_}; }
  void consume(std::size_t n) { pos_ += n; }
  // One receive into the (empty) buffer; EINTR is retried.
  std::expected<void, ReadError> fill();
  // Next byte, refilling when the buffer is empty.
  std::expected<std::uint8_t, ReadError> next_byte();
  // Buffered bytes first; otherwise one receive (straight into `out` when it is large).
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> out);
  // Sets the socket's receive timeout unless it already has this value.
  void set_receive_timeout(std::chrono::milliseconds timeout);

 private:
  std::expected<std::size_t, ReadError> receive(std::uint8_t* dst, std::size_t len);

  std::shared_ptr<Socket> socket_;
  std::array<std::uint8_t, 8192> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::chrono::milliseconds receive_timeout_{-1};
};

// The text of a read failure as a body read error.
IoError body_read_error(const ReadError& e);

}  // namespace qv::http
