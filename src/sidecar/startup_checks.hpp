// The checks start-up makes after the configuration is built: control address, handler URL,
// control token, served ops and connection limits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_core/types/config_types.hpp"
#include "sidecar/config.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace qv::sidecar {

// 1. The control API listens on a loopback address.
Status check_control_loopback(const net::SocketAddress& control_listen);

// 2. The handler URL parses, has a host, and the host is localhost, 127.0.0.0/8 or ::1. Every
// refusal has the top line "--handler-url".
Status check_handler_url(std::string_view handler_url);

// 3. The configured token (at least 16 bytes), or 32 random bytes as 64 lower-case hex digits
// when none (or an empty one) is configured.
Result<std::string> resolve_control_token(const std::optional<std::string>& configured);

// Checks 1 to 3 in order; the control token to use.
Result<std::string> run_control_checks(const SidecarConfig& config);

}  // namespace qv::sidecar
