// The notary's cost for record B: the tag shares (keystream, OT message pairs, mask) and the
// tag2 body (one OT key pair per ciphertext bit, from the provider's tag1 reply), for the
// smallest and the largest secret blocks.
#include <benchmark/benchmark.h>

#include "notary/tag_sender.hpp"
#include "proto/tag/ot_receiver.hpp"

namespace {

using namespace qv;

notary::RecordBJob job_for(std::size_t record_b_len, Bytes& key) {
  key.assign(16, 0x11);
  notary::RecordBJob job;
  job.seq = 1;
  job.key = key;
  job.nonce = notary::record_nonce(Bytes(12, 0x22), 1);
  job.inner_len = record_b_len + 1;
  job.proto = "h1";
  return job;
}

void BM_RecordBShares(benchmark::State& state) {
  Bytes key;
  const auto job = job_for(static_cast<std::size_t>(state.range(0)), key);
  for (auto _ : state) {
    auto shares = notary::make_record_b_shares(job.key, job.nonce, job.inner_len);
    benchmark::DoNotOptimize(shares);
  }
}
BENCHMARK(BM_RecordBShares)->Arg(17)->Arg(2047)->Unit(benchmark::kMillisecond);

void BM_Tag2Body(benchmark::State& state) {
  Bytes key;
  const auto job = job_for(static_cast<std::size_t>(state.range(0)), key);
  auto sender = notary::TagSender::start(job);
  const std::string session_id(32, 'a');
  auto tag1 = sender->tag1_body();
  // The provider's reply, made once with its own receiver.
  const Bytes record_b(static_cast<std::size_t>(state.range(0)), 'x');
  auto keystream_start = tag1.find("\"keystream\":\"") + 13;
  auto keystream = tag1.substr(keystream_start, tag1.find('"', keystream_start) - keystream_start);
  auto ot_start = tag1.find("\"ot_a\":\"") + 8;
  auto ot_a = tag1.substr(ot_start, 64);
  auto reply = proto::tag::ot_receiver(session_id, record_b, proto::tag::RecordProtocol::H1,
                                       keystream, ot_a);
  if (!reply) {
    state.SkipWithError("tag1 reply could not be made");
    return;
  }
  for (auto _ : state) {
    auto body = sender->tag2_body(session_id, reply->reply);
    benchmark::DoNotOptimize(body);
  }
  state.counters["n_ot"] = static_cast<double>(sender->n_ot());
}
BENCHMARK(BM_Tag2Body)->Arg(17)->Arg(2047)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
