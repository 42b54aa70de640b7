// tag1 for the largest record (2,048 bytes, n_ot = 16512) and a typical one (100 bytes,
// n_ot = 896): a straightforward loop on libsodium's variable-base multiplication, the OT
// receiver on one thread, the OT receiver spread over the machine's cores, and the part left to
// tag1 when the precomputation of b·G has finished (its critical path), next to that
// precomputation alone. The argument is the record length. The "cpu" column of the spread
// variants counts every thread of the process.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "notary/ot_sender.hpp"
#include "proto/tag/ot_precompute.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "util/bytes.hpp"

namespace {

using namespace qv::proto::tag;

const std::string kSession = "0123456789abcdef0123456789abcdef";

struct Input {
  qv::Bytes record_b;
  std::string keystream_hex;
  std::string ot_a_hex;
  qv::Bytes ot_a;
  explicit Input(std::size_t len) : record_b(len, 'a') {
    qv::Bytes ks(len + 1);
    qv::random_fill(ks);
    keystream_hex = qv::hex_encode(ks);
    qv::notary::OtSender sender;
    ot_a_hex = sender.ot_a_hex();
    ot_a.assign(sender.ot_a().begin(), sender.ot_a().end());
  }
};

const Input& input(std::size_t len) {
  static std::map<std::size_t, std::unique_ptr<Input>> inputs;  // made before any timing
  auto& in = inputs[len];
  if (!in) in = std::make_unique<Input>(len);
  return *in;
}

// The obvious receiver: per OT, B = b·G (+ A by branch) and S = b·A with a variable-base
// multiplication, on one thread.
void straightforward_tag1(const Input& in, qv::Bytes& reply, qv::Bytes& keys) {
  const auto sizes = tag_sizes(in.record_b.size());
  reply.resize(sizes.tag1_reply_bytes());
  keys.resize(sizes.n_ot * kKeyBytes);
  std::uint8_t wide[64], b[32], bg[32], s[32], digest[32];
  std::string hash_in(kSession.size() + 8 + 4 + 96, '\0');
  for (std::size_t i = 0; i < sizes.n_ot; ++i) {
    const std::size_t byte = i / 8;
    const std::uint8_t plain = byte < in.record_b.size() ? in.record_b[byte] : 0x17;
    const bool choice = byte <= in.record_b.size() && ((plain >> (7 - i % 8)) & 1);
    randombytes_buf(wide, sizeof wide);
    crypto_core_ristretto255_scalar_reduce(b, wide);
    if (crypto_scalarmult_ristretto255_base(bg, b) != 0) std::abort();
    std::uint8_t* enc_b = reply.data() + 32 * i;
    if (choice) {
      crypto_core_ristretto255_add(enc_b, bg, in.ot_a.data());
    } else {
      std::memcpy(enc_b, bg, 32);
    }
    if (crypto_scalarmult_ristretto255(s, b, in.ot_a.data()) != 0) std::abort();
    std::memcpy(hash_in.data() + 8 + kSession.size() + 4 + 64, s, 32);
    crypto_hash_sha256(digest, reinterpret_cast<const std::uint8_t*>(hash_in.data()),
                       hash_in.size());
    std::memcpy(keys.data() + 16 * i, digest, 16);
  }
}

void BM_Tag1Straightforward(benchmark::State& state) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  qv::Bytes reply, keys;
  for (auto _ : state) {
    straightforward_tag1(in, reply, keys);
    benchmark::DoNotOptimize(reply.data());
  }
}

