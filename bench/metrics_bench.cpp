// What counting adds to a request: the route label and request counter of every public request
// (BM_CountRequest), the same with the request's time under its route as the router does it
// (BM_CountAndTimeRequest; the difference is what the duration histogram adds), the client's
// address as a log field for the request's lines (BM_PeerFieldScope), a histogram observation, a
// timed action (two clock reads and an observation), and a counter bumped from several threads.
#include <benchmark/benchmark.h>

#include "provider_core/routes/route_label.hpp"
#include "util/log.hpp"
#include "util/metrics.hpp"
#include "util/net.hpp"

namespace {

void BM_CountRequest(benchmark::State& state) {
  const std::string target = "/v2/sessions/0123456789abcdef0123456789abcdef/tls?wait_ms=100";
  auto& m = qv::metrics::registry();
  for (auto _ : state) {
    m.count_request(qv::core::route_label(target), 200);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountRequest);

void BM_CountAndTimeRequest(benchmark::State& state) {
  const std::string target = "/v2/sessions/0123456789abcdef0123456789abcdef/tls?wait_ms=100";
  auto& m = qv::metrics::registry();
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto label = qv::core::route_label(target);
    m.count_request(label, 200);
    m.time_request(label, std::chrono::steady_clock::now() - started);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountAndTimeRequest)->Threads(1)->Threads(2);

// As a request thread sets it: the address written out only for the JSON layout (Arg 1).
void BM_PeerFieldScope(benchmark::State& state) {
  const auto peer = qv::net::SocketAddress::parse("203.0.113.77:51234");
  qv::log::set_format(state.range(0) == 1 ? qv::log::Format::Json : qv::log::Format::Text);
  for (auto _ : state) {
    const bool json = qv::log::format() == qv::log::Format::Json;
    const qv::log::FieldScope on_peer(qv::log::kPeerField,
                                      json ? peer->to_string() : std::string());
    benchmark::ClobberMemory();
  }
  qv::log::set_format(qv::log::Format::Text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerFieldScope)->Arg(0)->Arg(1);

void BM_HistogramObserve(benchmark::State& state) {
  auto& h = qv::metrics::registry().tag1;
  std::int64_t ns = 0;
  for (auto _ : state) {
    h.observe(std::chrono::nanoseconds(ns));
    ns = (ns + 7'777'777) % 20'000'000'000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve);

void BM_ScopedTimer(benchmark::State& state) {
  auto& h = qv::metrics::registry().result_verify;
  for (auto _ : state) {
    qv::metrics::ScopedTimer timed(h);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScopedTimer);

void BM_CounterShared(benchmark::State& state) {
  auto& c = qv::metrics::registry().upstream_bytes[qv::metrics::Direction::FromHost];
  for (auto _ : state) c.add(1500);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterShared)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
