// provider_core/types (floor 0): the vocabulary every concern shares: route replies and failures
// (here), the configuration records (config_types.hpp) and the handler-run seam
// (handler_runner.hpp). Uses: nothing of provider_core. Used by: every other folder, sidecar.
//
// What a public route gives back: a Reply (status, content type, body bytes, end-of-stream flag)
// or a RouteFailure (status and message), which the request thread turns into a JSON error reply.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qv::core {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kBytesType = "application/octet-stream";

struct Reply {
  std::string body;  // raw bytes
  std::string content_type;
  std::uint16_t status = 200;
  bool eof = false;  // written as "X-QV-EOF: 1"
};

struct RouteFailure {
  std::uint16_t status = 500;
  std::string message;

  bool operator==(const RouteFailure&) const = default;
};

using RouteResult = std::expected<Reply, RouteFailure>;

inline std::unexpected<RouteFailure> route_failure(std::uint16_t status, std::string message) {
  return std::unexpected(RouteFailure{status, std::move(message)});
}

// {"error": message}, application/json, eof false.
Reply json_error(std::uint16_t status, std::string_view message);
inline Reply json_error(const RouteFailure& failure) {
  return json_error(failure.status, failure.message);
}

// 200 with a compact JSON document.
Reply json_reply(std::string json);
// 200 with raw bytes (tls and tag1 routes).
Reply bytes_reply(std::string bytes, bool eof = false);
// 200 {"ok":true}.
Reply ok_reply();

}  // namespace qv::core
