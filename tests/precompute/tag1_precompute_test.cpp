// The session side of drawing tag1's values ahead: the bounded queue, a session's start at
// fetch, a refused then corrected tag1 on the values, and close during the computation.
// Each test ends with the process back to its threads and descriptors.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "h2wire/fetch_prepare.hpp"
#include "notary/ot_sender.hpp"
#include "notary/tag_sender.hpp"
#include "precompute_support.hpp"
#include "proto/tag/ot_precompute.hpp"
#include "provider_core/tag/tag1_precompute.hpp"
#include "provider_core/tag/tag_routes.hpp"
#include "util/bytes.hpp"

namespace qv::precomputetest {
namespace {

using core::Tag1Precomputer;
using proto::tag::OtPrecomputation;

// Runs tag1's precomputation against a real session and a local Tag1Precomputer, from queueing to
// use in tag1 or loss at close. The fixture notes thread and descriptor counts before each test
// and afterwards waits for them to come back down. Tests open a session with a recorded fetch,
// start the values, then call tag1 or close the session. Replies are compared with those of
// ot_receiver, which draws from a matching seeded source. HeldSource stops a computation inside
// its draw, so a test can act while it is known to be running. Session data is read under the
// session's state mutex.
class Tag1Precompute : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = thread_count();
    fds_ = fd_count();
  }
  void TearDown() override {
    // The session goes first because it can hold values and descriptors of its own. Worker threads
    // end a little later, hence the polling, and a count below the starting one is accepted too.
    session.reset();
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_ && fd_count() <= fds_; }))
        << thread_count() << " threads, " << fd_count() << " descriptors";
  }

  // A session whose fetch is recorded with one secret header (X-Key: `value_len` bytes).
  void open_session(std::size_t value_len) {
    core::SessionInit init;
    init.id = core::new_session_id();
    init.host = "example.test";
    session = std::make_shared<core::Session>(std::move(init));
    auto record = h2wire::prepare_fetch({}, {{"X-Key", std::string(value_len, 'k')}}, {});
    ASSERT_TRUE(record);
    // The record is built before the lock is taken, so the mutex covers only the move into the
    // session.
    std::lock_guard lock(session->state.mu);
    session->state.data.fetch_record = std::move(*record);
  }
  // Returns a second owner of the values, or null. A caller that keeps the result keeps the values
  // alive and their bytes counted, so the tests mostly use it as a temporary.
  std::shared_ptr<OtPrecomputation> session_values() {
    std::lock_guard lock(session->state.mu);
    return session->state.data.tag1_precomputed;
  }
  std::string tag1_body(std::string_view keystream_hex) const {
    return "{\"seq\":1,\"keystream\":\"" + std::string(keystream_hex) + "\",\"ot_a\":\"" +
           sender.ot_a_hex() + "\",\"proto\":\"h1\"}";
  }

  std::size_t threads_ = 0, fds_ = 0;
  std::shared_ptr<core::Session> session;
  // The same sender must serve a whole test: tag1_body sends its ot_a, and derive_keys later has
  // to work from that same point.
  notary::OtSender sender;
};

TEST_F(Tag1Precompute, CoversTheLargerOfTheTwoRecords) {
  // Each 16-byte block costs 128 OTs, and the protocol needing more blocks decides. For a 100-byte
  // value, h1 needs 7 blocks or 896 OTs and h2 needs 8 blocks or 1,024, so 1,024 are made.
  struct Case {
    std::size_t value_len, n_ot;
  } cases[] = {
      {1, 256},       // h1 "X-Key: k\r\n" 10 bytes: 1 block; h2 9 + 9 bytes: 2 blocks
      {100, 1024},    // h1 109 -> 7 blocks, h2 9 + 108 -> 8 blocks
      {2030, 16512},  // the largest record: h2 9 + 2039 bytes
  };
  for (const auto& c : cases) {
    open_session(c.value_len);
    // This lock ends with each round, before the next open_session replaces the session that owns
    // the mutex.
    std::lock_guard lock(session->state.mu);
    EXPECT_EQ(core::tag1_precompute_ots(*session->state.data.fetch_record), c.n_ot) << c.value_len;
  }
  // A record without a secret needs no OTs, so the answer is zero rather than a minimum of one
  // block.
  proto::FetchRecord none;
  EXPECT_EQ(core::tag1_precompute_ots(none), 0u);
}

