// Whole sessions against the real executables (nginx upstream, the example handler, qv-sidecar
// with its operator listener): one that completes, one the notary gives up on, one whose result
// is refused. The counters and histograms move as expected, promtool accepts the exposition
// before and after, and a real Prometheus server scraping the sidecar reports the sessions.
#include <gtest/gtest.h>
#include <signal.h>

#include <simdjson.h>

#include <fstream>
#include <thread>

#include "http_get.hpp"
#include "notary/session.hpp"
#include "support/nginx_fixture.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;

constexpr const char* kAccount = "metrics-provider.near";
constexpr const char* kHost = "api.qv.test";
const std::string kSeed(64, '7');
const std::string kKey = "k-metrics";

// nginx, the example handler and qv-sidecar with --metrics-listen, on free loopback ports.
struct Stack {
  std::unique_ptr<test::NginxFixture> nginx;
  std::unique_ptr<test::ChildProcess> handler;
  std::unique_ptr<test::ChildProcess> sidecar;
  std::uint16_t public_port = 0;
  std::string metrics_address;

  static Result<std::unique_ptr<Stack>> start() {
    auto s = std::make_unique<Stack>();
    test::NginxOptions o;
    o.host = kHost;
    o.api_key = kKey;
    o.documents.push_back({"/2/tweets/20", R"({"data":{"id":"20","text":"hello"}})"});
    auto fx = test::NginxFixture::start(o);
    if (!fx) return std::unexpected(fx.error());
    s->nginx = std::move(*fx);

    const std::uint16_t handler_port = test::free_loopback_port();
    const std::uint16_t control_port = test::free_loopback_port();
    s->handler = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{std::string(QV_BINARY_DIR) + "/qv-example-handler"},
        test::EnvChanges{
            {"QV_EXAMPLE_LISTEN", "127.0.0.1:" + std::to_string(handler_port)},
            {"QV_EXAMPLE_CREDENTIAL", kKey},
            {"QV_EXAMPLE_CONTROL_URL", "http://127.0.0.1:" + std::to_string(control_port)}});
    if (!s->handler->wait_for_stderr("listening on", 5s))
      return fail("example handler did not start: " + s->handler->stderr_text());

    auto id = notary::NotaryIdentity::from_seed_text(kSeed);
    s->public_port = test::free_loopback_port();
    s->sidecar = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        test::sidecar_exe(), "--listen", "127.0.0.1:" + std::to_string(s->public_port),
        "--account-id", kAccount, "--op", std::string("x.post.api.v1=") + kHost, "--trusted-key",
        id->public_key_hex(), "--dial",
        std::string(kHost) + "=127.0.0.1:" + std::to_string(s->nginx->port()), "--handler-url",
        "http://127.0.0.1:" + std::to_string(handler_port), "--control-listen",
        "127.0.0.1:" + std::to_string(control_port), "--metrics-listen", "127.0.0.1:0"});
    if (!s->sidecar->wait_for_stderr(" control API on ", 10s))
      return fail("qv-sidecar did not start: " + s->sidecar->stderr_text());
    const std::string err = s->sidecar->stderr_text();
    const std::string marker = "] metrics on ";
    const auto at = err.find(marker);
    if (at == std::string::npos) return fail("no metrics line: " + err);
    const auto begin = at + marker.size();
    s->metrics_address = err.substr(begin, err.find('\n', begin) - begin);
    return s;
  }

  std::string scrape() const {
    return test::http_request("http://" + metrics_address + "/metrics").body;
  }
  double value(const std::string& text, const std::string& series) const {
    return test::sample_value(text, series).value_or(-1);
  }
};

std::expected<notary::SessionReport, std::string> run_session(const Stack& stack,
                                                              const std::string& task,
                                                              const std::string& ca_file,
                                                              std::optional<std::uint64_t> epoch) {
  auto id = notary::NotaryIdentity::from_seed_text(kSeed);
  notary::SessionOptions so;
  so.sidecar_url = "http://127.0.0.1:" + std::to_string(stack.public_port);
  so.identity = &*id;
  so.task_id = task;
  so.op = "x.post.api.v1";
  so.params_json = R"({"post_id":"20"})";
  so.ca_file = ca_file;
  so.epoch = epoch;
  so.wait_ms = 2000;
  so.exchange_timeout = 20s;
  so.output_timeout = 20s;
  return notary::run_session(so);
}

