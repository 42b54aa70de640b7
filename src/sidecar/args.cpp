// Option declarations on CLI11: long options only (plus -h and -V), value names in upper case,
// list options repeatable and comma-split, every option with its QV_* environment variable.
#include "sidecar/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace qv::sidecar {
namespace {

// Unsigned 64-bit numbers: decimal digits only, so "-1" or an overflowing value is a usage
// error instead of wrapping or saturating.
const CLI::Validator kUnsigned64(
    [](std::string& text) -> std::string {
      // The parsed number is thrown away: this only judges the text, and CLI11 converts it into
      // the target separately.
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The digit test also refuses signs and spaces, so "+5" and " 5" fail. A text of digits
      // alone can still be too large: 18446744073709551616, one above the maximum, passes this
      // test and is refused through ec.
      bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || ec != std::errc() || end != text.data() + text.size())
        return "invalid unsigned 64-bit number: " + text;
      // An empty string is how a CLI11 validator reports success; any other text becomes the error
      // message.
      return {};
    },
    "U64");

// Binds one option to a field of Args by reference, so parsing writes straight into it. The
// environment variable counts only when the option is absent from the command line. The option is
// returned so that callers can chain required() or capture_default_str().
template <class T>
CLI::Option* value(CLI::App& app, const std::string& name, T& target, const std::string& env,
                   const std::string& value_name, const std::string& help) {
  auto* opt = app.add_option(name, target, help)->envname(env)->type_name(value_name);
  // Plain and optional 64-bit fields both get the strict check; a field of another type relies on
  // CLI11's own conversion, so a new numeric option of a different width would not be covered.
  if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::optional<std::uint64_t>>)
    opt->check(kUnsigned64);
  return opt;
}

