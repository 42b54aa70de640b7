// Reading and parsing a request head: the request line and header lines, within the line,
// count and size limits and the head deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "http_server/conn_stream.hpp"
#include "http_server/http_server.hpp"

namespace qv::http {

inline constexpr std::size_t kMaxHeadLine = 8192;      // bytes of one line, without CR LF
inline constexpr std::size_t kMaxHeaderLines = 100;    // header lines of one head
inline constexpr std::size_t kMaxHeaderBytes = 65536;  // all header lines together

struct RequestHead {
  std::string method;
  std::string target;
  int major = 1;
  int minor = 1;
  std::vector<Header> headers;
};

enum class HeadFailure {
  kMalformed,  // 400
  kTooLarge,   // 431
  kTimeout,    // 408
  kClosed,     // end of stream or socket error: no reply
};

struct HeadError {
  HeadFailure kind;
  std::string message;
};

// Reads one head from `stream` (the first byte may already be buffered). The deadline is checked
// whenever bytes arrive, and the socket's receive timeout is kept at the time left.
std::expected<RequestHead, HeadError> read_head(ConnStream& stream,
                                                std::chrono::steady_clock::time_point deadline);

// Parses "METHOD SP target SP HTTP/x.y". Exposed for tests.
std::expected<RequestHead, HeadError> parse_request_line(std::string_view line);
// Parses "name: value" (value trimmed). Exposed for tests.
std::expected<Header, HeadError> parse_header_line(std::string_view line);

// Token list search, ignoring ASCII case ("a, B ,c" contains "b").
bool token_list_contains(std::string_view list, std::string_view token);

}  // namespace qv::http
