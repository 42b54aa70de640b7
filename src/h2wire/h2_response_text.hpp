// The HTTP/2 text form of a delivered response: "HTTP/2 <status>" CRLF, "name: value" CRLF per
// header (HPACK-decoded bytes), an empty line, then the DATA bytes. Reading it strictly.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "proto/fetch_record.hpp"

namespace qv::h2wire {

inline constexpr std::string_view kH2StatusPrefix = "HTTP/2 ";

struct H2TextResponse {
  std::uint16_t status = 0;
  proto::HeaderList headers;  // bytes that are not UTF-8 become U+FFFD
  std::string_view body;      // every byte after the empty line (a view into the input)
};

// Errors of the form itself are "h2: bad canonical h2 response: {}" with one of
// "no HTTP/2 status line", "unterminated status line", "status is not three digits",
// "status out of range", "unterminated header block", "header line without a colon",
// "empty header name", "header line is not `name: value`". After that: "bad status code {}"
// for an interim status and "transfer-encoding in an HTTP/2 response".
std::expected<H2TextResponse, std::string> parse_h2_text_response(std::string_view plaintext);

}  // namespace qv::h2wire
