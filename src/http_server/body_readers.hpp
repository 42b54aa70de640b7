// Request body readers: an in-memory body, a Content-Length reader, the chunked decoder and the
// deadline wrapper. Readers that read from the socket hold the connection's reading side and
// hand it back to the worker when they are destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "http_server/connection.hpp"
#include "http_server/http_server.hpp"

namespace qv::http {

inline constexpr std::uint64_t kMaxBodyBytes = 33554432;  // 32 MiB
inline constexpr std::uint64_t kSmallBodyBytes = 1024;    // read together with the head

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills `buf` with body bytes; 0 at the end of the body.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) = 0;
  // True once the body was read to its end (the connection may carry another request).
  virtual bool complete() const = 0;
  // Receive timeout for the next socket reads (no effect on in-memory bodies).
  virtual void set_receive_timeout(std::chrono::milliseconds) {}
};

// A body already in memory (also the empty body).
std::unique_ptr<BodyReader> memory_body(std::string bytes);
// Exactly `length` bytes from the connection.
std::unique_ptr<BodyReader> length_body(std::shared_ptr<Connection> conn, std::uint64_t length);
// The chunked transfer coding (RFC 9112, 7.1), at most `max_bytes` of decoded data.
std::unique_ptr<BodyReader> chunked_body(std::shared_ptr<Connection> conn,
                                         std::uint64_t max_bytes = kMaxBodyBytes);
// Fails every read once `deadline` has passed; before each read sets the receive timeout to the
// time left, capped at `cap`.
std::unique_ptr<BodyReader> deadline_body(std::unique_ptr<BodyReader> inner,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds cap);

}  // namespace qv::http
