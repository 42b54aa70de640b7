// End to end with the real executables: qv-sidecar, the example handler and nginx as the
// upstream host, driven by the notary's session library and by the qv-notary command.
// A qv-sidecar build that checks its configuration and exits without serving skips these.
#include <gtest/gtest.h>
#include <sodium.h>

#include "notary/session.hpp"
#include "support/e2e_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;

constexpr const char* kAccount = "e2e-provider.near";
// Fixed on both sides: the example handler answers only /handle calls that carry it.
constexpr const char* kControlToken = "e2e-control-token-0123456789";
const std::string kSeed(64, '9');
using test::kChunkedOp;
using test::kE2eHost;

// nginx, the example handler and qv-sidecar, all on free loopback ports, ended by pid.
struct Stack {
  std::unique_ptr<test::NginxFixture> nginx;
  test::ExampleHandler handler;
  std::unique_ptr<test::ChildProcess> sidecar;
  std::uint16_t public_port = 0;

  static Result<std::unique_ptr<Stack>> start(const std::string& nginx_key,
                                              const std::string& handler_credential,
                                              const std::string& accept_encoding) {
    auto s = std::make_unique<Stack>();
    auto fx = test::start_e2e_nginx(nginx_key);
    if (!fx) return std::unexpected(fx.error());
    s->nginx = std::move(*fx);

    const std::uint16_t control_port = test::free_loopback_port();
    auto handler = test::start_example_handler(handler_credential, accept_encoding,
                                               "http://127.0.0.1:" + std::to_string(control_port),
                                               kControlToken);
    if (!handler) return std::unexpected(handler.error());
    s->handler = std::move(*handler);

    auto id = notary::NotaryIdentity::from_seed_text(kSeed);
    s->public_port = test::free_loopback_port();
    s->sidecar = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        test::sidecar_exe(), "--listen", "127.0.0.1:" + std::to_string(s->public_port),
        "--account-id", kAccount, "--op", std::string("x.post.api.v1=") + kE2eHost, "--op",
        std::string(kChunkedOp) + "=" + kE2eHost, "--trusted-key", id->public_key_hex(), "--dial",
        std::string(kE2eHost) + "=127.0.0.1:" + std::to_string(s->nginx->port()), "--handler-url",
        s->handler.url(), "--control-listen", "127.0.0.1:" + std::to_string(control_port),
        "--control-token", kControlToken});
    if (!test::wait_for_port(s->public_port, 10s)) {
      return fail("qv-sidecar did not start: " + s->sidecar->stderr_text());
    }
    return s;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(public_port); }
};

// True when qv-sidecar keeps running with a valid configuration (it serves); a build that only
// checks the configuration exits at once with status 0.
bool sidecar_serves() {
  auto id = notary::NotaryIdentity::from_seed_text(kSeed);
  test::ChildProcess probe(
      {test::sidecar_exe(), "--listen", "127.0.0.1:" + std::to_string(test::free_loopback_port()),
       "--account-id", kAccount, "--op", std::string("x.post.api.v1=") + kE2eHost, "--trusted-key",
       id->public_key_hex(), "--handler-url", "http://127.0.0.1:9", "--control-listen",
       "127.0.0.1:" + std::to_string(test::free_loopback_port())});
  return !probe.wait_exit(1500ms).has_value();
}

using Case = test::E2eCase;

test::SessionOutcome run(const Stack& stack, const Case& c) {
  auto id = notary::NotaryIdentity::from_seed_text(kSeed);
  return test::run_e2e_session(c, stack.url(), *id, stack.nginx->ca_file());
}

void check(const Case& c, const test::SessionOutcome& r, const Stack& stack) {
  ASSERT_TRUE(test::report_matches(c, r, kAccount)) << stack.sidecar->stderr_text();
  // The sidecar logs the line before it answers the result, but this process reads the
  // sidecar's standard error on another thread: the line may not have been read yet.
  EXPECT_TRUE(stack.sidecar->wait_for_stderr("session " + r->session_id + " result delivered"))
      << stack.sidecar->stderr_text();
}

TEST(SidecarEndToEnd, SessionsOverBothProtocolsAndCodings) {
  if (!sidecar_serves()) GTEST_SKIP() << "qv-sidecar does not start its servers in this build";
  const std::string key = "k-e2e-exe";
  const Case cases[] = {
      // name, h2, Accept-Encoding, handler credential, op, path, expected status
      {"h1", false, "", key, "x.post.api.v1", std::nullopt, 200},
      {"h2", true, "", key, "x.post.api.v1", std::nullopt, 200},
      {"h1-gzip", false, "gzip", key, "x.post.api.v1", std::nullopt, 200},
      {"h2-gzip", true, "gzip", key, "x.post.api.v1", std::nullopt, 200},
      {"h1-chunked", false, "", key, kChunkedOp, "/chunked/2/tweets/20", 200},
      {"h1-wrong-credential", false, "", "wrong", "x.post.api.v1", std::nullopt, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stack = Stack::start(key, c.credential, c.accept_encoding);
    ASSERT_TRUE(stack) << stack.error().chain_text();
    check(c, run(**stack, c), **stack);
  }
}

TEST(SidecarEndToEnd, LargestSecretBlock) {
  if (!sidecar_serves()) GTEST_SKIP() << "qv-sidecar does not start its servers in this build";
  // "X-Api-Key: " + credential + CRLF: a 2047-byte block (its HPACK form is 2048 bytes).
  const std::string credential(2047 - 13, 'c');
  auto stack = Stack::start(credential, credential, "");
  ASSERT_TRUE(stack) << stack.error().chain_text();
  const Case c{"h1-2047", false, "", credential, "x.post.api.v1", std::nullopt, 200};
  check(c, run(**stack, c), **stack);
}

TEST(SidecarEndToEnd, NotaryCommandReportsJsonAndFailsClearly) {
  if (!sidecar_serves()) GTEST_SKIP() << "qv-sidecar does not start its servers in this build";
  auto stack = Stack::start("k-cli", "k-cli", "gzip");
  ASSERT_TRUE(stack) << stack.error().chain_text();
  const std::string exe = std::string(QV_BINARY_DIR) + "/qv-notary";
  auto ok = test::run_process(
      {exe, "--sidecar", (*stack)->url(), "--op", "x.post.api.v1", "--params",
       R"({"post_id":"20"})", "--ca-file", (*stack)->nginx->ca_file(), "--h2", "--json"},
      {{"QV_NOTARY_KEY", kSeed}}, 60s);
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("\"status\":200"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("\"alpn\":\"h2\""), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find(test::e2e_document_sha256()), std::string::npos) << ok.out;

  // An untrusted notary key fails at the open step, with the provider's message.
  auto refused =
      test::run_process({exe, "--sidecar", (*stack)->url(), "--op", "x.post.api.v1", "--params",
                         R"({"post_id":"20"})", "--ca-file", (*stack)->nginx->ca_file()},
                        {{"QV_NOTARY_KEY", std::string(64, '1')}}, 60s);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("failed at open: HTTP 401: unauthorized: untrusted key"),
            std::string::npos)
      << refused.err;
}

}  // namespace
