// The validated configuration of qv-sidecar and its construction from the parsed options.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "provider_core/server/relay_server_config.hpp"
#include "provider_core/types/config_types.hpp"
#include "sidecar/args.hpp"
#include "util/cidr.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/net.hpp"

namespace qv::sidecar {

// The longest /handle call --handler-timeout-secs may ask for (one day); larger values are
// capped with a warning.
inline constexpr std::uint64_t kMaxHandlerTimeoutSecs = 86400;
// The longest drain --drain-timeout-secs may ask for (one day); larger values are capped.
inline constexpr std::uint64_t kMaxDrainTimeoutSecs = 86400;

// The sidecar's own settings around what the Relay API server reads (`relay`: the key source,
// and in `relay.server` the account, waits, limits, PROXY protocol and dial map, handed to the
// server as they are).
struct SidecarConfig {
  core::RelayServerConfig relay;
  std::vector<core::OpSpec> ops;
  std::string handler_url;
  std::optional<std::string> control_token;
  std::chrono::seconds handler_timeout{60};
  std::chrono::seconds drain_timeout{0};  // 0: no drain, the shutdown runs at once
  net::SocketAddress listen;
  net::SocketAddress control_listen;
  std::optional<net::SocketAddress> metrics_listen;  // the operator listener; off when absent
  log::Format log_format = log::Format::Text;
};

// Checks the options in a fixed order and builds the configuration; the first failing step's
// error is returned (key source, ops, listen, control listen, PROXY protocol, session id prefix,
// per-IP limits, dial map).
Result<SidecarConfig> build_config(const Args& args);

// The log line format named by --log-format ("text" or "json").
Result<log::Format> log_format_from(const Args& args);

}  // namespace qv::sidecar
