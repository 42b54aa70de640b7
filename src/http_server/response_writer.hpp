// Writing a reply: status line with the request's version, Date and Server headers, and the
// body framing chosen from the status, the request's version and TE header and the body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http_server/http_server.hpp"
#include "http_server/socket.hpp"

namespace qv::http {

inline constexpr std::string_view kServerToken = "qv-sidecar";
inline constexpr std::uint64_t kChunkedFrom = 32768;  // known bodies this large go out chunked

// What the writer needs to know about the request being answered.
struct ReplyContext {
  int major = 1;
  int minor = 1;
  bool head_method = false;
  std::optional<std::string> te;  // the request's TE header
  bool keep_alive = true;         // the request allows another one on the connection
};

enum class Framing { kNone, kContentLength, kChunked, kCloseDelimited };

// The framing the reply gets (exposed for tests).
Framing choose_framing(const ReplyContext& ctx, std::uint16_t status,
                       std::optional<std::uint64_t> body_length);

// Writes the reply, all of it before `deadline`. Gives whether the connection must end after it.
std::expected<bool, IoError> write_response(Socket& socket, const ReplyContext& ctx,
                                            Response& response,
                                            Socket::Deadline deadline = Socket::kNoDeadline);

std::string_view reason_phrase(std::uint16_t status);
// IMF-fixdate (RFC 9110, 5.6.7), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_seconds);

}  // namespace qv::http
