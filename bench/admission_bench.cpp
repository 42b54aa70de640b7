// Refused requests per second through the admission decision alone (no I/O): the cost of
// classifying a request and the two or three atomic updates that refuse it.
#include <benchmark/benchmark.h>

#include "provider_core/admission/admission.hpp"
#include "support/notary_signer.hpp"

namespace {

using qv::core::RelayServerState;

struct BenchState {
  qv::test::NotarySigner notary;
  std::shared_ptr<RelayServerState> state;
  std::vector<qv::core::AdmissionGuard> held;
  std::optional<qv::net::SocketAddress> remote = qv::net::SocketAddress::parse_ip("10.1.2.3", 5000);

  BenchState(std::uint64_t per_ip) {
    qv::core::RelayServerSettings s;
    s.account_id = "provider.near";
    s.op_names = {"x.post.api.v1"};
    s.max_sessions = 64;
    s.max_inflight_requests = 256;
    s.max_open_requests_per_ip = per_ip;
    state = std::make_shared<RelayServerState>(
        std::move(s), qv::core::NotaryKeySet::make_static({notary.public_key()}, false),
        qv::core::RouteActions{});
    for (int i = 0; i < 64; ++i) {
      qv::core::SessionInit init;
      init.id = qv::core::new_session_id();
      (void)state->sessions.insert(std::make_shared<qv::core::Session>(std::move(init)));
    }
  }
  // Takes every slot that `target` can get, so the next such request is refused.
  void saturate(const std::string& target, const std::vector<qv::http::Header>& headers = {}) {
    while (auto g = qv::core::take_request_slots(*state, target, headers, remote))
      held.push_back(std::move(*g));
  }
};

void run_refusals(benchmark::State& bench, BenchState& b, const std::string& target,
                  const std::vector<qv::http::Header>& headers) {
  std::int64_t refused = 0;
  for (auto _ : bench) {
    auto g = qv::core::take_request_slots(*b.state, target, headers, b.remote);
    if (!g) ++refused;
    benchmark::DoNotOptimize(g);
  }
  if (refused != bench.iterations()) bench.SkipWithError("a request was admitted");
  bench.SetItemsProcessed(refused);
}

// Non-session quota exhausted: a flood of unsigned requests to /v2/sessions.
void BM_RefuseNonSessionQuota(benchmark::State& bench) {
  BenchState b(0);
  b.saturate("/v2/sessions");
  run_refusals(bench, b, "/v2/sessions", {});
}
BENCHMARK(BM_RefuseNonSessionQuota);

// A flood to a well-formed but unknown session id (table lookup, then the quota).
void BM_RefuseUnknownSessionId(benchmark::State& bench) {
  BenchState b(0);
  b.saturate("/v2/sessions");
  run_refusals(bench, b, "/v2/sessions/0123456789abcdef0123456789abcdef/tls", {});
}
BENCHMARK(BM_RefuseUnknownSessionId);

// Per-IP quota reached by unsigned requests: pre-check fails at the first header.
void BM_RefusePerIpUnsigned(benchmark::State& bench) {
  BenchState b(8);
  b.saturate("/v2/sessions");
  run_refusals(bench, b, "/v2/sessions", {});
}
BENCHMARK(BM_RefusePerIpUnsigned);

// Per-IP quota reached by requests with forged headers of an untrusted key (hex and point
// decoding, key set lookup).
void BM_RefusePerIpUntrustedKey(benchmark::State& bench) {
  BenchState b(8);
  b.saturate("/v2/sessions");
  qv::test::NotarySigner stranger;
  auto h = stranger.headers("/v2/sessions", "");
  run_refusals(bench, b, "/v2/sessions", {h.begin(), h.end()});
}
BENCHMARK(BM_RefusePerIpUntrustedKey);

// For comparison: admit and release one request to a live session.
void BM_AdmitLiveSession(benchmark::State& bench) {
  BenchState b(8);
  auto live = b.state->sessions.take_all().front();
  (void)b.state->sessions.insert(live);
  const std::string target = "/v2/sessions/" + live->id + "/tls";
  for (auto _ : bench) {
    auto g = qv::core::take_request_slots(*b.state, target, {}, b.remote);
    benchmark::DoNotOptimize(g);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_AdmitLiveSession);

}  // namespace

BENCHMARK_MAIN();
