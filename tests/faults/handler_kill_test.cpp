// The local handler process killed in the middle of its /handle call: before it called fetch
// (the notary's open fails at once with the handler's failure) and while its fetch waits for
// the notary (the session lives on for the notary, who learns the failure from output; the
// orphaned fetch ends with the session). Nothing is left behind either way.
#include <gtest/gtest.h>

#include "handler_process.hpp"
#include "support/sidecar_harness.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

class HandlerKillTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = current_resources(); }
  void TearDown() override {
    sidecar_.reset();
    handler_.reset();
    EXPECT_TRUE(settles_to(base_));
  }
  SidecarHarness<HostStub>& start(HandlerProcess::Mode mode,
                                  SidecarOptions options = fault_defaults()) {
    handler_ = HandlerProcess::start(mode);
    EXPECT_TRUE(handler_) << "the handler process did not start";
    options.handler_url = handler_ ? handler_->url() : "http://127.0.0.1:1";
    sidecar_ = std::make_unique<SidecarHarness<HostStub>>(nullptr, options);
    return *sidecar_;
  }

  Resources base_;
  std::unique_ptr<HandlerProcess> handler_;
  std::unique_ptr<SidecarHarness<HostStub>> sidecar_;
};

struct KilledBeforeFetchCase {
  const char* name;
  HandlerProcess::Mode mode;
  std::string failure;  // the run's failure kind
};

class HandlerKilledBeforeFetchTest : public HandlerKillTest,
                                     public ::testing::WithParamInterface<KilledBeforeFetchCase> {};

TEST_P(HandlerKilledBeforeFetchTest, OpenFailsAtOnceWithTheHandlersFailure) {
  const KilledBeforeFetchCase& c = GetParam();
  SidecarOptions options = fault_defaults();
  options.fetch_wait = 20s;  // the failure must come from the kill, not from this deadline
  SidecarHarness<HostStub>& s = start(c.mode, options);
  ASSERT_TRUE(handler_);
  log::start_capture();
  Shared<HttpReply> opened;
  std::jthread notary(
      [&] { opened.set(s.open(std::string("killed-before-fetch-") + c.name, "{}", 30s)); });
  ASSERT_TRUE(handler_->wait_handle_received());
  EXPECT_EQ(s.servers.registry->size(), 1u);
  const auto killed_at = std::chrono::steady_clock::now();
  handler_->kill();

  auto reply = opened.wait(30s);
  ASSERT_TRUE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 10s);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, R"({"error":"handler failed before fetch: )" + c.failure + R"("})");
  const std::string lines = log::captured();
  log::stop_capture();
  EXPECT_NE(lines.find(": handler error: " + c.failure + ": "), std::string::npos) << lines;
  EXPECT_NE(lines.find(": not opened: handler failed before fetch: " + c.failure),
            std::string::npos)
      << lines;
  EXPECT_EQ(s.sessions().size(), 0u);
  EXPECT_EQ(s.servers.registry->size(), 0u);
  EXPECT_TRUE(wait_until([&] { return s.sessions().handler_runs() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    WhileWaitingForTheReply, HandlerKilledBeforeFetchTest,
    ::testing::Values(KilledBeforeFetchCase{"before_the_reply", HandlerProcess::Mode::Hang,
                                            "handler unreachable"},
                      KilledBeforeFetchCase{"halfway_through_the_reply",
                                            HandlerProcess::Mode::HalfReply, "handler bad reply"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the notary does once its output says the handler is gone.
enum class NotaryThen { Closes, DeliversAndCloses, GoesSilent };

struct KilledAfterFetchCase {
  const char* name;
  NotaryThen then;
  std::string reason;
};

class HandlerKilledAfterFetchTest : public HandlerKillTest,
                                    public ::testing::WithParamInterface<KilledAfterFetchCase> {};

TEST_P(HandlerKilledAfterFetchTest, SessionEndsAndTheOrphanedFetchIsReleased) {
  const KilledAfterFetchCase& c = GetParam();
  SidecarOptions options = fault_defaults();
  options.result_wait = 1500ms * kTimingScale;
  options.idle_limit = 3000ms * kTimingScale;
  SidecarHarness<HostStub>& s = start(HandlerProcess::Mode::Fetch, options);
  ASSERT_TRUE(handler_);
  const std::string task_id = std::string("killed-after-fetch-") + c.name;
  HttpReply opened = s.open(task_id);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto o = read_open_reply(opened.body);
  ASSERT_TRUE(o);
  core::SessionPtr session = s.session(o->id);
  ASSERT_TRUE(session);
  ASSERT_TRUE(s.upstream.wait_connected());
  EXPECT_EQ(s.servers.control_api->in_flight(), 1u);  // the handler's fetch is waiting

  handler_->kill();
  // The notary learns the handler's failure from output; the session itself stays open.
  HttpReply output = s.call(o->id, "output", "", "wait_ms=10000");
  EXPECT_EQ(output.status, 200);
  EXPECT_EQ(output.body, R"({"json":null,"error":"handler unreachable"})");
  EXPECT_EQ(s.servers.registry->size(), 0u);
  EXPECT_FALSE(view(*session).close_reason);

  switch (c.then) {
    case NotaryThen::Closes:
      EXPECT_EQ(s.call(o->id, "close").status, 200);
      break;
    case NotaryThen::DeliversAndCloses: {
      ASSERT_EQ(s.call(o->id, "tls", "client hello", "wait_ms=0").status, 200);
      ASSERT_EQ(s.tag1(*o).status, 200);
      ASSERT_EQ(s.tag2(*o).status, 200);
      HttpReply r = s.result(*o, task_id, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
      EXPECT_EQ(r.status, 200) << r.body;
      // The output still names the handler's failure.
      HttpReply again = s.call(o->id, "output", "", "wait_ms=0");
      EXPECT_EQ(again.body, R"({"json":null,"error":"handler unreachable"})");
      EXPECT_EQ(s.call(o->id, "close").status, 200);
      break;
    }
    case NotaryThen::GoesSilent:
      break;
  }

  // The orphaned fetch call ends with the session (its reply goes nowhere).
  EXPECT_TRUE(wait_until([&] { return s.servers.control_api->in_flight() == 0; }, 15s));
  EXPECT_TRUE(wait_until([&] { return s.sessions().size() == 0; }, 15s));
  // A session leaves the table just before it is closed.
  EXPECT_TRUE(wait_until([&] { return view(*session).close_reason.has_value(); }));
  SessionView v = view(*session);
  EXPECT_EQ(v.close_reason, c.reason);
  EXPECT_EQ(v.outcome, core::HandlerOutcome::Kind::Failed);
  EXPECT_EQ(v.failure, "handler unreachable");
  EXPECT_FALSE(v.secret_left);
  EXPECT_FALSE(v.host_socket);
  EXPECT_TRUE(s.upstream.wait_peer_closed());
  EXPECT_TRUE(wait_until([&] { return s.sessions().handler_runs() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    NotaryReactions, HandlerKilledAfterFetchTest,
    ::testing::Values(KilledAfterFetchCase{"notary_closes", NotaryThen::Closes, "closed by notary"},
                      KilledAfterFetchCase{"notary_delivers_then_closes",
                                           NotaryThen::DeliversAndCloses, "closed by notary"},
                      KilledAfterFetchCase{"notary_goes_silent", NotaryThen::GoesSilent,
                                           "result not delivered in time"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
