// Test support for the raw-socket stand-in servers: where the first whole HTTP/1.1 request in a
// buffer ends (its head, then a Content-Length body; no chunked bodies).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::test {

// The length of the first whole request at the start of `in`, or nullopt while it is not all
// there yet.
inline std::optional<std::size_t> whole_request_length(std::string_view in) {
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::size_t body = 0;
  if (auto at = in.find("Content-Length: "); at != std::string_view::npos && at < head_end)
    body = std::stoul(std::string(in.substr(at + 16, 20)));
  const std::size_t whole = head_end + 4 + body;
  if (in.size() < whole) return std::nullopt;
  return whole;
}

}  // namespace qv::test
