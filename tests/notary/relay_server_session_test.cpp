// End to end in one process: the provider's Relay API server and control API (as the sidecar
// starts them), the example handler executable, nginx as the upstream host, and the notary's
// session driver. Covers h1/h2, gzip, chunked, a refused credential and the largest secret block.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "notary/session.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/ops/op_table.hpp"
#include "provider_core/routes/route_wiring.hpp"
#include "provider_core/server/relay_server.hpp"
#include "sidecar/control_api.hpp"
#include "sidecar/handler_client.hpp"
#include "sidecar/startup.hpp"
#include "support/e2e_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;

constexpr const char* kAccount = "provider.e2e.near";
// One token goes to three places in start(): the control API that expects it, the handler process,
// and the handler client. They have to agree.
constexpr const char* kToken = "control-token-for-e2e-tests";
using test::kChunkedOp;
using test::kE2eHost;

// A provider in-process: control API, handler client to the example handler, Relay API server.
struct Provider {
  // The control API and the handler client are given this same registry object, so both work on
  // one set of entries.
  std::shared_ptr<sidecar::HandlerRegistry> registry = std::make_shared<sidecar::HandlerRegistry>();
  std::unique_ptr<sidecar::ControlApi> control;
  std::unique_ptr<core::RelayServer> relay;
  test::ExampleHandler handler;

  static Result<std::unique_ptr<Provider>> start(const std::array<std::uint8_t, 32>& notary_key,
                                                 std::uint16_t upstream_port,
                                                 const std::string& credential,
                                                 const std::string& accept_encoding) {
    auto p = std::make_unique<Provider>();
    sidecar::ControlApiSettings cs;
    cs.listen = *net::SocketAddress::parse("127.0.0.1:0");
    cs.token = kToken;
    auto control = sidecar::ControlApi::bind(std::move(cs), p->registry);
    if (!control) return std::unexpected(control.error());
    p->control = std::move(*control);

    const std::string control_url = sidecar::control_url_for(p->control->local_address());
    auto handler = test::start_example_handler(credential, accept_encoding, control_url, kToken);
    if (!handler) return std::unexpected(handler.error());
    p->handler = std::move(*handler);

    sidecar::HandlerClientSettings hs;
    hs.handler_url = p->handler.url();
    hs.control_url = control_url;
    hs.control_token = kToken;
    hs.timeout = 20s;
    auto client = std::make_shared<sidecar::HandlerClient>(hs, p->registry);
    auto ops = std::make_shared<core::OpTable>();
    if (auto st = ops->add({"x.post.api.v1", kE2eHost, client}); !st)
      return std::unexpected(st.error());
    if (auto st = ops->add({kChunkedOp, kE2eHost, client}); !st) return std::unexpected(st.error());

    core::RelayServerSettings rs;
    rs.account_id = kAccount;
    rs.op_names = {"x.post.api.v1", kChunkedOp};
    rs.http.listen = {*net::SocketAddress::parse("127.0.0.1:0")};
    rs.result_wait = 15s;
    rs.http.socket_timeout = 5s;
    rs.dial = std::make_shared<const core::DialMap>(
        core::DialMap{{kE2eHost, "127.0.0.1:" + std::to_string(upstream_port)}});
    auto relay = core::RelayServer::start(std::move(rs),
                                          core::NotaryKeySet::make_static({notary_key}, false),
                                          core::make_route_actions(ops));
    if (!relay) return std::unexpected(relay.error());
    p->relay = std::move(*relay);
    if (auto st = p->control->start(); !st) return std::unexpected(st.error());
    return p;
  }

  std::string url() const { return "http://" + relay->local_address().to_string(); }

  // Without this body the members would go in reverse order of declaration, the handler first.
  // Here the relay stops first, then the control API, and the handler process last. After a failed
  // start() relay or control may still be null, and resetting a null unique_ptr does nothing.
  ~Provider() {
    relay.reset();
    control.reset();
    handler.process.reset();
  }
};

