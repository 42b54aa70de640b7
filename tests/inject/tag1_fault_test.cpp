// tag1 when its computation throws (here: the random source fails): the session's tag state
// goes back to None, the call answers with a failure, and a second tag1 runs to the end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "h2wire/fetch_prepare.hpp"
#include "notary/ot_sender.hpp"
#include "provider_core/tag/tag_routes.hpp"
#include "util/bytes.hpp"

namespace {

using qv::core::TagPhase;

class Tag1Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::core::SessionInit init;
    init.id = qv::core::new_session_id();
    init.host = "example.test";
    session = std::make_shared<qv::core::Session>(std::move(init));
    auto record = qv::h2wire::prepare_fetch({}, {{"X-A", "1"}, {"X-B", "22"}}, {});
    ASSERT_TRUE(record);
    std::lock_guard lock(session->state.mu);
    session->state.data.fetch_record = std::move(*record);
  }

  std::string body() const {
    return "{\"seq\":7,\"keystream\":\"" + std::string(36, '0') + "\",\"ot_a\":\"" +
           sender.ot_a_hex() + "\"}";
  }

  TagPhase phase() {
    std::lock_guard lock(session->state.mu);
    return session->state.data.tag.phase;
  }

  // A tag1 that failed inside its computation: 500, and the tag state back to None.
  void expect_internal_failure(const qv::core::RouteResult& first) {
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().status, 500);
    EXPECT_EQ(first.error().message, "tag1 failed: internal error");
    EXPECT_EQ(phase(), TagPhase::None);
    std::lock_guard lock(session->state.mu);
    EXPECT_FALSE(session->state.data.tag.data);
    EXPECT_FALSE(session->state.data.tag1_proto);
  }

  // After such a failure, a second tag1 on `workers` threads runs to the end.
  void expect_second_tag1_completes(unsigned workers) {
    qv::proto::tag::OtOptions working;
    working.workers = workers;
    auto second = qv::core::tag1(*session, body(), working);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(phase(), TagPhase::Tag1Done);
    EXPECT_TRUE(sender.derive_keys(session->id, qv::as_bytes(second->body)));
  }

  std::shared_ptr<qv::core::Session> session;
  qv::notary::OtSender sender;
};

TEST_F(Tag1Fault, AThrowingComputationLeavesTag1FreeToRunAgain) {
  qv::proto::tag::OtOptions failing;
  failing.workers = 1;  // the random source runs on the calling thread
  int calls = 0;
  failing.random = [&calls](std::size_t, std::span<std::uint8_t>) {
    ++calls;
    throw std::runtime_error("random source failed");
  };

  qv::core::RouteResult first;
  EXPECT_NO_THROW(first = qv::core::tag1(*session, body(), failing));
  EXPECT_EQ(calls, 1);
  expect_internal_failure(first);
  expect_second_tag1_completes(1);
}

// The same failure on one of tag1's worker threads reaches the calling thread once every
// worker is joined, and is answered there.
TEST_F(Tag1Fault, AThrowOnAWorkerThreadIsAnsweredLikeOneOnTheCaller) {
  qv::proto::tag::OtOptions failing;
  failing.workers = 4;
  std::atomic<int> calls{0};
  failing.random = [&calls](std::size_t first_ot, std::span<std::uint8_t> out) {
    ++calls;
    // The caller runs the OTs from 0; a worker runs a later share.
    if (first_ot != 0) throw std::runtime_error("random source failed");
    qv::random_fill(out);
  };

  qv::core::RouteResult first;
  EXPECT_NO_THROW(first = qv::core::tag1(*session, body(), failing));
  EXPECT_GE(calls.load(), 2);
  expect_internal_failure(first);
  expect_second_tag1_completes(4);
}

TEST_F(Tag1Fault, AThrowAfterACloseLeavesTheStateSpent) {
  qv::proto::tag::OtOptions failing;
  failing.workers = 1;
  failing.random = [this](std::size_t, std::span<std::uint8_t>) {
    qv::core::close_session(*session, "closed by notary");
    throw std::runtime_error("random source failed");
  };
  qv::core::RouteResult r;
  EXPECT_NO_THROW(r = qv::core::tag1(*session, body(), failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(phase(), TagPhase::Spent);
}

}  // namespace
