// HTTP/1.x response framing for the notary's reader: heads, Content-Length and chunked framing.
// (The decoded body for the proof comes from the provider's own response parser, so that both
// sides agree on what the body is.)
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
}  // namespace qv::notary
