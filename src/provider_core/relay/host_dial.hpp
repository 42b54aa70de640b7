// Dialling an upstream host: resolve the target (a dial-map address or host:443), connect to the
// resolved addresses in turn with a per-address time limit, and make the socket's two handles
// (one for writing, one for the reader thread).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/net.hpp"

namespace qv::core {

inline constexpr std::uint16_t kDefaultHostPort = 443;
inline constexpr std::chrono::seconds kHostSendTimeout{10};

struct HostConnection {
  net::Fd writer;
  net::Fd reader;  // a second handle on the same socket
};

// Why a dial failed: `inner` is the resolver, connect or set-up error text, `message` the full
// text used as the session's close reason.
struct DialError {
  std::string message;
  std::string inner;
};

// "{host}:443" unless a dial address is given, in which case that text as configured.
std::string dial_target(std::string_view host, const std::optional<std::string>& dial_address);

// Connects to the host (through the dial address when given). Turns on TCP_NODELAY and a 10 s
// send timeout (failures of either are ignored).
std::expected<HostConnection, DialError> dial_host(std::string_view host,
                                                   const std::optional<std::string>& dial_address,
                                                   std::chrono::milliseconds connect_timeout);

}  // namespace qv::core
