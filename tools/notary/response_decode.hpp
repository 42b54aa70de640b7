// Reading a delivered response the way the provider will: HTTP/1.x heads, chunked framing,
// gzip/Brotli content coding, and the HTTP/2 text form. The notary uses it for the proof's
// status and body digest, so both sides agree on what the body is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/fetch_record.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

using proto::HeaderList;

struct H1Head {
  std::uint16_t status = 0;
  HeaderList headers;
};
// A head without its terminating blank line: status line and header lines.
Result<H1Head> parse_h1_head(std::string_view head);

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);
bool is_chunked(const HeaderList& headers);
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// End offset of a chunked body starting at `start` (after the trailer's blank line); nothing
// when more bytes are needed.
Result<std::optional<std::size_t>> chunked_end(std::string_view all, std::size_t start);
// The data of a complete chunked body.
Result<Bytes> dechunk(std::string_view all, std::size_t start);

// Applies Content-Encoding (identity, gzip, x-gzip, br) with a 4 MiB output limit.
Result<Bytes> decode_content(const HeaderList& headers, Bytes body);

struct ParsedDelivery {
  std::uint16_t status = 0;
  HeaderList headers;
  Bytes body;  // after framing and content decoding
  bool is_http2 = false;
};
// The delivered response (HTTP/1.x as received, or the "HTTP/2 " text form).
Result<ParsedDelivery> parse_delivered(std::span<const std::uint8_t> delivered);

}  // namespace qv::notary
