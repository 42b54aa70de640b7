// What counting adds to a request: the route label and request counter of every public request,
// a histogram observation, a timed action (two clock reads and an observation), and a counter
// bumped from several threads at once.
#include <benchmark/benchmark.h>

#include "provider_core/routes/route_label.hpp"
#include "util/metrics.hpp"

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
