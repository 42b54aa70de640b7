// The command line of qv-sidecar: the option set with environment fallbacks, and its parser.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qv::sidecar {

inline constexpr const char* kProgramName = "qv-sidecar";
inline constexpr const char* kProgramVersion = "0.1.0";
inline constexpr const char* kProgramDescription =
    "QV TLS relay provider sidecar (qv-relay/2) with a local handler protocol";

// The parsed options, in help-listing order. List options are already split at commas.
struct Args {
  std::string listen = "127.0.0.1:8787";
  std::string account_id;
  std::vector<std::string> ops;
  std::vector<std::string> trusted_keys;
  std::vector<std::string> near_rpc_url;
  std::optional<std::string> contract;
  std::vector<std::string> dial;
  std::string handler_url;
  std::string control_listen = "127.0.0.1:8788";
  std::optional<std::string> control_token;
  std::uint64_t handler_timeout_secs = 60;
  std::uint64_t drain_timeout_secs = 0;
  std::uint64_t key_poll_secs = 60;
  std::uint64_t key_stale_secs = 600;
  bool trust_pending_builds = false;
  std::uint64_t max_sessions = 64;
  std::uint64_t max_inflight = 256;
  std::uint64_t max_connections = 512;
  std::optional<std::uint64_t> max_per_ip;
  std::optional<std::uint64_t> max_connections_per_ip;
  std::uint64_t ipv6_prefix_len = 64;
  bool proxy_protocol = false;
  std::vector<std::string> trusted_proxies;
  std::optional<std::string> session_id_prefix;
  std::optional<std::string> metrics_listen;
  std::string log_format = "text";
};

// Parses the process arguments (and QV_* environment variables for absent options). On
// --help/--version the text is printed to standard output and the value is exit status 0; on
// a usage error the parser's message goes to standard error and the value is 2.
std::expected<Args, int> parse_args(int argc, const char* const* argv);

}  // namespace qv::sidecar
