// How the notary waits for the host's bytes: short calls first, then a long poll.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "notary/exchange.hpp"

namespace {

using namespace qv::notary;

// Answers from a script (empty when it runs out) and records every call.
class ScriptedRelay : public ByteRelay {
 public:
  struct Call {
    std::size_t upload_bytes;
    int wait_ms;
  };
  explicit ScriptedRelay(std::deque<RelayReply> script) : script_(std::move(script)) {}
  qv::Result<RelayReply> exchange(std::span<const std::uint8_t> upload, int wait_ms) override {
    calls.push_back({upload.size(), wait_ms});
    if (script_.empty()) return RelayReply{};
    RelayReply r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  std::vector<Call> calls;

 private:
  std::deque<RelayReply> script_;
};

RelayReply empty() {
  return {};
}
RelayReply data() {
  return {qv::Bytes{1, 2, 3}, false};
}
RelayReply end() {
  return {{}, true};
}

TEST(AwaitHost, ShortCallsUntilBytesOrEndThenOneLongPoll) {
  struct Case {
    const char* name;
    int short_poll_ms;
    std::deque<RelayReply> script;
    std::vector<int> waits;  // wait_ms of every call, in order
    bool expect_data;
    bool expect_eof;
    // The short phase ends by the clock: only its first call and the long poll that follows
    // are certain (pauses may overrun on a loaded machine), so `waits` gives an upper bound.
    bool timed = false;
  };
  const Case cases[] = {
      {"bytes at once", 150, {data()}, {0}, true, false, false},
      {"bytes on the third call", 150, {empty(), empty(), data()}, {0, 0, 0}, true, false, false},
      {"end of stream", 150, {empty(), end()}, {0, 0}, false, true, false},
      // 1 + 2 + 4 ms of pauses fit in 10 ms, the next pause of 8 ms does not: long poll.
      {"nothing within the short phase", 10, {}, {0, 0, 0, 0, 700}, false, false, true},
      {"long polls only", 0, {data()}, {700}, true, false, false},
  };
  for (const auto& c : cases) {
    ScriptedRelay relay(c.script);
    ExchangePlan plan;
    plan.wait_ms = 700;
    plan.short_poll = std::chrono::milliseconds(c.short_poll_ms);
    const qv::Bytes upload(5, 0x17);
    auto reply = await_host(relay, upload, plan);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(!reply->data.empty(), c.expect_data) << c.name;
    EXPECT_EQ(reply->eof, c.expect_eof) << c.name;
    if (c.timed) {
      ASSERT_GE(relay.calls.size(), 2u) << c.name;
      ASSERT_LE(relay.calls.size(), c.waits.size()) << c.name;
    } else {
      ASSERT_EQ(relay.calls.size(), c.waits.size()) << c.name;
    }
    for (std::size_t k = 0; k < relay.calls.size(); ++k) {
      const bool last = k + 1 == relay.calls.size();
      const int expected_wait = c.timed && last ? c.waits.back() : c.waits[k];
      EXPECT_EQ(relay.calls[k].wait_ms, expected_wait) << c.name << " call " << k;
      // Only the first call uploads; the following ones only ask.
      EXPECT_EQ(relay.calls[k].upload_bytes, k == 0 ? upload.size() : 0u) << c.name;
    }
  }
}

}  // namespace
