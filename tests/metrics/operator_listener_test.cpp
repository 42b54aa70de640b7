// The operator listener in-process: its routes, methods and content type, /healthz and /readyz
// through start-up (listeners coming up), static keys, and contract keys from a fake RPC endpoint
// that arrive, and go stale when the endpoint fails; /livez and /readyz through a drain; and a
// client that pipelines scrapes and stops reading, which must not delay anyone else's health check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <thread>
#include <vector>

#include "http_get.hpp"
#include "provider_core/keys/key_poller.hpp"
#include "sidecar/metrics_api.hpp"
#include "support/near_rpc_reply.hpp"
#include "support/raw_connection.hpp"
#include "support/rpc_stub.hpp"
#include "support/waiting.hpp"
#include "util/bytes.hpp"

namespace {

using namespace std::chrono_literals;
using Key = std::array<std::uint8_t, 32>;

// Random key pair of which only the public half is kept. The secret half is wiped at once, so
// nothing can be signed for this key; these tests only need it to be counted as trusted.
Key fresh_key() {
  Key pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

// Relay state on its own, with one operation and no route actions; no public listener is opened
// for it. The key set is shared rather than copied, so keys a poller loads into it later show up
// in what /healthz answers.
std::shared_ptr<qv::core::RelayServerState> relay_with(
    std::shared_ptr<const qv::core::NotaryKeySet> keys) {
  qv::core::RelayServerSettings settings;
  settings.op_names = {"x.post.api.v1"};
  return std::make_shared<qv::core::RelayServerState>(std::move(settings), std::move(keys),
                                                      qv::core::RouteActions{});
}

struct Listener {
  std::shared_ptr<qv::sidecar::OperatorView> view = std::make_shared<qv::sidecar::OperatorView>();
  std::unique_ptr<qv::sidecar::MetricsApi> api;

  explicit Listener(std::chrono::milliseconds reply_deadline = 2s) {
    qv::sidecar::MetricsApiSettings settings;
    settings.listen = *qv::net::SocketAddress::parse("127.0.0.1:0");
    settings.reply_deadline = reply_deadline;
    auto started = qv::sidecar::MetricsApi::start(std::move(settings), view);
    if (started) api = std::move(*started);
  }
  std::string url(std::string_view path) const {
    return "http://" + api->local_address().to_string() + std::string(path);
  }
  qv::test::HttpAnswer get(std::string_view path, const std::string& method = "GET") const {
    return qv::test::http_request(url(path), method);
  }
  // Polls /healthz (every 20 ms, at most `limit`) until it answers `status`; the last answer.
  qv::test::HttpAnswer health_until(long status, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 2000; ++i) {
      auto answer = get("/healthz");
      if (answer.status == status || std::chrono::steady_clock::now() >= until) return answer;
      std::this_thread::sleep_for(20ms);
    }
    return get("/healthz");
  }
  // "STATUS BODY" of a GET.
  std::string brief(std::string_view path) const {
    auto answer = get(path);
    return std::to_string(answer.status) + " " + answer.body + answer.error;
  }
};

TEST(OperatorListener, RoutesMethodsAndContentType) {
  Listener l;
  ASSERT_TRUE(l.api);
  struct Case {
    const char* path;
    const char* method;
    long status;
  } cases[] = {
      {"/metrics", "GET", 200},   {"/metrics?x=1", "GET", 200},  {"/healthz", "GET", 503},
      {"/metrics", "POST", 405},  {"/healthz", "DELETE", 405},   {"/", "GET", 404},
      {"/metrics/x", "GET", 404}, {"/v2/sessions", "POST", 404}, {"/livez", "GET", 200},
      {"/livez?v=1", "GET", 200}, {"/readyz", "GET", 503},       {"/livez", "POST", 405},
      {"/readyz", "PUT", 405},    {"/livez/x", "GET", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto answer = l.get(c.path, c.method);
    EXPECT_EQ(answer.status, c.status) << answer.error << answer.body;
  }
  auto metrics = l.get("/metrics");
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(qv::test::promtool_complaint(metrics.body), "");
  // The scrape's own connection at least (earlier ones may not have been noticed closed yet).
  EXPECT_GE(
      qv::test::sample_value(metrics.body, R"(qv_connections_open{api="metrics"})").value_or(0), 1);
}

TEST(OperatorListener, HealthFollowsStartUpAndStaticKeys) {
  Listener l;
  ASSERT_TRUE(l.api);
  auto keys = qv::core::NotaryKeySet::make_static({fresh_key()}, false);

  auto answer = l.get("/healthz");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "public API not listening");

  auto relay = relay_with(keys);
  l.view->set_relay(relay);
  answer = l.get("/healthz");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "control API not listening");

