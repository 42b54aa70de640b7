// The qv-sidecar executable's option handling, run for real: help and version, usage errors
// (status 2), every configuration and start-up refusal (status 1, exact "Error:" printout),
// and the information and warning lines of the accepted configurations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sample_keys.hpp"
#include "support/serving_process.hpp"
#include "support/sidecar_process.hpp"

namespace {

using qv::test::EnvChanges;
using qv::test::ProcessResult;

// Runs the sidecar: a refused configuration ends on its own; an accepted one is stopped with
// SIGTERM once it serves (exit status 0 after the orderly shutdown). Both listeners default to
// an ephemeral port so that runs never collide.
ProcessResult run(std::vector<std::string> args, EnvChanges env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  args.insert(args.begin(), qv::test::sidecar_exe());
  // try_emplace leaves an entry alone if the test has already supplied one. As these are
  // environment values, a --listen or --control-listen option in args still overrides them.
  env.try_emplace("QV_LISTEN", "127.0.0.1:0");
  env.try_emplace("QV_CONTROL_LISTEN", "127.0.0.1:0");
  return qv::test::run_until_serving(args, qv::test::clean_sidecar_env(env), qv::test::kServingLine,
                                     timeout);
}

// A complete, valid command line; tests append to it or build their own.
std::vector<std::string> valid(std::vector<std::string> more = {}) {
  // Strictly option and value pairs: valid_without walks this list two at a time, so a flag
  // without a value here would shift every later pair.
  std::vector<std::string> a{"--account-id",  "provider.near",
                             "--handler-url", "http://127.0.0.1:9000",
                             "--trusted-key", qv::test::kSampleTrustedKey,
                             "--op",          "x.post.api.v1"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Same, without the options named (each removed with its value).
std::vector<std::string> valid_without(std::initializer_list<std::string> drop,
                                       std::vector<std::string> more = {}) {
  // The names in drop are looked up in the base list only. The extra arguments are appended
  // untouched, so a test can drop an option and give it again with another value.
  std::vector<std::string> base = valid(), out;
  for (std::size_t i = 0; i < base.size(); i += 2) {
    if (std::find(drop.begin(), drop.end(), base[i]) != drop.end()) continue;
    out.push_back(base[i]);
    out.push_back(base[i + 1]);
  }
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Builds the expected printout separately from format_fatal, so that the tests do not compare the
// formatter with itself. No cause gives one line, a single cause is unnumbered, and several causes
// are numbered from 0.
std::string fatal_text(const std::string& top, const std::vector<std::string>& causes = {}) {
  std::string out = "Error: " + top + "\n";
  if (causes.size() == 1) out += "\nCaused by:\n    " + causes[0] + "\n";
  if (causes.size() > 1) {
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      std::string idx = std::to_string(i);
      // Pads the index to five columns: four spaces before 0, three before 10. The subtraction is
      // unsigned, so it holds only for indexes of up to five digits.
      out += std::string(5 - idx.size(), ' ') + idx + ": " + causes[i] + "\n";
    }
  }
  return out;
}

// The "Error:" printout alone (information lines before it are dropped).
std::string error_part(const std::string& err) {
  auto at = err.find("Error: ");
  // If there is no such printout, the whole text is returned, so that a failed comparison shows
  // what the process did write.
  return at == std::string::npos ? err : err.substr(at);
}

TEST(SidecarCommandLine, HelpAndVersionSucceedOnStandardOutput) {
  auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(
      help.out.find("QV TLS relay provider sidecar (qv-relay/2) with a local handler protocol"),
      std::string::npos);
  // Spot checks of the help text: option names with their value names, an environment variable, a
  // flag without a value, and a default address.
  for (const char* text : {"--listen LISTEN", "--account-id ACCOUNT_ID", "--op OPS",
                           "--max-connections-per-ip MAX_CONNECTIONS_PER_IP", "QV_CONTROL_TOKEN",
                           "--trust-pending-builds", "127.0.0.1:8787", "-V,--version"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  EXPECT_EQ(run({"-h"}).exit_code, 0);

  // The token from the environment never appears in the help text.
  auto secret = run({"--help"}, {{"QV_CONTROL_TOKEN", "do-not-print-this-token"}});
  EXPECT_EQ(secret.exit_code, 0);
  EXPECT_EQ(secret.out.find("do-not-print-this-token"), std::string::npos);

  for (const char* flag : {"--version", "-V"}) {
    auto v = run({flag});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_NE(v.out.find("0.1.0"), std::string::npos);
  }
}

TEST(SidecarCommandLine, UsageErrorsExitWithStatusTwoAndAMessage) {
  // Each case breaks one rule of the command line or of a variable standing in for it.
  // 18446744073709551616 is 2^64, one more than the largest accepted number, and must be refused
  // instead of wrapping to 0. The same goes for -1, which must not turn into a huge unsigned
  // value.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    EnvChanges env;
    const char* mentions;
  } cases[] = {
      {"unknown option", valid({"--bogus"}), {}, "--bogus"},
      {"unknown option with a required one missing", {"--bogus"}, {}, "--bogus"},
      {"stray argument", valid({"extra"}), {}, "extra"},
      {"missing account", valid_without({"--account-id"}), {}, "--account-id"},
      {"missing handler url", valid_without({"--handler-url"}), {}, "--handler-url"},
      {"missing value", valid({"--max-sessions"}), {}, "--max-sessions"},
      {"negative number", valid({"--max-sessions", "-1"}), {}, "--max-sessions"},
      {"text number", valid({"--key-poll-secs", "soon"}), {}, "--key-poll-secs"},
      {"overflowing number",
       valid({"--max-inflight", "18446744073709551616"}),
       {},
       "--max-inflight"},
      {"bad number in the environment", valid(), {{"QV_MAX_PER_IP", "-3"}}, "--max-per-ip"},
      {"flag with a value", valid({"--trust-pending-builds=yes"}), {}, "trust-pending-builds"},
      {"flag variable not boolean",
       valid(),
       {{"QV_TRUST_PENDING_BUILDS", "maybe"}},
       "trust-pending-builds"},
      {"short option", valid({"-l", "x"}), {}, "-l"},
  };
  for (auto& c : cases) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 2) << c.what << "\n" << r.err;
    // A signal of 0 shows that the process ended by itself and was not stopped after starting to
    // serve.
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.what << "\n" << r.err;
    // Usage errors do not use the "Error: " form. Together with status 2, this separates them from
    // the configuration refusals, which end with status 1.
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << c.what;
  }
}

TEST(SidecarCommandLine, LargestNumbersAndEnvironmentFallbacksAreAccepted) {
  // 2^64 - 1 is the largest number that parses. An exit status of 0 means more than a successful
  // parse: the sidecar served and then shut down in order.
  EXPECT_EQ(run(valid({"--max-sessions", "18446744073709551615", "--max-per-ip", "0"})).exit_code,
            0);
  // Required options and lists from the environment alone.
  auto env_only =
      run({}, {{"QV_ACCOUNT_ID", "p.near"},
               {"QV_HANDLER_URL", "http://localhost:9"},
               {"QV_TRUSTED_KEYS", qv::test::kSampleTrustedKey + "," + qv::test::kSampleTrustedKey},
               {"QV_OPS", "x.post.api.v1,custom=example.com"},
               {"QV_TRUST_PENDING_BUILDS", "true"}});
  // The same trusted key is listed twice on purpose: a repeated key is accepted, whereas a
  // repeated op name is refused.
  EXPECT_EQ(env_only.exit_code, 0) << env_only.err;
}

// One expected refusal: top is the text after "Error: ", and causes are listed from the outermost
// inwards. The causes default to none, so simple cases leave them out.
struct Refusal {
  const char* what;
  std::vector<std::string> args;
  EnvChanges env;
  std::string top;
  std::vector<std::string> causes = {};
};

// The comparison is exact from "Error: " to the end of the output, so a changed word, an extra
// cause or a line printed after the error fails the case. Information lines before it do not
// matter.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    EXPECT_EQ(error_part(r.err), fatal_text(c.top, c.causes)) << c.what;
  }
}