// A Prometheus server on loopback scraping `target` every second, its data in a temp dir.
class PrometheusServer {
 public:
  static std::unique_ptr<PrometheusServer> start(const std::string& target) {
    auto p = std::unique_ptr<PrometheusServer>(new PrometheusServer());
    const std::string config = p->dir_.path() + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          << "scrape_configs:\n  - job_name: qv-sidecar\n    static_configs:\n"
                          << "      - targets: ['" << target << "']\n";
    // Prometheus cannot listen on port 0: pick a free port, and another if that one is taken
    // by the time it binds.
    for (int attempt = 0; attempt < 5; ++attempt) {
      p->port_ = test::free_loopback_port();
      p->process_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
          test::find_program("prometheus"), "--config.file=" + config,
          "--storage.tsdb.path=" + p->dir_.path() + "/data",
          "--web.listen-address=127.0.0.1:" + std::to_string(p->port_), "--log.level=info"});
      if (p->process_->wait_for_stderr("Server is ready to receive web requests", 30s)) return p;
      p->process_.reset();  // killed and reaped by pid
    }
    return nullptr;
  }
  ~PrometheusServer() {
    if (process_) {
      process_->signal(SIGTERM);
      (void)process_->wait_exit(10s);
    }
  }

  // The value of `query`'s single sample, once there is one (polled, bounded).
  std::optional<std::string> query_until_present(const std::string& query,
                                                 std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    simdjson::dom::parser parser;
    for (int i = 0; i < 400 && std::chrono::steady_clock::now() < until; ++i) {
      auto answer = test::http_request("http://127.0.0.1:" + std::to_string(port_) +
                                       "/api/v1/query?query=" + query);
      simdjson::dom::element doc;
      simdjson::dom::array result;
      if (answer.status == 200 && parser.parse(answer.body).get(doc) == simdjson::SUCCESS &&
          doc["data"]["result"].get(result) == simdjson::SUCCESS && result.size() == 1) {
        std::string_view value;
        if (result.at(0)["value"].at(1).get(value) == simdjson::SUCCESS) return std::string(value);
      }
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  }
  std::string log() const { return process_ ? process_->stderr_text() : ""; }

 private:
  PrometheusServer() = default;
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ChildProcess> process_;
};

TEST(SessionMetrics, CountedAfterWholeSessionsAndScrapedByPrometheus) {
  auto stack = Stack::start();
  ASSERT_TRUE(stack) << stack.error().chain_text();
  const Stack& s = **stack;

  const std::string at_start = s.scrape();
  EXPECT_EQ(test::promtool_complaint(at_start), "");
  EXPECT_EQ(s.value(at_start, "qv_sessions_opened_total"), 0);
  EXPECT_EQ(s.value(at_start, "qv_notary_keys_trusted"), 1);
  EXPECT_EQ(test::http_request("http://" + s.metrics_address + "/healthz").body, "ok");

  // Completed.
  auto done = run_session(s, "m-done", s.nginx->ca_file(), std::nullopt);
  ASSERT_TRUE(done) << done.error() << s.sidecar->stderr_text();
  // Closed by the notary: it does not trust the upstream's certificate and gives up.
  test::TempDir other_ca;
  ASSERT_TRUE(test::make_test_certificates(other_ca.path(), kHost));
  auto gave_up = run_session(s, "m-gave-up", other_ca.path() + "/ca.pem", std::nullopt);
  ASSERT_FALSE(gave_up);
  EXPECT_NE(gave_up.error().find("certificate verification failed"), std::string::npos)
      << gave_up.error();
  // Refused: the proof carries an epoch five days off.
  auto refused = run_session(s, "m-refused", s.nginx->ca_file(),
                             static_cast<std::uint64_t>(std::time(nullptr)) / 86400 - 5);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("epoch"), std::string::npos) << refused.error();

  // Every handler call has ended once its session is closed; wait for the last one (bounded).
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = s.scrape();
    if (s.value(text, "qv_sessions_active") == 0 &&
        s.value(text, "qv_handler_call_seconds_count") == 3)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(test::promtool_complaint(text), "");
  const std::pair<std::string, double> expected[] = {
      {"qv_sessions_opened_total", 3},
      {"qv_sessions_active", 0},
      {R"(qv_sessions_closed_total{reason="completed"})", 1},
      {R"(qv_sessions_closed_total{reason="notary_closed"})", 1},
      {R"(qv_sessions_closed_total{reason="result_refused"})", 1},
      {R"(qv_sessions_closed_total{reason="handler_failed"})", 0},
      {"qv_session_duration_seconds_count", 3},
      {"qv_handler_call_seconds_count", 3},
      {"qv_tag1_seconds_count", 2},
      {"qv_result_verify_seconds_count", 2},
      {R"(qv_result_refusals_total{check="epoch"})", 1},
      {R"(qv_result_refusals_total{check="signature"})", 0},
      {R"(qv_http_requests_total{route="description",code="200"})", 3},
      {R"(qv_http_requests_total{route="open",code="200"})", 3},
      {R"(qv_http_requests_total{route="tag1",code="200"})", 2},
      {R"(qv_http_requests_total{route="result",code="200"})", 1},
      {R"(qv_http_requests_total{route="result",code="400"})", 1},
      {R"(qv_http_requests_total{route="close",code="200"})", 3},
      {R"(qv_admission_refusals_total{cause="inflight"})", 0},
      {"qv_replay_cache_entries", 3},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(s.value(text, series), value) << series;
  EXPECT_GT(s.value(text, R"(qv_upstream_bytes_total{direction="to_host"})"), 0);
  EXPECT_GT(s.value(text, R"(qv_upstream_bytes_total{direction="from_host"})"), 0);
  // Nothing secret or session-specific in the exposition.
  EXPECT_EQ(text.find(done->session_id), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);

  auto prometheus = PrometheusServer::start(s.metrics_address);
  ASSERT_TRUE(prometheus) << "prometheus did not start";
  auto opened = prometheus->query_until_present("qv_sessions_opened_total", 60s);
  ASSERT_TRUE(opened) << prometheus->log();
  EXPECT_EQ(*opened, "3");
  auto completed = prometheus->query_until_present(
      "qv_sessions_closed_total%7Breason%3D%22completed%22%7D", 10s);
  EXPECT_EQ(completed.value_or("none"), "1");
}

}  // namespace