class RelayServerSession : public ::testing::Test {
 protected:
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. The null
  // result carries the failure to the caller, which asserts on it. fx.error() is evaluated only
  // when the expectation fails.
  static std::unique_ptr<test::NginxFixture> start_nginx(const std::string& key) {
    auto fx = test::start_e2e_nginx(key);
    EXPECT_TRUE(fx) << fx.error().message();
    return fx ? std::move(*fx) : nullptr;
  }

  using Case = test::E2eCase;

  static test::SessionOutcome run(const Case& c, const test::NginxFixture& nginx,
                                  const std::function<void(notary::SessionOptions&)>& adjust = {}) {
    auto id = notary::NotaryIdentity::from_seed_text(std::string(64, '5'));
    auto provider =
        Provider::start(id->public_key(), nginx.port(), c.credential, c.accept_encoding);
    if (!provider) return std::unexpected("provider: " + provider.error().chain_text());
    return test::run_e2e_session(c, (*provider)->url(), *id, nginx.ca_file(), adjust);
  }

  // A failed ASSERT here leaves check() but not the calling test, so the loop over the cases goes
  // on with the next one.
  static void check(const Case& c, const test::SessionOutcome& r) {
    ASSERT_TRUE(test::report_matches(c, r, kAccount));
    // The handler's data_id is looked for in the 200 cases alone; a 403 case still has to match
    // the report and end with "close".
    if (c.expect_status == 200) {
      EXPECT_NE(r->output_json->find("\"data_id\":\"20\""), std::string::npos) << *r->output_json;
    }
    EXPECT_EQ(r->steps.back().name, "close");
  }
};

TEST_F(RelayServerSession, WholeSessionsThroughTheProvider) {
  auto nginx = start_nginx("k-e2e-1");
  ASSERT_TRUE(nginx);
  const std::string key = "k-e2e-1";
  // The credential column is what the handler sends, while nginx accepts "k-e2e-1". The "wrong"
  // rows therefore expect a completed session that reports status 403, not a failed one.
  const Case cases[] = {
      // name, h2, Accept-Encoding, credential, op, path, expected status
      {"h1", false, "", key, "x.post.api.v1", std::nullopt, 200},
      {"h2-gzip", true, "gzip", key, "x.post.api.v1", std::nullopt, 200},
      {"h1-gzip", false, "gzip", key, "x.post.api.v1", std::nullopt, 200},
      {"h2", true, "", key, "x.post.api.v1", std::nullopt, 200},
      {"h1-chunked", false, "", key, kChunkedOp, "/chunked/2/tweets/20", 200},
      {"h1-403", false, "", "wrong", "x.post.api.v1", std::nullopt, 403},
      {"h2-403", true, "", "wrong", "x.post.api.v1", std::nullopt, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, run(c, *nginx));
  }
}

