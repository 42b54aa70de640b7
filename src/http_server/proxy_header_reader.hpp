// Reading the PROXY protocol header at the start of a connection, under the head deadline.
// Only the header's own bytes are taken: whatever follows stays in the stream for the first
// request head.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "http_server/conn_stream.hpp"
#include "util/net.hpp"

namespace qv::http {

// The client address the header names, or nullopt when it names none (LOCAL, UNKNOWN). The
// error is the reason the connection is refused, for the debug log.
std::expected<std::optional<net::SocketAddress>, std::string> read_proxy_header(
    ConnStream& stream, std::chrono::steady_clock::time_point deadline);

}  // namespace qv::http
