// Turning a delivered response (an HTTP/1.x response as received, or the HTTP/2 text form)
// into status, headers and decoded body, under fixed size limits. Every failure is one text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/fetch_record.hpp"
#include "util/bytes.hpp"

namespace qv::core {

inline constexpr std::size_t kMaxResponseHead = 65'536;
inline constexpr int kMaxInterimResponses = 8;
inline constexpr std::size_t kMaxChunkedBody = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxDecodedBody = 4 * 1024 * 1024;

struct ParsedResponse {
  std::uint16_t status = 0;   // 200..599 for HTTP/2, 100..599 but never 1xx for HTTP/1
  proto::HeaderList headers;  // the final response's, in order
  Bytes body;                 // after framing and content decoding
  bool is_http2 = false;
};

// Reads the plaintext as the HTTP/2 text form when it begins with "HTTP/2 ", else as HTTP/1.
std::expected<ParsedResponse, std::string> parse_delivered_response(std::string_view plaintext);

// The HTTP/1 form alone (interim responses, chunked or length framing, then decode_body).
// The status line and header names must be UTF-8; bytes of a header value that are not become
// U+FFFD, as in the HTTP/2 form. In both forms a 204 or 304 has an empty body and is not
// decoded, whatever Content-Encoding it names.
std::expected<ParsedResponse, std::string> parse_http1_response(std::string_view plaintext);

// Applies Content-Encoding (none/identity, gzip/x-gzip, br) with the 4 MiB output limit.
std::expected<Bytes, std::string> decode_body(const proto::HeaderList& headers,
                                              std::span<const std::uint8_t> body);

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> find_header(const proto::HeaderList& headers,
                                            std::string_view name);

}  // namespace qv::core