TEST(SidecarConfig, KeySourceRefusals) {
  // Two groups: which key source is chosen, and how a key is read. The ed25519: prefix is matched
  // by case, so ED25519:abc is read as hex. The message quotes the key untrimmed, hence the two
  // spaces in "trusted key  abc ". In a list, the refusal names the bad item, not the whole option
  // value.
  expect_refusals({
      {"both key sources",
       valid({"--near-rpc-url", "http://127.0.0.1:1", "--contract", "c.near"}),
       {},
       "use either --trusted-key or --near-rpc-url, not both"},
      {"near without contract",
       valid_without({"--trusted-key"}, {"--near-rpc-url", "http://127.0.0.1:1"}),
       {},
       "--near-rpc-url needs --contract"},
      {"neither",
       valid_without({"--trusted-key"}),
       {},
       "give --trusted-key (static) or --near-rpc-url with --contract"},
      {"blank rpc urls do not count",
       valid_without({"--trusted-key"}, {"--near-rpc-url", "  ", "--near-rpc-url", ""}),
       {},
       "give --trusted-key (static) or --near-rpc-url with --contract"},
      {"bad hex key, reported untrimmed",
       valid_without({"--trusted-key"}, {"--trusted-key", " abc "}),
       {},
       "trusted key  abc ",
       {"bad encoding: pubkey hex32"}},
      {"upper-case prefix is read as hex",
       valid_without({"--trusted-key"}, {"--trusted-key", "ED25519:abc"}),
       {},
       "trusted key ED25519:abc",
       {"bad encoding: pubkey hex32"}},
      {"short base58 key",
       valid_without({"--trusted-key"}, {"--trusted-key", "ed25519:2g"}),
       {},
       "trusted key ed25519:2g",
       {"ed25519 key must be 32 bytes"}},
      {"bad base58 character",
       valid_without({"--trusted-key"}, {"--trusted-key", "ed25519:10"}),
       {},
       "trusted key ed25519:10",
       {"bad base58: provided string contained invalid character '0' at byte 1"}},
      {"not a point",
       valid_without(
           {"--trusted-key"},
           {"--trusted-key", "0200000000000000000000000000000000000000000000000000000000000000"}),
       {},
       "trusted key 0200000000000000000000000000000000000000000000000000000000000000",
       {"invalid point: ed25519 pubkey"}},
      {"second key bad",
       valid({"--trusted-key", qv::test::kSampleTrustedKey + ",zz"}),
       {},
       "trusted key zz",
       {"bad encoding: pubkey hex32"}},
  });
  // Blank RPC URLs next to a trusted key select static keys; a key with white space around
  // it is trimmed before parsing.
  EXPECT_EQ(
      run(valid({"--near-rpc-url", " ", "--trusted-key", "\t" + qv::test::kSampleTrustedKey + " "}))
          .exit_code,
      0);
}

