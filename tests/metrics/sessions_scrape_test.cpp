// Whole sessions against the real executables (nginx upstream, the example handler, qv-sidecar
// with its operator listener): one that completes, one the notary gives up on, one whose result
// is refused. The counters and histograms move as expected, promtool accepts the exposition
// before and after, and a real Prometheus server scraping the sidecar reports the sessions.
// Also: the saturation series (requests in flight during a held request, the limits in force),
// and the JSON log lines of a whole session with their session and peer fields.
#include <gtest/gtest.h>
#include <signal.h>

#include <simdjson.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "http_get.hpp"
#include "notary/notary_identity.hpp"
#include "notary/session.hpp"
#include "support/nginx_fixture.hpp"
#include "support/process.hpp"
#include "support/raw_connection.hpp"
#include "util/metrics.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;

constexpr const char* kAccount = "metrics-provider.near";
constexpr const char* kHost = "api.qv.test";
const std::string kSeed(64, '7');
const std::string kApiKey = "k-metrics";
// Fixed on both sides: the example handler answers only /handle calls that carry it.
constexpr const char* kControlToken = "metrics-control-token-0123456789";

// nginx, the example handler and qv-sidecar with --metrics-listen, on free loopback ports.
struct Stack {
  std::unique_ptr<test::NginxFixture> nginx;
  std::unique_ptr<test::ChildProcess> handler;
  std::unique_ptr<test::ChildProcess> sidecar;
  std::uint16_t public_port = 0;
  std::string metrics_address;

  static Result<std::unique_ptr<Stack>> start(const std::vector<std::string>& extra_args = {},
                                              const std::string& account = kAccount) {
    auto s = std::make_unique<Stack>();
    test::NginxOptions o;
    o.host = kHost;
    o.api_key = kApiKey;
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
            {"QV_EXAMPLE_CREDENTIAL", kApiKey},
            {"QV_EXAMPLE_CONTROL_URL", "http://127.0.0.1:" + std::to_string(control_port)},
            {"QV_EXAMPLE_CONTROL_TOKEN", kControlToken}});
    if (!s->handler->wait_for_stderr("listening on", 5s))
      return fail("example handler did not start: " + s->handler->stderr_text());

    auto id = notary::NotaryIdentity::from_seed_text(kSeed);
    s->public_port = test::free_loopback_port();
    std::vector<std::string> args{
        test::sidecar_exe(),
        "--listen",
        "127.0.0.1:" + std::to_string(s->public_port),
        "--account-id",
        account,
        "--op",
        std::string("x.post.api.v1=") + kHost,
        "--trusted-key",
        id->public_key_hex(),
        "--dial",
        std::string(kHost) + "=127.0.0.1:" + std::to_string(s->nginx->port()),
        "--handler-url",
        "http://127.0.0.1:" + std::to_string(handler_port),
        "--control-listen",
        "127.0.0.1:" + std::to_string(control_port),
        "--metrics-listen",
        "127.0.0.1:0",
        "--control-token",
        kControlToken};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    s->sidecar = std::make_unique<test::ChildProcess>(args);
    if (!s->sidecar->wait_for_stderr("control API on ", 10s))
      return fail("qv-sidecar did not start: " + s->sidecar->stderr_text());
    // "metrics on ADDR" ends the text line, or the JSON line's msg.
    const std::string err = s->sidecar->stderr_text();
    const std::string marker = "metrics on ";
    const auto at = err.find(marker);
    if (at == std::string::npos) return fail("no metrics line: " + err);
    const auto begin = at + marker.size();
    s->metrics_address = err.substr(begin, err.find_first_of("\"\n", begin) - begin);
    return s;
  }

  std::string scrape() const {
    return test::http_request("http://" + metrics_address + "/metrics").body;
  }
  double value(const std::string& text, const std::string& series) const {
    return test::sample_value(text, series).value_or(-1);
  }
};

