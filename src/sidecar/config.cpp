// build_config: the option checks in their fixed order, each refusal with its exact message.
#include "sidecar/config.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/ops/builtin_ops.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::sidecar {
namespace {

using text::trim_unicode_space;

// Picks one of two key sources. One non-blank --near-rpc-url entry is enough for the chain mode,
// which then refuses a trusted key beside it and needs a contract; otherwise at least one static
// key is required. A list of blank URLs counts as not given, so it falls through to the static
// keys.
Result<core::KeySource> key_source_from(const Args& args) {
  bool near_mode = false;
  for (const auto& url : args.near_rpc_url)
    near_mode = near_mode || !trim_unicode_space(url).empty();

  if (near_mode) {
    if (!args.trusted_keys.empty())
      return fail("use either --trusted-key or --near-rpc-url, not both");
    if (!args.contract) return fail("--near-rpc-url needs --contract");
    core::NearKeySource near;
    for (const auto& value : args.near_rpc_url) {
      // The parser already split at commas; split again so both paths agree.
      std::string_view rest = value;
      // Without a comma, find gives npos, substr takes the whole rest and the loop ends after that
      // piece. "a, ,b" yields "a" and "b": pieces are trimmed and blank ones skipped, so
      // near.rpc_urls never gets an empty entry.
      for (;;) {
        auto comma = rest.find(',');
        auto piece = trim_unicode_space(rest.substr(0, comma));
        if (!piece.empty()) near.rpc_urls.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    near.contract = *args.contract;
    return near;
  }

  if (args.trusted_keys.empty())
    return fail("give --trusted-key (static) or --near-rpc-url with --contract");
  core::StaticKeySource st;
  for (const auto& value : args.trusted_keys) {
    auto key = core::parse_notary_pubkey(trim_unicode_space(value));
    // The first key that does not parse refuses the whole list, with the parse error kept as the
    // cause, so a mistyped key cannot silently shrink the set.
    if (!key) return std::unexpected(Error(fmt::format("trusted key {}", value), {key.error()}));
    st.keys.push_back(*key);
  }
  return st;
}

// Turns each --op into a name and host pair. With '=' the text is split at the first one, so
// "a=b=c" means name "a" and host "b=c", and the built-in table is not consulted. A bare name must
// be a built-in, which supplies the host. Input order and duplicates are kept, and no options give
// an empty list.
Result<std::vector<core::OpSpec>> ops_from(const Args& args) {
  std::vector<core::OpSpec> ops;
  for (const auto& value : args.ops) {
    std::string_view op = trim_unicode_space(value);
    auto eq = op.find('=');
    if (eq != std::string_view::npos) {
      auto name = op.substr(0, eq), host = op.substr(eq + 1);
      if (name.empty() || host.empty())
        return fail(fmt::format("bad --op {}, want NAME or NAME=HOST", op));
      ops.push_back({std::string(name), std::string(host)});
    } else if (const auto* builtin = core::find_builtin_op(op)) {
      ops.push_back({std::string(builtin->name), std::string(builtin->default_host)});
    } else {
      return fail(fmt::format("unknown op {}; give a host as NAME=HOST", op));
    }
  }
  return ops;
}

// Resolves "host:port" (or a socket address literal) with the system resolver; only success
// matters, the addresses are not kept.
Status resolves(const std::string& addr) {
  if (net::SocketAddress::parse(addr)) return {};
  // The last colon separates the port, so any earlier colons stay in the host part.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address");
  std::string host = addr.substr(0, colon);
  std::string_view port_text = std::string_view(addr).substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports a value beyond 16 bits, such as 70000, as an error, but stops quietly at
  // the first non-digit. Comparing end with the end of the text is what refuses "443x".
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    return fail("invalid port value");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::string(port_text).c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the cause is in errno, which must be read before another call changes it; the
    // other codes have their own text from gai_strerror.
    if (rc == EAI_SYSTEM) return fail(net::errno_text(errno));
    return fail(gai_strerror(rc));
  }
  ::freeaddrinfo(found);
  return {};
}

// Splits each HOST=ADDR at the first '=' and tries the address at once, so an unresolvable one
// stops the start instead of surfacing at the first dial. This can block on the system resolver.
Result<core::DialMap> dial_from(const Args& args) {
  core::DialMap dial;
  for (const auto& value : args.dial) {
    auto eq = value.find('=');
    if (eq == std::string::npos) return fail(fmt::format("bad --dial {}, want HOST=ADDR", value));
    std::string host = value.substr(0, eq), addr = value.substr(eq + 1);
    if (auto ok = resolves(addr); !ok)
      return std::unexpected(
          ok.error().context(fmt::format("--dial {}: address does not resolve", value)));
    dial.insert_or_assign(std::move(host), std::move(addr));
  }
  return dial;
}

// A per-IP limit: the given value, else 0 (with an info line) on a loopback listen address
// without the PROXY protocol, else the default.
std::uint64_t per_ip_limit(const std::optional<std::uint64_t>& given, std::uint64_t fallback,
                           const net::SocketAddress& listen, bool proxy_protocol,
                           std::string_view display_name) {
  // An explicit value wins even when it is 0, so the limit can be switched off on a public address
  // or kept on loopback.
  if (given) return *given;
  // With the PROXY protocol the fallback applies on loopback too, because the proxy then passes on
  // each client's own address and clients can be told apart.
  if (!listen.is_loopback() || proxy_protocol) return fallback;
  log::sidecar().info(
      "listening on loopback ({}): {} defaults to 0 (off), since every client is the reverse "
      "proxy; set it explicitly to override",
      listen.to_string(), display_name);
  return 0;
}

// The trusted proxy ranges: required with --proxy-protocol and refused without it, so that a
// half-done setup fails at start instead of trusting nothing or everything.
Result<std::vector<net::Cidr>> proxy_protocol_from(const Args& args) {
  std::vector<net::Cidr> ranges;
  for (const auto& value : args.trusted_proxies) {
    auto text = trim_unicode_space(value);
    // Blank entries are skipped before the two checks below, so a list holding only blanks counts
    // as no ranges and does not satisfy --proxy-protocol.
    if (text.empty()) continue;
    auto range = net::Cidr::parse(text);
    if (!range)
      return std::unexpected(range.error().context(fmt::format("--trusted-proxy {}", text)));
    ranges.push_back(*range);
  }
  if (args.proxy_protocol && ranges.empty())
    return fail("--proxy-protocol needs --trusted-proxy: the addresses of the proxies to trust");
  if (!args.proxy_protocol && !ranges.empty())
    return fail("--trusted-proxy is given without --proxy-protocol");
  return ranges;
}

// An absent option gives an empty prefix, while an option given as empty is refused. "0af" passes;
// "0AF" fails on its upper-case letters and "12345" on its length.
Result<std::string> session_id_prefix_from(const Args& args) {
  if (!args.session_id_prefix) return std::string();
  const std::string& p = *args.session_id_prefix;
  bool ok = !p.empty() && p.size() <= 4 && std::ranges::all_of(p, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  });
  if (!ok)
    return fail(fmt::format("bad --session-id-prefix {}, want 1 to 4 lower-case hex digits", p));
  return p;
}

// The operator surface: --metrics-listen (an address of its own) and --log-format.
Status operator_options_from(const Args& args, SidecarConfig& c) {
  if (args.metrics_listen) {
    auto metrics = net::SocketAddress::parse(*args.metrics_listen);
    if (!metrics)
      return std::unexpected(metrics.error().context(
          fmt::format("bad --metrics-listen address {}", *args.metrics_listen)));
    for (const auto& [taken, option] :
         {std::pair{c.listen, "--listen"}, std::pair{c.control_listen, "--control-listen"}}) {
      // Port 0 asks the system for a free port, so two equal addresses with port 0 do not collide
      // and are let through.
      if (metrics->port() != 0 && *metrics == taken)
        return fail(
            fmt::format("--metrics-listen {} is the address of {}", metrics->to_string(), option));
    }
    c.metrics_listen = *metrics;
  }
  auto format = log_format_from(args);
  if (!format) return std::unexpected(format.error());
  c.log_format = *format;
  return {};
}

}  // namespace

