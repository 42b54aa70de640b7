// parse_args and build_config in process: list splitting and order, environment fallbacks,
// and the contents of the built configuration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <variant>

#include "sidecar/args.hpp"
#include "sidecar/config.hpp"
#include "sidecar/startup_checks.hpp"
#include "support/sample_keys.hpp"
#include "support/sidecar_process.hpp"

namespace {

using qv::sidecar::Args;

// Feeds parse_args an argument vector built in memory, so no process has to be started. The
// helpers supply the program name and the two required options, and each test names only what it
// is about. Options fall back to QV_ variables, which belong to the whole process, hence the
// clearing both before and after a test.
class ArgsTest : public ::testing::Test {
 protected:
  // No QV_ variable of the caller's, nor one a test sets, reaches another test.
  void SetUp() override { clear_qv_environment(); }
  void TearDown() override { clear_qv_environment(); }
  static void clear_qv_environment() {
    // Only the listed names are removed: a variable that parse_args reads but that is absent from
    // this list would leak between tests.
    for (const auto& name : qv::test::qv_environment_names()) unsetenv(name.c_str());
  }

  static std::expected<Args, int> parse(std::vector<std::string> args) {
    // parse_args expects the program name at index 0, as in a real argv, so it goes in front of
    // the options.
    args.insert(args.begin(), "qv-sidecar");
    std::vector<const char*> argv;
    // These pointers refer to the strings held by args, so args must not change after this loop.
    // They are valid only until parse returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    return qv::sidecar::parse_args(static_cast<int>(argv.size()), argv.data());
  }
  static std::vector<std::string> required() {
    return {"--account-id", "p.near", "--handler-url", "http://127.0.0.1:1"};
  }
  static std::vector<std::string> with_required(std::vector<std::string> more) {
    auto a = required();
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

TEST_F(ArgsTest, DefaultsAsDocumented) {
  auto a = parse(required());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->listen, "127.0.0.1:8787");
  EXPECT_EQ(a->control_listen, "127.0.0.1:8788");
  EXPECT_EQ(a->handler_timeout_secs, 60u);
  EXPECT_EQ(a->drain_timeout_secs, 0u);
  EXPECT_EQ(a->key_poll_secs, 60u);
  EXPECT_EQ(a->key_stale_secs, 600u);
  EXPECT_EQ(a->max_sessions, 64u);
  EXPECT_EQ(a->max_inflight, 256u);
  EXPECT_EQ(a->max_connections, 512u);
  // The per-IP limits stay empty here instead of taking a number. With --max-per-ip absent, the 8
  // seen in BuiltConfigurationContents appears only once build_config has run.
  EXPECT_FALSE(a->max_per_ip);
  EXPECT_FALSE(a->max_connections_per_ip);
  EXPECT_FALSE(a->contract);
  EXPECT_FALSE(a->control_token);
  EXPECT_FALSE(a->trust_pending_builds);
  EXPECT_TRUE(a->ops.empty());
}

TEST_F(ArgsTest, ListsRepeatSplitAtCommasAndKeepOrder) {
  // The names are deliberately out of alphabetical order: "b=h,a=h" followed by "c=h" must give b,
  // a, c, so sorting would fail the test.
  auto a = parse(with_required({"--op", "b=h,a=h", "--op", "c=h", "--dial", "x=1.2.3.4:5"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ops, (std::vector<std::string>{"b=h", "a=h", "c=h"}));
  EXPECT_EQ(a->dial, (std::vector<std::string>{"x=1.2.3.4:5"}));
}

TEST_F(ArgsTest, EnvironmentOnlyWhenTheOptionIsAbsent) {
  setenv("QV_OPS", "e1=h,e2=h", 1);
  // An explicit zero has to arrive as an optional holding 0, not as an empty one, or it could not
  // be told from an unset limit.
  setenv("QV_MAX_PER_IP", "0", 1);
  setenv("QV_CONTROL_TOKEN", "from-the-environment", 1);
  setenv("QV_DRAIN_TIMEOUT_SECS", "30", 1);
  auto env = parse(required());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->drain_timeout_secs, 30u);
  EXPECT_EQ(env->ops, (std::vector<std::string>{"e1=h", "e2=h"}));
  EXPECT_EQ(env->max_per_ip, std::optional<std::uint64_t>(0));
  EXPECT_EQ(env->control_token, "from-the-environment");
  // The variables set above are still in place, so this shows the command line winning. For the
  // list it replaces: e1 and e2 are not merged with c.
  auto cli =
      parse(with_required({"--op", "c=h", "--max-per-ip", "3", "--drain-timeout-secs", "5"}));
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->drain_timeout_secs, 5u);
  EXPECT_EQ(cli->ops, (std::vector<std::string>{"c=h"}));
  EXPECT_EQ(cli->max_per_ip, std::optional<std::uint64_t>(3));
}

TEST_F(ArgsTest, TrustPendingFlagAndItsBooleanVariable) {
  EXPECT_TRUE(parse(with_required({"--trust-pending-builds"}))->trust_pending_builds);
  for (auto [text, value] : {std::pair{"true", true}, std::pair{"1", true},
                             std::pair{"false", false}, std::pair{"0", false}}) {
    // The last argument makes setenv overwrite. Without it the first "true" would stay in place
    // and both false cases would fail.
    setenv("QV_TRUST_PENDING_BUILDS", text, 1);
    auto a = parse(required());
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->trust_pending_builds, value) << text;
  }
}

TEST_F(ArgsTest, BuiltConfigurationContents) {
  // Mixes bare names, which get their upstream host from build_config, with a name=host pair that
  // brings its own. The spaces around "custom=up.example" must be gone from the result.
  auto a = parse(with_required(
      {"--op", "x.user.timeline.html.v1, custom=up.example ", "--op", "x.post.api.v1",
       "--trusted-key", qv::test::kSecondSampleTrustedKey + "," + qv::test::kSampleTrustedKey,
       "--dial", "h=127.0.0.1:1,h=127.0.0.1:2,=127.0.0.1:3", "--listen", "0.0.0.0:0",
       "--max-connections-per-ip", "7", "--handler-timeout-secs", "5", "--key-poll-secs", "6",
       "--key-stale-secs", "7"}));
  ASSERT_TRUE(a);
  auto c = qv::sidecar::build_config(*a);
  ASSERT_TRUE(c) << c.error().chain_text();
  ASSERT_EQ(c->ops.size(), 3u);
  EXPECT_EQ(c->ops[0], (qv::core::OpSpec{"x.user.timeline.html.v1", "syndication.twitter.com"}));
  EXPECT_EQ(c->ops[1], (qv::core::OpSpec{"custom", "up.example"}));
  EXPECT_EQ(c->ops[2], (qv::core::OpSpec{"x.post.api.v1", "api.x.com"}));
  const auto* st = std::get_if<qv::core::StaticKeySource>(&c->relay.key_source);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->keys.size(), 2u);
  // The second sample key was passed first, so the leading bytes show that the keys keep the order
  // of the command line.
  EXPECT_EQ(st->keys[0][0], 0x3d);
  EXPECT_EQ(st->keys[1][0], 0xd7);
  const qv::core::RelayServerSettings& server = c->relay.server;
  ASSERT_TRUE(server.dial);
  // "h" is given twice and the later address, port 2, wins. The entry with nothing before "=" is
  // kept under an empty name.
  EXPECT_EQ(*server.dial, (qv::core::DialMap{{"h", "127.0.0.1:2"}, {"", "127.0.0.1:3"}}));
  EXPECT_EQ(server.max_open_requests_per_ip, 8u);
  EXPECT_EQ(server.http.max_connections_per_ip, 7u);
  EXPECT_EQ(c->handler_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->relay.key_poll_interval, std::chrono::seconds(6));
  EXPECT_EQ(c->relay.key_stale_after, std::chrono::seconds(7));
  EXPECT_EQ(server.fetch_wait, std::chrono::seconds(10));
  EXPECT_EQ(server.result_wait, std::chrono::seconds(30));
  EXPECT_EQ(server.session_idle_limit, std::chrono::seconds(60));

  EXPECT_EQ(server.http.request_read_deadline, std::chrono::seconds(10));
  EXPECT_EQ(server.connect_timeout, std::chrono::seconds(5));
}

TEST_F(ArgsTest, NearUrlsAreTrimmedAndBlankOnesDropped) {
  auto a = parse(with_required({"--near-rpc-url", " https://a.example ,, ", "--near-rpc-url",
                                "https://b.example", "--contract", "providers.near"}));
  ASSERT_TRUE(a);
  auto c = qv::sidecar::build_config(*a);
  ASSERT_TRUE(c) << c.error().chain_text();
  const auto* near = std::get_if<qv::core::NearKeySource>(&c->relay.key_source);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->rpc_urls, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(near->contract, "providers.near");
}

TEST(ControlToken, RandomTokenIsFreshLowerHex) {
  // No token and an empty token are treated alike: each call generates a new one of 64 hex digits,
  // that is 32 bytes. A given token of 16 characters comes back unchanged.
  auto a = qv::sidecar::resolve_control_token(std::nullopt);
  auto b = qv::sidecar::resolve_control_token(std::string());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*qv::sidecar::resolve_control_token(std::string(16, 'k')), std::string(16, 'k'));
}

}  // namespace
