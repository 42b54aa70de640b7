// tag1 for the largest record (n_ot = 16512) three ways: a straightforward loop on libsodium's
// variable-base multiplication, the OT receiver on one thread, and the OT receiver spread over
// the machine's cores.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "notary/ot_sender.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "util/bytes.hpp"

namespace {

using namespace qv::proto::tag;

const std::string kSession = "0123456789abcdef0123456789abcdef";

struct Input {
  qv::Bytes record_b = qv::Bytes(2048, 'a');
  std::string keystream_hex;
  std::string ot_a_hex;
  qv::Bytes ot_a;
  Input() {
    qv::Bytes ks(2049);
    qv::random_fill(ks);
    keystream_hex = qv::hex_encode(ks);
    qv::notary::OtSender sender;
    ot_a_hex = sender.ot_a_hex();
    ot_a.assign(sender.ot_a().begin(), sender.ot_a().end());
  }
};

const Input& input() {
  static const Input in;
  return in;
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
  qv::Bytes reply, keys;
  for (auto _ : state) {
    straightforward_tag1(input(), reply, keys);
    benchmark::DoNotOptimize(reply.data());
  }
}

void run_receiver(benchmark::State& state, unsigned workers) {
  OtOptions options;
  options.workers = workers;
  for (auto _ : state) {
    auto out = ot_receiver(kSession, input().record_b, RecordProtocol::H1, input().keystream_hex,
                           input().ot_a_hex, options);
    if (!out || out->secrets.sizes.n_ot != 16512) state.SkipWithError("tag1 failed");
    benchmark::DoNotOptimize(out->reply.data());
  }
  state.counters["workers"] = workers ? workers : default_ot_workers(16512);
}

void BM_Tag1SingleThread(benchmark::State& state) {
  run_receiver(state, 1);
}
void BM_Tag1Parallel(benchmark::State& state) {
  run_receiver(state, 0);
}

BENCHMARK(BM_Tag1Straightforward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Tag1SingleThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Tag1Parallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