// The sum of qv_http_requests_total over the codes of one route.
double requests_of_route(const std::string& text, const std::string& route) {
  const std::string prefix = R"(qv_http_requests_total{route=")" + route + "\",";
  double sum = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(prefix)) sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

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
      // Two per session: the notary asks it on each of its two connections.
      {R"(qv_http_requests_total{route="description",code="200"})", 6},
      {R"(qv_http_requests_total{route="open",code="200"})", 3},
      {R"(qv_http_requests_total{route="tag1",code="200"})", 2},
      {R"(qv_http_requests_total{route="result",code="200"})", 1},
      {R"(qv_http_requests_total{route="result",code="400"})", 1},
      {R"(qv_http_requests_total{route="close",code="200"})", 3},
      {R"(qv_admission_refusals_total{cause="inflight"})", 0},
      {"qv_replay_cache_entries", 3},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(s.value(text, series), value) << series;
  // Every routed request is timed under its route: each histogram counts its route's requests.
  for (std::size_t r = 0; r < static_cast<std::size_t>(metrics::Route::Count); ++r) {
    const std::string route(metrics::route_name(static_cast<metrics::Route>(r)));
    SCOPED_TRACE(route);
    const double requests = requests_of_route(text, route);
    EXPECT_EQ(s.value(text, R"(qv_http_request_duration_seconds_count{route=")" + route + "\"}"),
              requests);
    EXPECT_EQ(s.value(text, R"(qv_http_request_duration_seconds_bucket{route=")" + route +
                                R"(",le="+Inf"})"),
              requests);
  }
  EXPECT_GT(requests_of_route(text, "tls"), 0);
  // The limits in force: the defaults, the per-address ones off on a loopback listener.
  const std::pair<std::string, double> limits[] = {
      {"max_sessions", 64}, {"max_inflight", 256},         {"max_connections", 512},
      {"max_per_ip", 0},    {"max_connections_per_ip", 0}, {"drain_timeout_secs", 0},
  };
  for (const auto& [limit, value] : limits)
    EXPECT_EQ(s.value(text, R"(qv_limit{limit=")" + limit + "\"}"), value) << limit;
  EXPECT_EQ(s.value(text, "qv_requests_in_flight"), 0);
  EXPECT_GT(s.value(text, "process_max_fds"), s.value(text, "process_open_fds"));
  EXPECT_GE(s.value(text, "process_virtual_memory_bytes"),
            s.value(text, "process_resident_memory_bytes"));
  const std::regex build_info(
      R"re(\nqv_build_info\{version="0\.1\.0",revision="([0-9a-f]{12}|unknown)"\} 1\n)re");
  EXPECT_TRUE(std::regex_search(text, build_info)) << text;
  EXPECT_EQ(text.find("qv_key_stale_limit_seconds"), std::string::npos);  // static keys
  EXPECT_GT(s.value(text, R"(qv_upstream_bytes_total{direction="to_host"})"), 0);
  EXPECT_GT(s.value(text, R"(qv_upstream_bytes_total{direction="from_host"})"), 0);
  // Nothing secret or session-specific in the exposition.
  EXPECT_EQ(text.find(done->session_id), std::string::npos);
  EXPECT_EQ(text.find(kApiKey), std::string::npos);

  auto prometheus = PrometheusServer::start(s.metrics_address);
  ASSERT_TRUE(prometheus) << "prometheus did not start";
  auto opened = prometheus->query_until_present("qv_sessions_opened_total", 60s);
  ASSERT_TRUE(opened) << prometheus->log();
  EXPECT_EQ(*opened, "3");
  auto completed = prometheus->query_until_present(
      "qv_sessions_closed_total%7Breason%3D%22completed%22%7D", 10s);
  EXPECT_EQ(completed.value_or("none"), "1");
}