  // The callback supplies the control API's open connection count: the 2 returned here is the
  // value expected in the control series below. Setting it also makes the control API count as
  // listening.
  l.view->set_control([] { return std::uint64_t{2}; });
  answer = l.get("/healthz");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  auto metrics = l.get("/metrics").body;
  EXPECT_EQ(qv::test::sample_value(metrics, "qv_notary_keys_trusted"), 1);
  EXPECT_EQ(qv::test::sample_value(metrics, R"(qv_connections_open{api="control"})"), 2);

  // Raising the relay's shutdown flag alone makes the public API count as not listening. It is
  // lowered again so that the next answer can only come from set_stopping(), which wins although
  // relay, control API and key are all in order.
  relay->shutdown.store(true);
  EXPECT_EQ(l.get("/healthz").body, "public API not listening");
  relay->shutdown.store(false);
  l.view->set_stopping();
  answer = l.get("/healthz");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "shutting down");
  l.view->clear();
}

TEST(OperatorListener, HealthFollowsPolledKeysAndTheirStaleness) {
  Listener l;
  ASSERT_TRUE(l.api);
  qv::test::RpcStub rpc;
  rpc.set_mode(qv::test::RpcStub::Mode::GarbageBody);
  const Key key = fresh_key();
  rpc.set_good_body(qv::test::near_rpc_reply_with(
      R"([{"pubkey":")" + qv::hex_encode(key) + R"(","epoch":)" +
      std::to_string(qv::core::unix_now_secs() / 86400) + R"(,"status":"Active"}])"));

  auto keys = std::make_shared<qv::core::NotaryKeySet>(false);
  auto& m = qv::metrics::registry();
  const auto failures = m.key_poll_failures.value();
  qv::core::KeyPollerConfig config;
  config.urls = {rpc.url()};
  config.contract = "providers.qv.near";
  config.poll_interval = 30ms;
  config.unloaded_retry = 30ms;
  config.stale_after = 300ms;
  config.rpc.timeout = 500ms;
  auto poller = qv::core::start_key_poller(config, keys);
  l.view->set_relay(relay_with(keys));
  l.view->set_control([] { return std::uint64_t{0}; });

  l.view->set_started();
  auto answer = l.get("/healthz");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "no trusted notary keys");
  EXPECT_EQ(l.brief("/readyz"), "503 no trusted notary keys");
  EXPECT_GT(m.key_poll_failures.value(), failures);

  rpc.set_mode(qv::test::RpcStub::Mode::Good);
  answer = l.health_until(200, 20s);
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto metrics = l.get("/metrics").body;
  EXPECT_EQ(qv::test::sample_value(metrics, "qv_notary_keys_trusted"), 1);
  EXPECT_GE(
      qv::test::sample_value(metrics, "qv_key_poll_last_success_timestamp_seconds").value_or(0),
      static_cast<double>(qv::core::unix_now_secs() - 60));

  EXPECT_EQ(l.brief("/readyz"), "200 ok");

  rpc.set_mode(qv::test::RpcStub::Mode::GarbageBody);
  answer = l.health_until(503, 20s);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "no trusted notary keys");
  // Stale keys: the pod takes no new work, but it is alive.
  EXPECT_EQ(l.brief("/readyz"), "503 no trusted notary keys");
  EXPECT_EQ(l.brief("/livez"), "200 ok");
  poller->stop();
  l.view->clear();
}

// Liveness answers 200 whenever the listener answers, readiness only between the end of start-up
// and the drain: a liveness probe must not restart a draining pod (its sessions would die with
// it), and a readiness probe must not send work before every part is up.
TEST(OperatorListener, LivenessAndReadinessFollowStartUpDrainAndStop) {
  Listener l;
  ASSERT_TRUE(l.api);
  auto relay = relay_with(qv::core::NotaryKeySet::make_static({fresh_key()}, false));
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* livez;
    const char* readyz;
    const char* healthz;
  } steps[] = {
      {"nothing up yet", [] {}, "200 ok", "503 starting", "503 public API not listening"},
      {"public API up", [&] { l.view->set_relay(relay); }, "200 ok", "503 starting",
       "503 control API not listening"},
      {"every part up, start-up not done",
       [&] { l.view->set_control([] { return std::uint64_t{0}; }); }, "200 ok", "503 starting",
       "200 ok"},
      {"start-up done", [&] { l.view->set_started(); }, "200 ok", "200 ok", "200 ok"},
      {"draining", [&] { l.view->set_draining(); }, "200 ok", "503 draining", "503 draining"},
      {"shutting down", [&] { l.view->set_stopping(); }, "200 ok", "503 shutting down",
       "503 shutting down"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(l.brief("/livez"), step.livez);
    EXPECT_EQ(l.brief("/readyz"), step.readyz);
    EXPECT_EQ(l.brief("/healthz"), step.healthz);
  }
  l.view->clear();
}

