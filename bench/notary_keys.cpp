// Costs on the request path: strict Ed25519 verification, key text parsing (point decoding),
// and a trust lookup in a key set of typical size.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>

#include "proto/ed25519.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "util/bytes.hpp"

namespace {

// Times three steps on a notary key: checking a signature, parsing the key's hex text and looking
// the key up in a trust set. Signed makes a fresh key pair and a real signature over 256 bytes for
// the first two; the lookup uses random bytes instead. Inputs are built before each timed loop, so
// key generation and signing stay out of the figures.
struct Signed {
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sig;
  std::string msg = std::string(256, 'm');
  Signed() {
    std::array<std::uint8_t, 64> sk;
    crypto_sign_keypair(pk.data(), sk.data());
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(msg.data()),
                         msg.size(), sk.data());
  }
};

void BM_VerifyStrict(benchmark::State& state) {
  Signed s;
  for (auto _ : state)
    benchmark::DoNotOptimize(qv::proto::verify_strict(s.pk, qv::as_bytes(s.msg), s.sig));
}
BENCHMARK(BM_VerifyStrict);

void BM_ParseNotaryPubkeyHex(benchmark::State& state) {
  Signed s;
  std::string hex = qv::hex_encode(s.pk);
  for (auto _ : state) benchmark::DoNotOptimize(qv::core::parse_notary_pubkey(hex));
}
BENCHMARK(BM_ParseNotaryPubkeyHex);

void BM_IsTrusted(benchmark::State& state) {
  std::vector<std::array<std::uint8_t, 32>> keys(static_cast<std::size_t>(state.range(0)));
  for (auto& k : keys) qv::random_fill(k);
  auto set = qv::core::NotaryKeySet::make_static(keys, false);
  // The probe is a member of the set, so a hit is timed; back() needs a key count of at least 1.
  auto probe = keys.back();
  for (auto _ : state) benchmark::DoNotOptimize(set->is_trusted(probe));
}
BENCHMARK(BM_IsTrusted)->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
