// The bounded body reader of the public routes: refuses by declared length before reading,
// gives the read a deadline of 5 s plus 1 s per MiB, and reads at most limit + 1 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http_server/http_server.hpp"
#include "provider_core/auth/body_waits.hpp"
#include "provider_core/types/reply.hpp"

namespace qv::core {

// Reads the whole body, at most `limit` bytes: 413 "body larger than {} bytes" (at once when
// Content-Length says so), 400 "cannot read body: {}" on a read error or passed deadline.
// The body deadline is now + 5 s + 1 s per MiB of the expected length.
std::expected<std::string, RouteFailure> read_body(http::Request& request, std::uint64_t limit);

inline constexpr std::string_view kBodyWaitDisplaced =
    "server busy: a newer request took this one's place";

// read_body for a request holding slots before it is verified: listed in `waits` under
// `address_key` (the client's per-address key), and `session` for a session route, while it
// reads, so that a newer request may take its place at a full quota or in-flight limit or at
// its session's bound. A request whose place was taken is answered 503 (kBodyWaitDisplaced)
// instead, whatever its read gave.
std::expected<std::string, RouteFailure> read_body_yielding(BodyWaits& waits,
                                                            std::string address_key,
                                                            http::Request& request,
                                                            std::uint64_t limit,
                                                            std::string session = {});

// The body deadline's allowance for n expected bytes: 5 s plus (n * 1000) / 2^20 ms.
std::chrono::milliseconds body_read_grace(std::uint64_t expected_bytes);

}  // namespace qv::core