// "--op a,b --op c" yields a, b and c. In "--op a b" the b is not taken as a second value but left
// over as an extra, which parse_args refuses. An environment value is split at commas too, but is
// not merged with values from the command line.
template <class T>
CLI::Option* list(CLI::App& app, const std::string& name, std::vector<T>& target,
                  const std::string& env, const std::string& value_name, const std::string& help) {
  // One value per occurrence, any number of occurrences, each value split at commas.
  return app.add_option(name, target, help)
      ->envname(env)
      ->type_name(value_name)
      ->delimiter(',')
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The operator surface: the metrics listener and the log line format.
void declare_operator_options(CLI::App& app, Args& a) {
  value(app, "--metrics-listen", a.metrics_listen, "QV_METRICS_LISTEN", "METRICS_LISTEN",
        "Address of the operator listener serving GET /metrics (Prometheus text) and the "
        "probes GET /healthz, /readyz and /livez; off when unset");
  // Capturing the default copies the field's current value into the help text, so the initial
  // values in Args are the one place where defaults are set.
  value(app, "--log-format", a.log_format, "QV_LOG_FORMAT", "LOG_FORMAT",
        "Log line format on standard error: text, or json (one object per line)")
      ->capture_default_str();
}

// The options keep references into a, which must therefore outlive the parse. Captured defaults
// are read while declaring, so a has to hold its initial values at this point.
void declare(CLI::App& app, Args& a) {
  value(app, "--listen", a.listen, "QV_LISTEN", "LISTEN",
        "Public listen address of the qv-relay/2 API (put TLS in front of it)")
      ->capture_default_str();
  // Required means given in either way: QV_ACCOUNT_ID in the environment satisfies it as well as
  // the option does.
  value(app, "--account-id", a.account_id, "QV_ACCOUNT_ID", "ACCOUNT_ID",
        "The provider's NEAR account id (must equal the registered provider)")
      ->required();
  // Only commas separate values, so NAME=HOST arrives here as one piece of text; taking it apart
  // is not the parser's work.
  list(app, "--op", a.ops, "QV_OPS", "OPS",
       "Ops to serve: NAME, or NAME=HOST for an op outside the built-in table");
  list(app, "--trusted-key", a.trusted_keys, "QV_TRUSTED_KEYS", "TRUSTED_KEYS",
       "Trusted notary public key (hex, or ed25519:base58). Repeatable. Exclusive with "
       "--near-rpc-url");
  list(app, "--near-rpc-url", a.near_rpc_url, "QV_NEAR_RPC_URL", "NEAR_RPC_URL",
       "NEAR JSON-RPC URL used to poll `get_notary_keys` every 60 s. Repeat the flag or comma "
       "separate several to cross-check: all that answer must return the same keys, or the poll "
       "fails. The RPC is part of your trust base: whoever controls it decides which notary keys "
       "you trust");
  value(app, "--contract", a.contract, "QV_CONTRACT", "CONTRACT",
        "Providers contract account id (with --near-rpc-url)");
  list(app, "--dial", a.dial, "QV_DIAL", "DIAL",
       "Dial HOST at ADDR instead of HOST:443 (HOST=ip:port). For tests");
  value(app, "--handler-url", a.handler_url, "QV_HANDLER_URL", "HANDLER_URL",
        "Base URL of the local handler service (it must serve POST /handle); loopback only, "
        "since it receives the control token")
      ->required();
  value(app, "--control-listen", a.control_listen, "QV_CONTROL_LISTEN", "CONTROL_LISTEN",
        "Control API address (loopback only); the handler calls POST /local/fetch here")
      ->capture_default_str();
  // No default is captured, so the help listing never shows a token from the environment.
  value(app, "--control-token", a.control_token, "QV_CONTROL_TOKEN", "CONTROL_TOKEN",
        "Fixed control token (>= 16 chars). Random per start when unset; it is sent to the "
        "handler in the X-QV-Control-Token header of every /handle call either way");
  value(app, "--handler-timeout-secs", a.handler_timeout_secs, "QV_HANDLER_TIMEOUT_SECS",
        "HANDLER_TIMEOUT_SECS", "Seconds /handle may take (1 to 86400; larger values are capped)")
      ->capture_default_str();
  value(app, "--drain-timeout-secs", a.drain_timeout_secs, "QV_DRAIN_TIMEOUT_SECS",
        "DRAIN_TIMEOUT_SECS",
        "Seconds the first SIGTERM or SIGINT lets open sessions finish before the shutdown "
        "closes them; new opens get 503 meanwhile (0 = shut down at once)")
      ->capture_default_str();
  value(app, "--key-poll-secs", a.key_poll_secs, "QV_KEY_POLL_SECS", "KEY_POLL_SECS",
        "Seconds between get_notary_keys polls")
      ->capture_default_str();
  value(app, "--key-stale-secs", a.key_stale_secs, "QV_KEY_STALE_SECS", "KEY_STALE_SECS",
        "Seconds of consecutive failed key polls (or RPC disagreement) after which the "
        "contract's keys are dropped (default 600), so a revoked build stops being trusted")
      ->capture_default_str();
  // With the override disabled, "--trust-pending-builds=false" on the command line is a usage
  // error; leaving the flag out is the way to keep it off.
  app.add_flag("--trust-pending-builds", a.trust_pending_builds,
               "Also trust notary keys of Pending builds from the contract (default: only Active "
               "and Retiring builds). Only for staging contracts")
      ->envname("QV_TRUST_PENDING_BUILDS")
      ->disable_flag_override();
  value(app, "--max-sessions", a.max_sessions, "QV_MAX_SESSIONS", "MAX_SESSIONS",
        "Concurrent sessions (handler runs) allowed; more get 503")
      ->capture_default_str();
  value(app, "--max-inflight", a.max_inflight, "QV_MAX_INFLIGHT", "MAX_INFLIGHT",
        "Requests served at once on the public API (each takes a thread); more get 503")
      ->capture_default_str();
  value(app, "--max-connections", a.max_connections, "QV_MAX_CONNECTIONS", "MAX_CONNECTIONS",
        "Client connections open at once (each holds a parser thread); more are closed on "
        "accept")
      ->capture_default_str();
  // No default is captured here or for the connection limit below, because the effective value
  // depends on the listen address and is not known while options are being declared. The help text
  // spells out both cases instead.
  value(app, "--max-per-ip", a.max_per_ip, "QV_MAX_PER_IP", "MAX_PER_IP",
        "Requests not addressed to an open session served at once per client IP (0 = off). "
        "Default 8, but 0 when --listen is a loopback address (a reverse proxy: every client has "
        "its address)");
  value(app, "--max-connections-per-ip", a.max_connections_per_ip, "QV_MAX_CONNECTIONS_PER_IP",
        "MAX_CONNECTIONS_PER_IP",
        "Connections open at once per client IP (0 = off). Default 32, but 0 when --listen is a "
        "loopback address (then the reverse proxy must limit per client itself)");
  value(app, "--ipv6-prefix-len", a.ipv6_prefix_len, "QV_IPV6_PREFIX_LEN", "BITS",
        "IPv6 clients count by their network of this many bits (1 to 128) for every per-address "
        "limit, since one host commonly holds a whole /64; IPv4 clients count by address")
      ->capture_default_str();
  // Turning this on changes what the two per-IP options above fall back to, so their help texts
  // and this one need to be kept in step.
  app.add_flag("--proxy-protocol", a.proxy_protocol,
               "Public API connections open with a PROXY protocol header (v1 or v2) naming the "
               "client's address, which then counts for every per-address limit and in the logs. "
               "Needs --trusted-proxy; the per-IP limits then default to 8 and 32")
      ->envname("QV_PROXY_PROTOCOL")
      ->disable_flag_override();
  list(app, "--trusted-proxy", a.trusted_proxies, "QV_TRUSTED_PROXIES", "CIDR",
       "Address or ADDR/PREFIX of a proxy allowed to connect with --proxy-protocol (IPv4 or "
       "IPv6). Repeatable; connections from elsewhere are closed");
  value(app, "--session-id-prefix", a.session_id_prefix, "QV_SESSION_ID_PREFIX", "HEX",
        "1 to 4 lower-case hex digits every session id of this instance starts with, so a "
        "proxy can route a session's requests to it");
  declare_operator_options(app, a);
}

}  // namespace