TEST(SidecarConfig, OpAddressAndDialRefusals) {
  // Ops are split at commas and trimmed before they are checked, so " custom= " is reported as
  // custom=. The listen options take literal addresses only, while --dial also accepts a host name
  // such as localhost. The prefix lengths 0 and 129 lie just outside the range 1 to 128.
  expect_refusals({
      {"empty op name",
       valid({"--op", "=api.x.com"}),
       {},
       "bad --op =api.x.com, want NAME or NAME=HOST"},
      {"empty op host",
       valid({"--op", " custom= "}),
       {},
       "bad --op custom=, want NAME or NAME=HOST"},
      {"unknown bare op",
       valid({"--op", " custom "}),
       {},
       "unknown op custom; give a host as NAME=HOST"},
      {"comma splits ops",
       valid({"--op", "a=h,nope"}),
       {},
       "unknown op nope; give a host as NAME=HOST"},
      {"environment ops split too",
       valid_without({"--op"}),
       {{"QV_OPS", "a=h,nope"}},
       "unknown op nope; give a host as NAME=HOST"},
      {"listen", valid({"--listen", "localhost:8787"}), {}, "invalid socket address syntax"},
      {"IPv6 prefix length 0",
       valid({"--ipv6-prefix-len", "0"}),
       {},
       "bad --ipv6-prefix-len 0, want 1 to 128"},
      {"IPv6 prefix length above 128",
       valid(),
       {{"QV_IPV6_PREFIX_LEN", "129"}},
       "bad --ipv6-prefix-len 129, want 1 to 128"},
      {"listen without port",
       valid({"--listen", "127.0.0.1"}),
       {},
       "invalid socket address syntax"},
      {"control listen syntax",
       valid({"--control-listen", "nope"}),
       {},
       "bad address nope",
       {"invalid socket address syntax"}},
      {"control listen unspecified",
       valid({"--control-listen", "0.0.0.0:8788"}),
       {},
       "0.0.0.0:8788 is not a loopback address"},
      {"control listen mapped v4",
       valid({"--control-listen", "[::ffff:127.0.0.1]:8788"}),
       {},
       "[::ffff:127.0.0.1]:8788 is not a loopback address"},
      {"dial without equals",
       valid({"--dial", "api.x.com"}),
       {},
       "bad --dial api.x.com, want HOST=ADDR"},
      {"dial without port",
       valid({"--dial", "api.x.com=127.0.0.1"}),
       {},
       "--dial api.x.com=127.0.0.1: address does not resolve",
       {"invalid socket address"}},
      {"dial bad port",
       valid({"--dial", "h=localhost:http"}),
       {},
       "--dial h=localhost:http: address does not resolve",
       {"invalid port value"}},
  });
  // Accepted dial forms: IP and port, bracketed IPv6, a host name, an empty HOST; repeated HOST.
  EXPECT_EQ(run(valid({"--dial", "api.x.com=127.0.0.1:8443,api.x.com=[::1]:1", "--dial",
                       "=localhost:443"}))
                .exit_code,
            0);
}