TEST_F(Tag1Precompute, QueueRunsAFewAtOnceWithinItsBudget) {
  const std::size_t one = OtPrecomputation::bytes_for(256);
  // One running slot and room for exactly two sets of 256: the second start must queue and the
  // third must be refused.
  Tag1Precomputer precomputer({.max_running = 1, .budget_bytes = 2 * one});
  HeldSource held;
  auto first = precomputer.start(256, held.source());
  // Waiting until the first computation is inside its source makes the figures below certain: it
  // holds the only slot, so the second stays queued.
  ASSERT_TRUE(held.wait_entered());
  auto second = precomputer.start(256, seeded_source());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(precomputer.start(256, seeded_source()));  // over the budget: tag1 draws all
  auto figures = precomputer.figures();
  EXPECT_EQ(figures.running, 1u);
  EXPECT_EQ(figures.queued, 1u);
  // Queued values count against the budget in full, not only those being computed.
  EXPECT_EQ(figures.held_bytes, 2 * one);

  held.release();
  // The check on the second set holds only if running does not touch 0 between the first
  // computation and the queued one.
  EXPECT_TRUE(eventually([&] { return precomputer.figures().running == 0; }));
  // 256 OTs in chunks of 32 make 8 chunks.
  EXPECT_EQ(first->ready_chunks(), 8u);
  EXPECT_EQ(second->ready_chunks(), 8u);
  // The budget follows the life of the values, so both owners must let go before the held bytes
  // return to zero.
  first.reset();
  second.reset();
  EXPECT_EQ(precomputer.figures().held_bytes, 0u);
  EXPECT_TRUE(precomputer.start(256, seeded_source()));  // room again (dropped at once)
}