// tag1 as the route runs it; with `precomputed`, each iteration first (untimed) draws every b
// and b·G in a precomputation spread over the cores, so only the critical path is timed.
void run_receiver(benchmark::State& state, unsigned workers, bool precomputed) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  const std::size_t n_ot = tag_sizes(in.record_b.size()).n_ot;
  OtOptions options;
  options.workers = workers;
  for (auto _ : state) {
    std::unique_ptr<OtPrecomputation> pre;
    if (precomputed) {
      state.PauseTiming();
      pre = std::make_unique<OtPrecomputation>(n_ot, OtRandomSource{});
      pre->compute(default_ot_workers(n_ot));
      options.precomputed = pre.get();
      state.ResumeTiming();
    }
    auto out = ot_receiver(kSession, in.record_b, RecordProtocol::H1, in.keystream_hex, in.ot_a_hex,
                           options);
    if (!out || out->secrets.sizes.n_ot != n_ot) state.SkipWithError("tag1 failed");
    benchmark::DoNotOptimize(out->reply.data());
    if (precomputed) {
      state.PauseTiming();
      pre.reset();
      state.ResumeTiming();
    }
  }
  state.counters["n_ot"] = static_cast<double>(n_ot);
  state.counters["workers"] = workers ? workers : default_ot_workers(n_ot);
}

void BM_Tag1SingleThread(benchmark::State& state) {
  run_receiver(state, 1, false);
}
void BM_Tag1Parallel(benchmark::State& state) {
  run_receiver(state, 0, false);
}
void BM_Tag1CriticalPathSingleThread(benchmark::State& state) {
  run_receiver(state, 1, true);
}
void BM_Tag1CriticalPathParallel(benchmark::State& state) {
  run_receiver(state, 0, true);
}

// The background part alone: b and b·G for every OT, spread over the cores.
void BM_Tag1Precompute(benchmark::State& state) {
  const std::size_t n_ot = tag_sizes(static_cast<std::size_t>(state.range(0))).n_ot;
  for (auto _ : state) {
    OtPrecomputation pre(n_ot, OtRandomSource{});
    pre.compute(default_ot_workers(n_ot));
    if (pre.ready_chunks() * kOtChunk != n_ot) state.SkipWithError("precomputation failed");
  }
  state.counters["n_ot"] = static_cast<double>(n_ot);
}

constexpr int kLargest = 2048;
constexpr int kTypical = 100;

// One row per benchmark, in the order they print. The spread variants count the CPU of every
// thread of the process.
struct Row {
  const char* name;
  void (*run)(benchmark::State&);
  int record_len;
  int iterations;
  bool all_threads;
};
const Row kRows[] = {
    {"BM_Tag1Straightforward", BM_Tag1Straightforward, kLargest, 3, false},
    {"BM_Tag1Straightforward", BM_Tag1Straightforward, kTypical, 40, false},
    {"BM_Tag1SingleThread", BM_Tag1SingleThread, kLargest, 3, false},
    {"BM_Tag1CriticalPathSingleThread", BM_Tag1CriticalPathSingleThread, kLargest, 3, false},
    {"BM_Tag1Parallel", BM_Tag1Parallel, kLargest, 5, true},
    {"BM_Tag1CriticalPathParallel", BM_Tag1CriticalPathParallel, kLargest, 5, true},
    {"BM_Tag1Precompute", BM_Tag1Precompute, kLargest, 5, true},
    {"BM_Tag1SingleThread", BM_Tag1SingleThread, kTypical, 40, false},
    {"BM_Tag1CriticalPathSingleThread", BM_Tag1CriticalPathSingleThread, kTypical, 40, false},
    {"BM_Tag1Parallel", BM_Tag1Parallel, kTypical, 40, true},
    {"BM_Tag1CriticalPathParallel", BM_Tag1CriticalPathParallel, kTypical, 40, true},
    {"BM_Tag1Precompute", BM_Tag1Precompute, kTypical, 40, true},
};

const bool kRegistered = [] {
  for (const Row& row : kRows) {
    auto* b = benchmark::RegisterBenchmark(row.name, row.run)
                  ->Unit(benchmark::kMillisecond)
                  ->UseRealTime()
                  ->Arg(row.record_len)
                  ->Iterations(row.iterations);
    if (row.all_threads) b->MeasureProcessCPUTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
