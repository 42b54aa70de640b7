// The whole notary session driver (signed HTTP calls, tls route relay, tag1/tag2, proof, sealed
// result, output, close) against a provider stand-in built from the provider-side pieces, with
// nginx as the upstream host.
#include <gtest/gtest.h>
#include <sodium.h>

#include "notary/session.hpp"
#include "support/fake_provider.hpp"
#include "support/nginx_fixture.hpp"

namespace {

using namespace qv::notary;

// The key nginx accepts: a run with this credential gets 200, another value gets 403.
constexpr const char* kKey = "k-77c1";
// The long run of one letter gives gzip something to shrink. The tests compare against this plain
// text, so the body has to come out decoded whichever encoding was asked for.
const std::string kDoc =
    R"({"data":{"id":"20","text":"hello"},"meta":")" + std::string(1500, 'm') + "\"}";

class SessionAgainstFakeProvider : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one nginx. A failed start leaves nginx_ null, and
  // SetUp() then fails the test before run() can dereference it.
  static void SetUpTestSuite() {
    qv::test::NginxOptions o;
    o.api_key = kKey;
    o.documents.push_back({"/2/tweets/20", kDoc});
    auto fx = qv::test::NginxFixture::start(o);
    if (fx) nginx_ = std::move(*fx);
  }
  // Stops nginx when the suite ends instead of leaving it to the destruction of statics at process
  // exit.
  static void TearDownTestSuite() { nginx_.reset(); }
  void SetUp() override { ASSERT_TRUE(nginx_) << "nginx fixture did not start"; }

  // Both ends of one session: what the notary reports, and what the provider recorded.
  struct Outcome {
    std::expected<SessionReport, std::string> report;
    qv::test::FakeProviderRecord provider;
  };

  // Runs one session against a new provider, so the record holds the requests of this session
  // alone. The secret header sits between the two groups of public ones.
  static Outcome run(bool h2, std::string credential, std::string op = "x.post.api.v1",
                     qv::proto::HeaderList before = {{"Accept", "application/json"}}) {
    auto id = NotaryIdentity::from_seed_text(std::string(64, '3'));
    qv::test::FakeProviderOptions po;
    po.host = nginx_->host();
    po.upstream_port = nginx_->port();
    po.headers_before = std::move(before);
    po.secret = {{"X-Api-Key", credential}};
    po.headers_after = {{"User-Agent", "fake-handler"}};
    // The provider trusts the identity that signs the calls below, so the signature check is not
    // what a failing test runs into.
    po.trusted_key = id->public_key();
    auto provider = qv::test::FakeProvider::start(po);
    EXPECT_TRUE(provider);
    SessionOptions so;
    so.sidecar_url = (*provider)->url();
    // A raw pointer to the local id, which stays alive until run_session() has returned.
    so.identity = &*id;
    so.task_id = "task-1";
    so.op = op;
    so.params_json = R"({ "post_id": "20" })";
    so.h2 = h2;
    so.ca_file = nginx_->ca_file();
    so.wait_ms = 2000;
    so.exchange_timeout = std::chrono::seconds(10);
    so.output_timeout = std::chrono::seconds(5);
    // The session has to finish before record() is read in the return statement, while the
    // provider still exists.
    auto report = run_session(so);
    return {std::move(report), (*provider)->record()};
  }

  // Computes the expected digest directly with libsodium, apart from the session code that it
  // checks.
  static std::string sha256_hex(std::string_view s) {
    std::uint8_t d[32];
    crypto_hash_sha256(d, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return qv::hex_encode(d);
  }

  static inline std::unique_ptr<qv::test::NginxFixture> nginx_;
};

TEST_F(SessionAgainstFakeProvider, CompletesOverBothProtocols) {
  struct Case {
    const char* name;
    bool h2;
    const char* encoding;
  } cases[] = {
      {"h1 gzip", false, "gzip"}, {"h2 identity", true, nullptr}, {"h2 gzip", true, "gzip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::proto::HeaderList before{{"Accept", "application/json"}};
    // A null encoding sends no Accept-Encoding header at all, which is the identity case.
    if (c.encoding) before.emplace_back("Accept-Encoding", c.encoding);
    auto out = run(c.h2, kKey, "x.post.api.v1", before);
    ASSERT_TRUE(out.report) << out.report.error();
    const SessionReport& r = *out.report;
    EXPECT_TRUE(out.provider.result_accepted) << out.provider.result_error;
    EXPECT_EQ(out.provider.parsed_status, 200);
    EXPECT_EQ(out.provider.parsed_http2, c.h2);
    EXPECT_EQ(out.provider.parsed_body, kDoc);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.alpn, c.h2 ? "h2" : "http/1.1");
    EXPECT_EQ(r.body_sha256, sha256_hex(kDoc));
    EXPECT_EQ(r.account_id, "provider.test");
    // rfind() with position 0 can match only at the start, so this is a prefix test; the field
    // list after "tweet.fields=" is left open.
    EXPECT_EQ(r.path.rfind("/2/tweets/20?tweet.fields=", 0), 0u);
    ASSERT_TRUE(r.output_json);
    EXPECT_NE(r.output_json->find(sha256_hex(kDoc)), std::string::npos);
    EXPECT_FALSE(r.output_error);
    // Neighbouring steps of the same name are folded into one: tls, tls, proof becomes tls, proof.
    // A step that came back later would still show up twice and fail the comparison.
    std::vector<std::string> names;
    for (const auto& s : r.steps)
      if (names.empty() || names.back() != s.name) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"provider", "open", "tls", "proof", "result",
                                               "output", "close"}));
    // Every session call after the description was a signed POST, ending with close.
    ASSERT_FALSE(out.provider.requests.empty());
    EXPECT_EQ(out.provider.requests.back(), "POST /v2/sessions/" + r.session_id + "/close");
  }
}

TEST_F(SessionAgainstFakeProvider, WrongCredentialIsStillAProvenResponse) {
  // A 403 from the upstream is an answer like any other: the session completes, and both sides
  // must agree on the status.
  auto out = run(false, "not-the-key");
  ASSERT_TRUE(out.report) << out.report.error();
  EXPECT_EQ(out.report->status, 403);
  EXPECT_TRUE(out.provider.result_accepted) << out.provider.result_error;
  EXPECT_EQ(out.provider.parsed_status, 403);
}

TEST_F(SessionAgainstFakeProvider, RefusalNamesTheStepAndTheProvidersMessage) {
  auto out = run(false, kKey, "x.other.v1");
  ASSERT_FALSE(out.report);
  EXPECT_EQ(out.report.error(), "open: HTTP 404: op x.other.v1 is not served by this provider");
}

}  // namespace