// Returns the filled options, or the status the process should exit with: 0 after help or version
// was printed, 2 after a usage error. The message has been printed by then, so the caller has
// nothing left to report.
std::expected<Args, int> parse_args(int argc, const char* const* argv) {
  // Declared before app, which holds references into it, so that it is destroyed after app.
  Args args;
  CLI::App app{kProgramDescription, kProgramName};
  app.set_version_flag("-V,--version", kProgramVersion);
  declare(app, args);
  // This is help text only. No probe subcommand is declared, so a command line starting with
  // "probe" that got as far as this parser would be refused for its extra words.
  app.footer(
      "Probe mode: qv-sidecar probe [--timeout-ms MS] URL|PATH asks the operator listener once "
      "(a PATH such as /readyz on QV_METRICS_LISTEN) and exits 0 on 200, 1 otherwise");
  // Extras are collected rather than refused at once, so that an unknown option is reported
  // as such even when a required option is missing too.
  app.allow_extras(true);
  // The inner try decides which error is worth reporting, and the outer one turns it into output
  // and an exit status.
  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // Help and version also arrive as exceptions, with exit code 0, and are passed on even
      // beside unknown options. Other errors are passed on only when nothing was left over. For
      // example, "--lisen x" without --account-id first raises the missing-option error, which is
      // dropped here so that the line below can name --lisen.
      if (e.get_exit_code() == 0 || app.remaining().empty()) throw;
    }
    // Reached after a clean parse as well, since allow_extras lets leftovers through without an
    // error; stray positional words are refused here too.
    if (!app.remaining().empty()) throw CLI::ExtrasError(app.remaining());
  } catch (const CLI::ParseError& e) {
    // Help and version print to standard output and succeed; every other error is a usage
    // error with status 2, whatever code the parser assigns to its kind.
    int code = app.exit(e);
    // CLI11 gives each kind of error its own code, such as 106 for a missing required option; all
    // the nonzero ones become 2.
    return std::unexpected(code == 0 ? 0 : 2);
  }
  // At this point the command line had no leftovers and each required option was given.
  return args;
}

}  // namespace qv::sidecar