// The match is exact and case-sensitive, so "JSON" is refused rather than falling back to text.
Result<log::Format> log_format_from(const Args& args) {
  if (args.log_format == "text") return log::Format::Text;
  if (args.log_format == "json") return log::Format::Json;
  return fail(fmt::format("--log-format must be text or json, not {}", args.log_format));
}

// Later steps read what earlier ones stored: the per-IP limits need the listen address and the
// PROXY protocol flag, and the metrics check needs both listen addresses. Keep that order when
// adding a step. Each early return discards the half-filled configuration, so a caller sees either
// a complete one or an error.
Result<SidecarConfig> build_config(const Args& args) {
  SidecarConfig c;
  auto keys = key_source_from(args);
  if (!keys) return std::unexpected(keys.error());
  c.relay.key_source = std::move(*keys);

  auto ops = ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  c.ops = std::move(*ops);

  auto listen = net::SocketAddress::parse(args.listen);
  if (!listen) return std::unexpected(listen.error());
  c.listen = *listen;

  auto control = net::SocketAddress::parse(args.control_listen);
  if (!control)
    return std::unexpected(
        control.error().context(fmt::format("bad address {}", args.control_listen)));
  // Refused outright rather than warned about, so the control API can be reached only from this
  // host.
  if (!control->is_loopback())
    return fail(fmt::format("{} is not a loopback address", args.control_listen));
  c.control_listen = *control;

  if (auto proxies = proxy_protocol_from(args); !proxies)
    return std::unexpected(proxies.error());
  else
    c.relay.server.http.trusted_proxies = std::move(*proxies);
  c.relay.server.http.proxy_protocol = args.proxy_protocol;

  if (auto prefix = session_id_prefix_from(args); !prefix)
    return std::unexpected(prefix.error());
  else
    c.relay.server.session_id_prefix = std::move(*prefix);

  // An alias into c, not a copy: what is set through it below is returned with c.
  core::RelayServerSettings& server = c.relay.server;
  server.max_open_requests_per_ip =
      per_ip_limit(args.max_per_ip, 8, c.listen, server.http.proxy_protocol,
                   "max_open_requests_per_ip (QV_MAX_PER_IP)");
  server.http.max_connections_per_ip =
      per_ip_limit(args.max_connections_per_ip, 32, c.listen, server.http.proxy_protocol,
                   "max_connections_per_ip (QV_MAX_CONNECTIONS_PER_IP)");

  // Checked on the 64-bit value before the cast narrows it; otherwise 4294967360 (2^32 + 64) would
  // wrap to 64 where unsigned has 32 bits and pass as valid.
  if (args.ipv6_prefix_len < 1 || args.ipv6_prefix_len > 128)
    return fail(fmt::format("bad --ipv6-prefix-len {}, want 1 to 128", args.ipv6_prefix_len));
  server.http.ipv6_prefix_len = static_cast<unsigned>(args.ipv6_prefix_len);

  auto dial = dial_from(args);
  if (!dial) return std::unexpected(dial.error());
  // The map is frozen as const behind a shared pointer, so copies of the settings share one map
  // that none of them can change through it.
  server.dial = std::make_shared<const core::DialMap>(std::move(*dial));

  server.account_id = args.account_id;
  c.handler_url = args.handler_url;
  c.control_token = args.control_token;
  // 0 would reach libcurl as "no timeout": a silent handler would then hold its session's slot
  // for good. Large values are capped so the conversion to milliseconds cannot overflow.
  if (args.handler_timeout_secs == 0)
    return fail("--handler-timeout-secs must be at least 1 (0 would let /handle run forever)");
  if (args.handler_timeout_secs > kMaxHandlerTimeoutSecs) {
    log::sidecar().warn("--handler-timeout-secs {} is capped at {}", args.handler_timeout_secs,
                        kMaxHandlerTimeoutSecs);
  }
  // The warning above changes nothing; min does the capping. 100000 becomes 86400 seconds, which
  // is 86,400,000 ms and fits a signed 32-bit integer.
  c.handler_timeout =
      std::chrono::seconds(std::min(args.handler_timeout_secs, kMaxHandlerTimeoutSecs));
  if (args.drain_timeout_secs > kMaxDrainTimeoutSecs) {
    log::sidecar().warn("--drain-timeout-secs {} is capped at {}", args.drain_timeout_secs,
                        kMaxDrainTimeoutSecs);
  }
  // 0 passes through unchanged and keeps its meaning of no drain.
  c.drain_timeout = std::chrono::seconds(std::min(args.drain_timeout_secs, kMaxDrainTimeoutSecs));
  c.relay.key_poll_interval = std::chrono::seconds(args.key_poll_secs);
  c.relay.key_stale_after = std::chrono::seconds(args.key_stale_secs);
  server.max_sessions = args.max_sessions;
  server.max_inflight_requests = args.max_inflight;
  server.http.max_connections = args.max_connections;
  c.relay.trust_pending_builds = args.trust_pending_builds;
  if (auto ok = operator_options_from(args, c); !ok) return std::unexpected(ok.error());
  return c;
}

}  // namespace qv::sidecar