// One address cannot hold every connection of the listener: idle connections from it beyond 2
// evict its own oldest, so a scrape from another address is still answered.
TEST(OperatorListener, OneAddressCannotHoldEveryConnection) {
  Listener l;
  ASSERT_TRUE(l.api);
  std::vector<qv::test::RawConnection> idle;
  // Twice as many connections as the listener holds at once. Without the per-address eviction they
  // would fill it and the request below would find no room. The first element is the oldest, so it
  // must be among those closed.
  for (std::uint64_t i = 0; i < 2 * qv::sidecar::kMetricsMaxConnections; ++i)
    idle.emplace_back(l.api->local_address(), "127.0.0.2");
  EXPECT_TRUE(idle.front().closed_within(2s)) << "the address's oldest idle connection";
  auto answer = l.get("/healthz");
  EXPECT_EQ(answer.status, 503) << answer.error;  // answered: nothing is configured yet
}

// A client from 127.0.0.2 with a small receive window that sends `count` pipelined scrapes in
// one write and never reads: the listener's replies fill the window and the socket buffers
// (which grow up to a few MiB: 1000 scrapes are well beyond that), and the next write on that
// connection blocks.
qv::net::Fd stalled_scraper(const qv::net::SocketAddress& server, int count) {
  qv::net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto local = *qv::net::SocketAddress::parse("127.0.0.2:0");
  if (::bind(fd.get(), local.raw(), local.raw_len()) != 0 ||
      ::connect(fd.get(), server.raw(), server.raw_len()) != 0)
    return qv::net::Fd();
  std::string requests;
  for (int i = 0; i < count; ++i) requests += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  // 36 KB: the socket buffers take them all at once, whether the listener reads them or not.
  const timeval two_seconds{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
  if (::send(fd.get(), requests.data(), requests.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(requests.size()))
    return qv::net::Fd();
  return fd;
}

// The listener's own count of its open connections, scraped from another address.
std::optional<double> metrics_connections(const Listener& l) {
  auto scrape = l.get("/metrics");
  if (scrape.status != 200) return std::nullopt;
  return qv::test::sample_value(scrape.body, R"(qv_connections_open{api="metrics"})");
}

// One client pipelines 1000 scrapes and stops reading. With a reply deadline far longer than the
// test, its replies stay blocked the whole time: health checks from another address are still
// answered, each at once, while that connection is still open (it counts among the listener's
// connections after them). With the default short deadline, the listener gives that connection
// up within moments instead of holding it for the socket's 30 s.
TEST(OperatorListener, AClientThatStopsReadingDelaysNoOtherClient) {
  {
    Listener l(60s);
    ASSERT_TRUE(l.api);
    auto staller = stalled_scraper(l.api->local_address(), 1000);
    ASSERT_TRUE(staller);
    for (int probe = 0; probe < 5; ++probe) {
      SCOPED_TRACE(probe);
      auto answer = qv::test::http_request(l.url("/healthz"), "GET", 5s);
      EXPECT_EQ(answer.status, 503) << answer.error;  // answered: nothing is configured yet
      EXPECT_EQ(answer.body, "public API not listening");
    }
    EXPECT_GE(metrics_connections(l).value_or(0), 2) << "the stalled connection was given up";
  }
  {
    Listener l;
    ASSERT_TRUE(l.api);
    auto staller = stalled_scraper(l.api->local_address(), 1000);
    ASSERT_TRUE(staller);
    EXPECT_TRUE(qv::test::wait_until([&] { return metrics_connections(l) == 1; },
                                     10s * qv::test::kTimingScale))
        << "the stalled connection is still open";
    EXPECT_EQ(l.get("/healthz").status, 503);
  }
}

}  // namespace