// A request held by its unsent body counts as in flight until it is answered; the limits are
// the ones in force (--max-inflight raised above --max-sessions at start-up); the open route's
// histogram counts the request once answered.
TEST(SaturationMetrics, InFlightDuringAHeldRequestAndTheLimitsInForce) {
  auto stack = Stack::start({"--max-sessions", "50", "--max-inflight", "40", "--max-connections",
                             "300", "--max-per-ip", "5", "--max-connections-per-ip", "7",
                             "--drain-timeout-secs", "9"});
  ASSERT_TRUE(stack) << stack.error().chain_text();
  const Stack& s = **stack;
  const std::string at_start = s.scrape();
  EXPECT_EQ(test::promtool_complaint(at_start), "");
  const std::pair<std::string, double> limits[] = {
      {"max_sessions", 50}, {"max_inflight", 66},          {"max_connections", 300},
      {"max_per_ip", 5},    {"max_connections_per_ip", 7}, {"drain_timeout_secs", 9},
  };
  for (const auto& [limit, value] : limits)
    EXPECT_EQ(s.value(at_start, R"(qv_limit{limit=")" + limit + "\"}"), value) << limit;
  EXPECT_EQ(s.value(at_start, "qv_requests_in_flight"), 0);

  // An open request with credible notary headers takes no per-address slot and reads its body
  // on its own thread: announcing a body larger than the HTTP layer reads up front and sending
  // none of it holds the request there, in flight.
  const std::string body(4000, 'x');
  auto id = notary::NotaryIdentity::from_seed_text(kSeed);
  const auto sig = notary::sign_request(
      *id, "/v2/sessions",
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
      static_cast<std::uint64_t>(std::time(nullptr)));
  test::RawConnection held(
      *net::SocketAddress::parse("127.0.0.1:" + std::to_string(s.public_port)));
  ASSERT_TRUE(held.connected());
  ASSERT_TRUE(held.send(test::build_request("POST", "/v2/sessions",
                                            {{"Host", "x"},
                                             {"X-QV-Timestamp", sig.timestamp},
                                             {"X-QV-Key", sig.key},
                                             {"X-QV-Signature", sig.signature}},
                                            {}, body.size())));
  auto scrape_until_in_flight = [&s](double want) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text = s.scrape();
      if (s.value(text, "qv_requests_in_flight") == want) break;
      std::this_thread::sleep_for(25ms);
    }
    return text;
  };
  const std::string during = scrape_until_in_flight(1);
  EXPECT_EQ(s.value(during, "qv_requests_in_flight"), 1);
  EXPECT_EQ(s.value(during, R"(qv_http_request_duration_seconds_count{route="open"})"), 0);
  EXPECT_EQ(test::promtool_complaint(during), "");

  // The body completes the request: a signed body that is no open request is refused.
  ASSERT_TRUE(held.send(body));
  auto reply = held.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400) << reply->body;
  const std::string after = scrape_until_in_flight(0);
  EXPECT_EQ(s.value(after, "qv_requests_in_flight"), 0);
  EXPECT_EQ(s.value(after, R"(qv_http_requests_total{route="open",code="400"})"), 1);
  EXPECT_EQ(s.value(after, R"(qv_http_request_duration_seconds_count{route="open"})"), 1);
  EXPECT_EQ(s.value(after, R"(qv_http_request_duration_seconds_count{route="description"})"), 0);
}

// A whole session logged as JSON, for an account id with a quote, a backslash and a control
// byte: every line parses; each line about one session carries its id as "session", the lines
// of requests carry the client's address as "peer", and the account id decodes back exactly.
TEST(SessionJsonLog, SessionAndPeerFieldsOnTheirLinesAndValuesDecodeExactly) {
  const std::string account = "json\"acc\\ount\x01.near";
  auto stack = Stack::start({"--log-format", "json"}, account);
  ASSERT_TRUE(stack) << stack.error().chain_text();
  const Stack& s = **stack;
  auto done = run_session(s, "json-log", s.nginx->ca_file(), std::nullopt);
  ASSERT_TRUE(done) << done.error() << s.sidecar->stderr_text();
  const std::string& id = done->session_id;
  // The close is logged before its reply: the line is there once the session ended.
  ASSERT_TRUE(s.sidecar->wait_for_stderr("session " + id + " closed", 10s));

  simdjson::dom::parser parser;
  std::istringstream lines(s.sidecar->stderr_text());
  std::string line;
  std::map<std::string, int> seen;
  bool account_line = false;
  for (int i = 0; i < 10000 && std::getline(lines, line); ++i) {
    simdjson::dom::object object;
    ASSERT_EQ(parser.parse(line).get(object), simdjson::SUCCESS) << line;
    std::string_view msg, session, peer;
    ASSERT_EQ(object["msg"].get(msg), simdjson::SUCCESS) << line;
    const bool has_session = object["session"].get(session) == simdjson::SUCCESS;
    const bool has_peer = object["peer"].get(peer) == simdjson::SUCCESS;
    if (msg.starts_with("qv-relay/2 sidecar for ")) {
      EXPECT_TRUE(msg.starts_with("qv-relay/2 sidecar for " + account + " listening on ")) << line;
      account_line = true;
    }
    if (has_session) {
      EXPECT_EQ(session, id) << line;  // the only session of this run
    }
    if (!msg.starts_with("session " + id)) continue;
    EXPECT_TRUE(has_session) << line;
    for (const char* what : {" opened", " result delivered", " closed"}) {
      if (!msg.starts_with("session " + id + what)) continue;
      ++seen[what];
      // Logged on the request threads of the open, result and close calls.
      EXPECT_TRUE(has_peer) << line;
      EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << line;
    }
  }
  EXPECT_TRUE(account_line) << s.sidecar->stderr_text();
  EXPECT_EQ(seen,
            (std::map<std::string, int>{{" opened", 1}, {" result delivered", 1}, {" closed", 1}}))
      << s.sidecar->stderr_text();
}

}  // namespace