TEST_F(Tag1Precompute, RefusedThenCorrectedTag1UsesThePrecomputedValues) {
  Tag1Precomputer precomputer;
  open_session(100);  // h1 record B: 109 bytes, 896 OTs
  core::start_tag1_precompute(*session, precomputer, seeded_source());
  // A weak pointer watches when the values are freed without keeping them alive itself.
  std::weak_ptr<OtPrecomputation> values = session_values();
  ASSERT_FALSE(values.expired());
  ASSERT_TRUE(eventually([&] { return precomputer.figures().running == 0; }));
  // This owner lets the test count the remaining chunks after tag1 has taken the values out of the
  // session. It must be dropped before the values can expire.
  auto pre = values.lock();
  ASSERT_EQ(pre->ready_chunks() * proto::tag::kOtChunk, 1024u);

  // The h1 keystream is one byte longer than record B: 109 + 1 = 110.
  Bytes keystream(110);
  random_fill(keystream);
  // Dropping two hex digits leaves 109 bytes of keystream where 110 are needed, so the length is
  // refused.
  auto refused = core::tag1(*session, tag1_body(hex_encode(keystream).substr(2)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  // The keystream is right and the point has the right number of digits, so this refusal comes
  // from the point itself.
  auto bad_point = core::tag1(*session, "{\"seq\":1,\"keystream\":\"" + hex_encode(keystream) +
                                            "\",\"ot_a\":\"" + std::string(64, '0') + "\"}");
  ASSERT_FALSE(bad_point);
  // Neither refusal may take the values or use a chunk, otherwise the corrected call would have to
  // draw for itself.
  EXPECT_EQ(session_values(), pre);
  EXPECT_EQ(pre->ready_chunks() * proto::tag::kOtChunk, 1024u);

  // The corrected tag1 draws nothing itself and answers what drawing in tag1 would have.
  Bytes record_b;
  {
    std::lock_guard lock(session->state.mu);
    record_b = session->state.data.fetch_record->secret_h1.bytes();
  }
  auto expected =
      proto::tag::ot_receiver(session->id, record_b, proto::tag::RecordProtocol::H1,
                              hex_encode(keystream), sender.ot_a_hex(), seeded_source_options(1));
  ASSERT_TRUE(expected);
  proto::tag::OtOptions no_draws;
  // Any draw inside tag1 fails the test, which proves that the precomputed values were enough.
  no_draws.random = [](std::size_t, std::span<std::uint8_t>) { ADD_FAILURE() << "drew"; };
  auto reply = core::tag1(*session, tag1_body(hex_encode(keystream)), no_draws);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, as_text(expected->reply));
  // A successful tag1 removes the values from the session, so they cannot serve a second reply.
  EXPECT_FALSE(session_values());
  EXPECT_EQ(pre->ready_chunks(), 4u);  // 1,024 made for h2, 896 used by h1: 4 chunks left
  // The test holds the last reference here; releasing it must free the values and give back their
  // bytes.
  pre.reset();
  EXPECT_TRUE(values.expired());
  EXPECT_EQ(precomputer.figures().held_bytes, 0u);

  // The notary's keys open tag2, whose record carries the secret block under the masks.
  auto keys = sender.derive_keys(session->id, as_bytes(reply->body));
  ASSERT_TRUE(keys);
  notary::Block mask{};
  std::vector<Bytes> written;
  // Collects what tag2 would send to the host. Returning an empty expected reports the write as
  // successful.
  core::HostWrite write =
      [&](core::Session&,
          std::span<const std::uint8_t> bytes) -> std::expected<void, core::RouteFailure> {
    written.emplace_back(bytes.begin(), bytes.end());
    return {};
  };
  ASSERT_TRUE(core::tag2(*session, as_text(notary::tag2_body(*keys, {}, {}, mask)), write));
  ASSERT_EQ(written.size(), 1u);
  // A TLS record starts with a 5-byte header, so the 109 encrypted bytes of record B are at 5 to
  // 113. XOR with the keystream sent in tag1 must give the plain record back.
  Bytes plain(written[0].begin() + 5, written[0].begin() + 5 + 109);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= keystream[i];
  EXPECT_EQ(plain, record_b);
}

TEST_F(Tag1Precompute, CloseDuringTheComputationLeavesNoThreadAndNoSecret) {
  Tag1Precomputer precomputer;
  open_session(2030);  // the largest record
  HeldSource held;
  core::start_tag1_precompute(*session, precomputer, held.source());
  std::weak_ptr<OtPrecomputation> values = session_values();
  // The close below has to happen while the computation is inside its draw, not before it starts
  // or after it ends.
  ASSERT_TRUE(held.wait_entered());
  EXPECT_EQ(precomputer.figures().running, 1u);
  EXPECT_EQ(precomputer.figures().held_bytes, OtPrecomputation::bytes_for(16512));

  core::close_session(*session, "closed by notary");
  // Close drops the session's reference at once, even though the worker is still held in its
  // source.
  EXPECT_FALSE(session_values());
  held.release();
  // The computation stops at its next OT, its thread ends and the values are wiped and freed.
  EXPECT_TRUE(eventually([&] { return values.expired(); }));
  EXPECT_TRUE(eventually([&] { return precomputer.figures().running == 0; }));
  EXPECT_EQ(precomputer.figures().held_bytes, 0u);

  // A closed session starts nothing.
  core::start_tag1_precompute(*session, precomputer, seeded_source());
  EXPECT_FALSE(session_values());
}

TEST_F(Tag1Precompute, Tag1RacingItsPrecomputationMatchesDrawingInTag1) {
  Tag1Precomputer precomputer;
  for (int round = 0; round < 3; ++round) {
    open_session(200);
    Bytes keystream(210);
    random_fill(keystream);
    Bytes record_b;
    {
      std::lock_guard lock(session->state.mu);
      record_b = session->state.data.fetch_record->secret_h1.bytes();
    }
    auto expected =
        proto::tag::ot_receiver(session->id, record_b, proto::tag::RecordProtocol::H1,
                                hex_encode(keystream), sender.ot_a_hex(), seeded_source_options(1));
    ASSERT_TRUE(expected);
    core::start_tag1_precompute(*session, precomputer, seeded_source());
    // Waits of 0, 2 and 4 ms let tag1 meet the computation at different stages. The reply must be
    // the same however many chunks are ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    auto reply = core::tag1(*session, tag1_body(hex_encode(keystream)), seeded_source_options(0));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, as_text(expected->reply)) << round;
    core::close_session(*session, "closed by notary");
  }
  // The worker may still be finishing after the reply and the close, so both figures are polled.
  EXPECT_TRUE(eventually([&] { return precomputer.figures().running == 0; }));
  EXPECT_TRUE(eventually([&] { return precomputer.figures().held_bytes == 0; }));
}

}  // namespace
}  // namespace qv::precomputetest