TEST(SidecarStartupChecks, HandlerUrlTokenAndOps) {
  // The tail shared by the loopback refusals. Each case puts its own URL in front, exactly as it
  // was given.
  const std::string not_loopback =
      " is not a loopback URL (the handler receives the control token; use 127.0.0.1, ::1 or "
      "localhost)";
  expect_refusals({
      {"private address",
       valid_without({"--handler-url"}, {"--handler-url", "http://10.0.0.1:9000/"}),
       {},
       "--handler-url",
       {"http://10.0.0.1:9000/" + not_loopback}},
      {"host name",
       valid_without({"--handler-url"}, {"--handler-url", "http://handler.internal/"}),
       {},
       "--handler-url",
       {"http://handler.internal/" + not_loopback}},
      {"mapped v4",
       valid_without({"--handler-url"}, {"--handler-url", "http://[::ffff:127.0.0.1]:9/"}),
       {},
       "--handler-url",
       {"http://[::ffff:127.0.0.1]:9/" + not_loopback}},
      {"bare path",
       valid_without({"--handler-url"}, {"--handler-url", "/handle"}),
       {},
       "--handler-url",
       {"/handle has no host"}},
      {"no ops", valid_without({"--op"}), {}, "no ops registered"},
      {"op twice", valid({"--op", "x=h,y=h", "--op", "x=z"}), {}, "op x registered twice"},
      {"built-in op twice",
       valid({"--op", "x.post.api.v1=other.example"}),
       {},
       "op x.post.api.v1 registered twice"},
      {"short token",
       valid({"--control-token", "123456789012345"}),
       {},
       "control token must be at least 16 characters"},
  });
  // An unparsable URL: two causes, numbered.
  auto bad = run(valid_without({"--handler-url"}, {"--handler-url", "http://exa mple/"}));
  EXPECT_EQ(bad.exit_code, 1);
  std::string text = error_part(bad.err);
  // Only the beginning is compared. The second cause must be present under number 1, but its
  // wording is left open.
  EXPECT_TRUE(text.starts_with(
      "Error: --handler-url\n\nCaused by:\n    0: bad URL http://exa mple/\n    1: "))
      << text;

  for (const char* url : {"http://LOCALHOST:9000", "http://[::1]:9000/", "http://127.1.2.3/x",
                          "http://localhost/", "http://127.0.0.1:9000/base/"}) {
    auto r = run(valid_without({"--handler-url"}, {"--handler-url", url}));
    EXPECT_EQ(r.exit_code, 0) << url << "\n" << r.err;
  }
  // Sixteen characters is the shortest token accepted, one more than the refused case above.
  EXPECT_EQ(run(valid({"--control-token", "1234567890123456"})).exit_code, 0);
  // An empty token is not reported as too short; it counts as not given and a random one is
  // generated.
  EXPECT_EQ(run(valid({"--control-token", ""})).exit_code, 0);
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa". The log lines searched for here cannot overlap themselves.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SidecarConfigLogging, PerIpDefaultsOnLoopbackAreLoggedOncePerOptionInOrder) {
  // Spelled out in full with level, target and closing newline, so that any change of wording is
  // noticed. The address is the configured one, with port 0, not the port the system picked.
  const std::string req_line =
      "INFO  qv_sidecar] listening on loopback (127.0.0.1:0): max_open_requests_per_ip "
      "(QV_MAX_PER_IP) defaults to 0 (off), since every client is the reverse proxy; set it "
      "explicitly to override\n";
  const std::string conn_line =
      "INFO  qv_sidecar] listening on loopback (127.0.0.1:0): max_connections_per_ip "
      "(QV_MAX_CONNECTIONS_PER_IP) defaults to 0 (off), since every client is the reverse proxy; "
      "set it explicitly to override\n";
  // valid() names no --listen, so the loopback address comes from the default that run() puts into
  // the environment.
  auto r = run(valid());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.err, req_line), 1);
  EXPECT_EQ(count(r.err, conn_line), 1);
  // Order matters as well as number: the request limit is reported before the connection limit.
  EXPECT_LT(r.err.find(req_line), r.err.find(conn_line));
  EXPECT_EQ(r.err.find("DEBUG"), std::string::npos);

  auto v6 = run(valid({"--listen", "[::1]:0"}));
  // Both lines begin with this text, so two matches mean one line for each option.
  EXPECT_EQ(count(v6.err, "listening on loopback ([::1]:0)"), 2);

  // Three ways to get no line: an address that is not loopback, an IPv4-mapped address, which is
  // not treated as loopback, and loopback with both limits given. In the last case an explicit 0
  // counts as a choice, though it equals the default.
  for (const auto& args :
       {valid({"--listen", "0.0.0.0:0"}), valid({"--listen", "[::ffff:127.0.0.1]:0"}),
        valid({"--max-per-ip", "0", "--max-connections-per-ip", "5"})}) {
    auto quiet = run(args);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("listening on loopback"), std::string::npos) << quiet.err;
  }
  // The filter variable can hide the line (and the serving line too: the run is cut short).
  auto filtered = run(valid(), {{"QV_LOG", "warn"}}, std::chrono::seconds(2));
  // The exit status is not checked: with the serving line hidden, run() has nothing to wait for
  // and ends at its two-second limit.
  EXPECT_EQ(filtered.err.find("listening on loopback"), std::string::npos);
}

