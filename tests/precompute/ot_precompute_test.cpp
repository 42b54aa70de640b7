// tag1 with values drawn ahead: the same reply and keys as drawing everything in tag1, for any
// amount computed in advance; refusals take nothing; used values are wiped.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "notary/ot_sender.hpp"
#include "precompute_support.hpp"
#include "proto/tag/ot_precompute.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "util/bytes.hpp"

namespace qv::precomputetest {
namespace {

using namespace proto::tag;

const std::string kSession = "0123456789abcdef0123456789abcdef";

bool all_zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

// A record B of `len` bytes and a keystream for it.
struct Tag1Input {
  Bytes record_b;
  std::string keystream_hex;
  explicit Tag1Input(std::size_t len) : record_b(len) {
    for (std::size_t i = 0; i < len; ++i) record_b[i] = static_cast<std::uint8_t>('A' + i % 26);
    Bytes ks(len + 1);
    random_fill(ks);
    keystream_hex = hex_encode(ks);
  }
};

proto::ProtoResult<Tag1Output> run(const Tag1Input& in, const std::string& ot_a,
                                   OtOptions options) {
  return ot_receiver(kSession, in.record_b, RecordProtocol::H1, in.keystream_hex, ot_a, options);
}

// A precomputation for n_ot OTs with the seeded source whose first `chunks` chunks are ready
// (all of them when chunks < 0). The chunk after those is left half-begun, as a cancelled
// background leaves it.
std::unique_ptr<OtPrecomputation> precomputed(std::size_t n_ot, int chunks) {
  auto self = std::make_shared<OtPrecomputation*>(nullptr);
  auto left = std::make_shared<std::atomic<int>>(chunks < 0 ? 1 << 20 : chunks);
  auto pre = std::make_unique<OtPrecomputation>(
      n_ot, [self, left](std::size_t first, std::span<std::uint8_t> out) {
        if (left->fetch_sub(1) <= 0) (*self)->cancel();
        seeded_source()(first, out);
      });
  *self = pre.get();
  pre->compute(chunks < 0 ? 2 : 1);
  return pre;
}

TEST(OtPrecomputation, GivesTheRepliesAndKeysOfDrawingInTag1) {
  notary::OtSender sender;
  struct Case {
    const char* name;
    std::size_t record_len;  // n_ot = 128 * ceil((len + 1) / 16)
    std::size_t pre_ots;     // OTs the precomputation is made for
    int ready_chunks;        // -1: all
    unsigned tag1_workers;
  } cases[] = {
      {"all ready, one worker", 100, 896, -1, 1},
      {"all ready, spread", 100, 896, -1, 0},
      {"none ready", 100, 896, 0, 2},
      {"first chunks only", 100, 896, 5, 2},
      {"made for more OTs (the other protocol's record)", 17, 512, -1, 2},
      {"made for fewer OTs", 100, 256, -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tag1Input in(c.record_len);
    const std::size_t n_ot = tag_sizes(c.record_len).n_ot;
    auto expected = run(in, sender.ot_a_hex(), seeded_source_options(1));
    ASSERT_TRUE(expected);

    auto pre = precomputed(c.pre_ots, c.ready_chunks);
    const std::size_t ready_ots = pre->ready_chunks() * kOtChunk;
    EXPECT_EQ(ready_ots, c.ready_chunks < 0 ? c.pre_ots : c.ready_chunks * kOtChunk);
    const std::size_t used = std::min(n_ot, ready_ots);

    // tag1's own source is asked exactly for the OTs that were not ready.
    std::atomic<std::size_t> drawn{0};
    OtOptions options;
    options.workers = c.tag1_workers;
    options.precomputed = pre.get();
    options.random = [&](std::size_t first, std::span<std::uint8_t> out) {
      drawn += out.size() / 64;
      seeded_source()(first, out);
    };
    auto got = run(in, sender.ot_a_hex(), options);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reply, expected->reply);
    EXPECT_EQ(got->secrets.keys.bytes(), expected->secrets.keys.bytes());
    EXPECT_EQ(drawn.load(), n_ot - used);

    // Spent: what tag1 used is handed out no more and its memory is zero.
    EXPECT_EQ(pre->ready_chunks() * kOtChunk, ready_ots - used);
    for (std::size_t i = 0; i < used; ++i) {
      ASSERT_TRUE(all_zero(&pre->scalar(i), sizeof(decaf_255_scalar_s))) << i;
      ASSERT_TRUE(all_zero(&pre->base_multiple(i), sizeof(decaf_255_point_s))) << i;
    }
  }
}

TEST(OtPrecomputation, RefusedInputTakesNothing) {
  notary::OtSender sender;
  Tag1Input in(100);
  auto expected = run(in, sender.ot_a_hex(), seeded_source_options(1));
  ASSERT_TRUE(expected);
  auto pre = precomputed(896, -1);
  const std::size_t ready = pre->ready_chunks();
  ASSERT_EQ(ready * kOtChunk, 896u);

  OtOptions options = seeded_source_options(2);
  options.precomputed = pre.get();
  struct Case {
    std::string keystream_hex, ot_a_hex;
  } refused[] = {
      {in.keystream_hex.substr(2), sender.ot_a_hex()},         // keystream length
      {"zz" + in.keystream_hex.substr(2), sender.ot_a_hex()},  // keystream hex
      {in.keystream_hex, std::string(64, '0')},                // the identity
      {in.keystream_hex, std::string(62, '0') + "80"},         // not a point
  };
  for (const auto& c : refused) {
    auto r = ot_receiver(kSession, in.record_b, RecordProtocol::H1, c.keystream_hex, c.ot_a_hex,
                         options);
    EXPECT_FALSE(r);
    EXPECT_EQ(pre->ready_chunks(), ready);
  }
  auto got = run(in, sender.ot_a_hex(), options);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reply, expected->reply);
  EXPECT_EQ(got->secrets.keys.bytes(), expected->secrets.keys.bytes());
  EXPECT_EQ(pre->ready_chunks(), 0u);
}

// tag1 arriving while the background is still drawing: each OT's values are used once, from
// one side or the other, and the outcome is that of drawing everything in tag1.
TEST(OtPrecomputation, Tag1RacingTheBackgroundGetsTheSameResult) {
  notary::OtSender sender;
  Tag1Input in(200);  // 1,664 OTs
  auto expected = run(in, sender.ot_a_hex(), seeded_source_options(2));
  ASSERT_TRUE(expected);
  for (int round = 0; round < 4; ++round) {
    auto pre = std::make_shared<OtPrecomputation>(tag_sizes(200).n_ot, seeded_source());
    std::thread background([pre] { pre->compute(2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    OtOptions options = seeded_source_options(2);
    options.precomputed = pre.get();
    auto got = run(in, sender.ot_a_hex(), options);
    pre->cancel();
    background.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reply, expected->reply) << round;
    EXPECT_EQ(got->secrets.keys.bytes(), expected->secrets.keys.bytes()) << round;
    EXPECT_EQ(pre->ready_chunks(), 0u);
  }
}

}  // namespace
}  // namespace qv::precomputetest