// With a second connection (tag1 beside the head's upload, the output wait beside the result)
// or with one, a session takes the same steps in the same order. A refused result fails the
// session at the result step at once: the output wait already out beside it is ended (by the
// handler's failure or the close) and joined.
TEST_F(RelayServerSession, OneConnectionOrTwoSameStepsAndARefusedResultEndsTheOutputWait) {
  auto nginx = start_nginx("k-e2e-1");
  ASSERT_TRUE(nginx);
  const Case c{"h1", false, "", "k-e2e-1", "x.post.api.v1", std::nullopt, 200};
  std::vector<std::vector<std::string>> steps;
  for (const bool concurrent : {true, false}) {
    SCOPED_TRACE(concurrent ? "two connections" : "one connection");
    auto r = run(c, *nginx, [&](notary::SessionOptions& o) { o.concurrent_calls = concurrent; });
    check(c, r);
    if (!r) return;
    steps.emplace_back();
    for (const auto& s : r->steps) steps.back().push_back(s.name);
  }
  EXPECT_EQ(steps[0], steps[1]);

  const auto start = std::chrono::steady_clock::now();
  auto refused = run(c, *nginx, [](notary::SessionOptions& o) {
    o.epoch = static_cast<std::uint64_t>(std::time(nullptr)) / 86400 - 5;
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("result: HTTP 400")) << refused.error();
  // An output poll left waiting would hold the session for its 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(RelayServerSession, RefusalNamesTheStepAndTheProvidersMessage) {
  auto nginx = start_nginx("k-e2e-1");
  ASSERT_TRUE(nginx);
  // This op is in neither list filled by start(), so the session stops at its open step and there
  // is no report to pass to check().
  const Case c{"unserved-op", false, "", "k-e2e-1", "x.other.v1", std::nullopt, 200};
  auto r = run(c, *nginx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open: HTTP 404: op x.other.v1 is not served by this provider");
}

TEST_F(RelayServerSession, NotaryCommandReportsJsonAndFailsClearly) {
  auto nginx = start_nginx("k-cli");
  ASSERT_TRUE(nginx);
  // The same seed gives the provider its trusted public key and the command its private key
  // through QV_NOTARY_KEY, so the two sides match.
  const std::string seed(64, '5');
  auto id = notary::NotaryIdentity::from_seed_text(seed);
  auto provider = Provider::start(id->public_key(), nginx->port(), "k-cli", "gzip");
  ASSERT_TRUE(provider) << provider.error().chain_text();
  const std::string exe = std::string(QV_BINARY_DIR) + "/qv-notary";
  const std::vector<std::string> args{
      exe,        "--sidecar",           (*provider)->url(), "--op",          "x.post.api.v1",
      "--params", R"({"post_id":"20"})", "--ca-file",        nginx->ca_file()};

  // Works on a copy, so flags added for one run do not reach the later runs that use args as it
  // stands.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  auto json = test::run_process(with({"--h2", "--json"}), {{"QV_NOTARY_KEY", seed}}, 60s);
  ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
  EXPECT_NE(json.out.find("\"status\":200"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"alpn\":\"h2\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"output\":{\"op\":\"x.post.api.v1\""), std::string::npos) << json.out;

  auto human = test::run_process(args, {{"QV_NOTARY_KEY", seed}}, 60s);
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  // Each piece of text is searched for on its own, so this checks presence and not order.
  for (const char* line :
       {"[provider] provider.e2e.near serves", "[open] session ", "[tls] TLS 1.3 handshake done",
        "[proof] status 200", "[result] accepted", "[output] handler output",
        "[close] session closed", "output: {"}) {
    EXPECT_NE(human.out.find(line), std::string::npos) << line << "\n" << human.out;
  }

  // A key the provider does not trust: the open step fails with the provider's message.
  auto refused = test::run_process(args, {{"QV_NOTARY_KEY", std::string(64, '1')}}, 60s);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("failed at open: HTTP 401: unauthorized: untrusted key"),
            std::string::npos)
      << refused.err;
  // Exit code 2 sets a missing key apart from a session that was started and refused, which gave 1
  // above.
  auto no_key = test::run_process(args, {{"QV_NOTARY_KEY", std::nullopt}}, 10s);
  EXPECT_EQ(no_key.exit_code, 2);
}

TEST_F(RelayServerSession, LargestSecretBlock) {
  // "X-Api-Key: " + credential + CRLF is the whole secret block: 2047 bytes, the most whose
  // HPACK form (one byte longer) also stays within 2048 bytes, as a fetch requires.
  const std::string credential(2047 - 13, 'c');
  // nginx gets the same 2034-character credential (2047 less 11 for "X-Api-Key: " and 2 for CRLF),
  // so 200 is expected. With the inner type byte the record is 2048 bytes, or 128 blocks of 16,
  // and 128 OTs per block make 16384.
  auto nginx = start_nginx(credential);
  ASSERT_TRUE(nginx);
  // One protocol only: 16384 OTs cost seconds of point arithmetic; the h2 framing of a block
  // this size is covered by the exchange tests.
  const Case c{"h1-2047", false, "", credential, "x.post.api.v1", std::nullopt, 200};
  check(c, run(c, *nginx));
}

}  // namespace