TEST(SidecarConfigLogging, LimitAdjustmentsWarnAndGoOn) {
  // The limit for requests in flight must be greater than that for sessions, and 64 is not greater
  // than 64, so it is raised by 16 to 80.
  auto one = run(valid({"--max-sessions", "64", "--max-inflight", "64"}));
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(count(one.err,
                  "WARN  qv_provider_core::server] max_inflight_requests (64) must exceed "
                  "max_sessions (64); using 80\n"),
            1);
  // The default of 512 connections already exceeds the adjusted 80, so the second limit needs no
  // change.
  EXPECT_EQ(count(one.err, "max_connections ("), 0);

  auto both =
      run(valid({"--max-sessions", "64", "--max-inflight", "64", "--max-connections", "80"}));
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_EQ(count(both.err, "max_inflight_requests (64) must exceed max_sessions (64); using 80\n"),
            1);
  // The connection limit is compared with the adjusted 80, not with the 64 that was given. Checked
  // in the other order, 80 would exceed 64 and pass, leaving both limits equal. The new value of
  // 144 is 64 above the adjusted one.
  EXPECT_EQ(count(both.err,
                  "WARN  qv_provider_core::server] max_connections (80) must exceed "
                  "max_inflight_requests (80); using 144\n"),
            1);

  // The defaults of 64 sessions, 256 requests and 512 connections are already in rising order, so
  // nothing is adjusted.
  auto none = run(valid());
  EXPECT_EQ(none.err.find("must exceed"), std::string::npos);
}

}  // namespace
