// The notary's TLS client and exchange against a real nginx over a direct TCP relay, with
// record B assembled locally from the notary's tag shares: proves the handshake, the record
// layer, record B's tag and both request encodings before any provider is involved.
#include <gtest/gtest.h>

#include "notary/exchange.hpp"
#include "notary/h2_message.hpp"
#include "provider_core/result/httpresp/response.hpp"
#include "support/loopback_relay.hpp"
#include "support/nginx_fixture.hpp"

namespace {

using namespace qv::notary;

constexpr const char* kApiKey = "k-3f9a1c";
const std::string kDoc = R"({"data":{"id":"20","text":"just setting up my twttr"},"padding":")" +
                         std::string(3000, 'x') + "\"}";

class NginxExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv::test::NginxOptions o;
    o.api_key = kApiKey;
    o.documents.push_back({"/2/tweets/20", kDoc});
    auto fx = qv::test::NginxFixture::start(o);
    if (!fx) {
      start_error_ = fx.error().message();
      return;
    }
    fixture_ = std::move(*fx);
  }
  static void TearDownTestSuite() { fixture_.reset(); }
  void SetUp() override {
    if (!fixture_) GTEST_FAIL() << start_error_;
  }

  struct Run {
    std::string secret_name = "X-Api-Key";
    std::string secret_value = kApiKey;
    std::string path = "/2/tweets/20?tweet.fields=created_at";
    HeaderList before{{"Accept", "application/json"}};
    HeaderList after{{"User-Agent", "qv-notary-test"}};
    HeaderList extra_secret;
    bool h2 = false;
    bool insecure = false;
    bool real_ot = false;  // run the provider's OT receiver instead of combining shares directly
    std::string ca_file;   // default: the fixture's
    std::string host;      // default: the fixture's name
  };

  static qv::Result<ExchangeOutcome> exchange(const Run& run) {
    auto relay = qv::test::TcpRelay::connect(fixture_->port());
    if (!relay) return std::unexpected(relay.error());
    HeaderList secret{{run.secret_name, run.secret_value}};
    secret.insert(secret.end(), run.extra_secret.begin(), run.extra_secret.end());
    qv::Bytes record_b;
    if (run.h2) {
      const qv::Bytes block = hpack_literal_block(secret);
      record_b = h2_frame(0x9, 0, 1, block);
    } else {
      for (const auto& [n, v] : secret) {
        const std::string line = n + ": " + v + "\r\n";
        record_b.insert(record_b.end(), line.begin(), line.end());
      }
    }
    qv::test::LocalRecordBInjector direct(**relay, record_b);
    qv::test::OtRecordBInjector ot(**relay, record_b, std::string(32, 'e'));
    RecordBInjector& injector = run.real_ot ? static_cast<RecordBInjector&>(ot) : direct;
    ExchangePlan plan;
    plan.host = run.host.empty() ? fixture_->host() : run.host;
    plan.path = run.path;
    plan.headers_before = run.before;
    plan.headers_after = run.after;
    plan.record_b_len = record_b.size();
    plan.h2 = run.h2;
    plan.tls.ca_file = run.ca_file.empty() ? fixture_->ca_file() : run.ca_file;
    plan.tls.insecure = run.insecure;
    plan.wait_ms = 2000;
    plan.timeout = std::chrono::seconds(10);
    return run_exchange(**relay, injector, plan);
  }

  static inline std::unique_ptr<qv::test::NginxFixture> fixture_;
  static inline std::string start_error_;
};

TEST_F(NginxExchange, FetchesTheDocumentOverBothProtocolsAndCodings) {
  struct Case {
    const char* name;
    bool h2;
    const char* path;
    const char* accept_encoding;  // nullptr: none
    const char* expect_framing;   // substring of the delivered head
  } cases[] = {
      {"h1 identity", false, "/2/tweets/20?x=1", nullptr, "Content-Length:"},
      {"h1 gzip", false, "/2/tweets/20", "gzip", "Content-Encoding: gzip"},
      {"h1 chunked", false, "/chunked/2/tweets/20", nullptr, "Transfer-Encoding: chunked"},
      {"h2 identity", true, "/2/tweets/20?x=1", nullptr, "content-length: "},
      {"h2 gzip", true, "/2/tweets/20", "gzip", "content-encoding: gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    run.h2 = c.h2;
    run.path = c.path;
    if (c.accept_encoding) run.before.emplace_back("Accept-Encoding", c.accept_encoding);
    auto out = exchange(run);
    ASSERT_TRUE(out) << out.error().chain_text() << "\n" << fixture_->error_log();
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->tls.version, "TLSv1_3");
    EXPECT_TRUE(out->tls.cipher == "TLS_AES_128_GCM_SHA256" ||
                out->tls.cipher == "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(out->tls.alpn, c.h2 ? "h2" : "http/1.1");
    EXPECT_EQ(out->tls.cert_sha256.size(), 64u);
    const std::string text(qv::as_text(out->delivered));
    EXPECT_TRUE(text.starts_with(c.h2 ? "HTTP/2 200\r\n" : "HTTP/1.1 200 OK\r\n"))
        << text.substr(0, 200);
    EXPECT_NE(text.find(c.expect_framing), std::string::npos) << text.substr(0, 400);
    auto parsed = qv::core::parse_delivered_response(qv::as_text(out->delivered));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->is_http2, c.h2);
    EXPECT_EQ(std::string(qv::as_text(parsed->body)), kDoc);
  }
}

TEST_F(NginxExchange, RecordBThroughTheProviderOtReceiver) {
  // The whole tag protocol (OT over Ristretto255, tag mask). The largest block is covered with
  // the direct combination above; with OT it costs seconds of point arithmetic.
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h1");
    Run run;
    run.h2 = h2;
    run.real_ot = true;
    auto out = exchange(run);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->status, 200);
  }
}

TEST_F(NginxExchange, WrongCredentialInRecordBGives403) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h1");
    Run run;
    run.h2 = h2;
    run.secret_value = "wrong";
    auto out = exchange(run);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->status, 403);
  }
}

TEST_F(NginxExchange, LargestSecretBlockIsAccepted) {
  // 2048 bytes of secret headers in HTTP/1.1 form: the key plus one padding header.
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h1");
    Run run;
    run.h2 = h2;
    const std::size_t used = std::string("X-Api-Key: ").size() + std::string(kApiKey).size() + 2 +
                             std::string("X-Pad: ").size() + 2;
    run.extra_secret.emplace_back("X-Pad", std::string(2048 - used, 'p'));
    auto out = exchange(run);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->status, 200);
  }
}

TEST_F(NginxExchange, CertificateIsVerified) {
  Run run;
  run.ca_file = "/etc/ssl/certs/ca-certificates.crt";  // system store: does not know the test CA
  auto out = exchange(run);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("certificate verification failed"), std::string::npos)
      << out.error().message();

  run.insecure = true;  // the test-only switch skips it
  out = exchange(run);
  ASSERT_TRUE(out) << out.error().chain_text();
  EXPECT_EQ(out->status, 200);

  // Host names are matched against the certificate: its IP entry, and a name it lacks.
  Run by_ip;
  by_ip.host = "127.0.0.1";
  out = exchange(by_ip);
  ASSERT_TRUE(out) << out.error().chain_text();
  EXPECT_EQ(out->status, 200);
  Run other_name;
  other_name.host = "other.qv.test";
  out = exchange(other_name);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("certificate verification failed"), std::string::npos)
      << out.error().message();
}

}  // namespace
