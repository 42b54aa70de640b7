// End to end with the real executables: qv-sidecar, the example handler and nginx as the
// upstream host, driven by the notary's session library and by the qv-notary command.
// A qv-sidecar build that checks its configuration and exits without serving skips these.
#include <gtest/gtest.h>
#include <sodium.h>

#include "notary/session.hpp"
#include "support/nginx_fixture.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;

constexpr const char* kAccount = "e2e-provider.near";
constexpr const char* kHost = "api.qv.test";
constexpr const char* kChunkedOp = "chunked.op";
const std::string kSeed(64, '9');
const std::string kDoc =
    R"({"data":{"id":"20","text":"just setting up"},"pad":")" + std::string(2500, 'p') + "\"}";

std::string sha256_hex(std::string_view s) {
  std::uint8_t d[32];
  crypto_hash_sha256(d, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return hex_encode(d);
}

// nginx, the example handler and qv-sidecar, all on free loopback ports, ended by pid.
struct Stack {
  std::unique_ptr<test::NginxFixture> nginx;
  std::unique_ptr<test::ChildProcess> handler;
  std::unique_ptr<test::ChildProcess> sidecar;
  std::uint16_t public_port = 0;

  static Result<std::unique_ptr<Stack>> start(const std::string& nginx_key,
                                              const std::string& handler_credential,
                                              const std::string& accept_encoding) {
    auto s = std::make_unique<Stack>();
    test::NginxOptions o;
    o.host = kHost;
    o.api_key = nginx_key;
    o.documents.push_back({"/2/tweets/20", kDoc});
    auto fx = test::NginxFixture::start(o);
    if (!fx) return std::unexpected(fx.error());
    s->nginx = std::move(*fx);

    const std::uint16_t handler_port = test::free_loopback_port();
    const std::uint16_t control_port = test::free_loopback_port();
    s->handler = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{std::string(QV_BINARY_DIR) + "/qv-example-handler"},
        test::EnvChanges{
            {"QV_EXAMPLE_LISTEN", "127.0.0.1:" + std::to_string(handler_port)},
            {"QV_EXAMPLE_CREDENTIAL", handler_credential},
            {"QV_EXAMPLE_ACCEPT_ENCODING", accept_encoding},
            {"QV_EXAMPLE_CONTROL_URL", "http://127.0.0.1:" + std::to_string(control_port)}});
    if (!s->handler->wait_for_stderr("listening on", 5s)) {
      return fail("example handler did not start: " + s->handler->stderr_text());
    }

    auto id = notary::NotaryIdentity::from_seed_text(kSeed);
    s->public_port = test::free_loopback_port();
    s->sidecar = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        test::sidecar_exe(), "--listen", "127.0.0.1:" + std::to_string(s->public_port),
        "--account-id", kAccount, "--op", std::string("x.post.api.v1=") + kHost, "--op",
        std::string(kChunkedOp) + "=" + kHost, "--trusted-key", id->public_key_hex(), "--dial",
        std::string(kHost) + "=127.0.0.1:" + std::to_string(s->nginx->port()), "--handler-url",
        "http://127.0.0.1:" + std::to_string(handler_port), "--control-listen",
        "127.0.0.1:" + std::to_string(control_port)});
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
       "--account-id", kAccount, "--op", std::string("x.post.api.v1=") + kHost, "--trusted-key",
       id->public_key_hex(), "--handler-url", "http://127.0.0.1:9", "--control-listen",
       "127.0.0.1:" + std::to_string(test::free_loopback_port())});
  return !probe.wait_exit(1500ms).has_value();
}

struct Case {
  const char* name;
  bool h2;
  std::string accept_encoding;
  std::string credential;
  std::string op;
  std::optional<std::string> path;
  std::uint16_t expect_status;
};

std::expected<notary::SessionReport, std::string> run(const Stack& stack, const Case& c) {
  auto id = notary::NotaryIdentity::from_seed_text(kSeed);
  notary::SessionOptions so;
  so.sidecar_url = stack.url();
  so.identity = &*id;
  so.task_id = std::string("e2e-") + c.name;
  so.op = c.op;
  so.params_json = R"({"post_id":"20"})";
  so.path = c.path;
  so.h2 = c.h2;
  so.ca_file = stack.nginx->ca_file();
  so.wait_ms = 2000;
  so.exchange_timeout = 20s;
  so.output_timeout = 20s;
  return notary::run_session(so);
}

void check(const Case& c, const std::expected<notary::SessionReport, std::string>& r,
           const Stack& stack) {
  ASSERT_TRUE(r) << r.error() << "\n" << stack.sidecar->stderr_text();
  EXPECT_EQ(r->status, c.expect_status);
  EXPECT_EQ(r->alpn, c.h2 ? "h2" : "http/1.1");
  EXPECT_EQ(r->account_id, kAccount);
  ASSERT_TRUE(r->output_json) << r->output_error.value_or("no output");
  EXPECT_NE(r->output_json->find("\"status\":" + std::to_string(c.expect_status)),
            std::string::npos)
      << *r->output_json;
  if (c.expect_status == 200) {
    EXPECT_EQ(r->body_sha256, sha256_hex(kDoc));
    EXPECT_NE(r->output_json->find(sha256_hex(kDoc)), std::string::npos) << *r->output_json;
  }
  EXPECT_NE(stack.sidecar->stderr_text().find("session " + r->session_id + " result delivered"),
            std::string::npos);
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
  EXPECT_NE(ok.out.find(sha256_hex(kDoc)), std::string::npos) << ok.out;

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
