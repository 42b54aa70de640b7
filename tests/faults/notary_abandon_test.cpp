// A notary that walks away from its session at each step: the session's own deadlines end it
// with the right reason, the handler's waiting fetch is answered, the secrets are wiped, the
// upstream connection is closed, the table empties, and no thread or descriptor is left.
#include <gtest/gtest.h>

#include "support/sidecar_harness.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

// How far the notary got before it stopped calling.
enum class Step { Open, HandshakeRelayed, Tag1, Tag2, Result };

struct AbandonCase {
  const char* name;
  Step step;
  std::string reason;      // the session's close reason
  long fetch_status;       // what the handler's fetch call got
  std::string fetch_body;  // its body (a prefix for a delivered result)
  bool expired_line;       // the reaper logs "session {} expired"
};

// The timings keep the ratio of the fixed ones (result wait half the idle limit), scaled down.
SidecarOptions abandon_timings() {
  SidecarOptions o = fault_defaults();
  o.result_wait = 1500ms * kTimingScale;
  o.idle_limit = 3000ms * kTimingScale;
  return o;
}

const std::string kResponse = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

class NotaryAbandonTest : public ::testing::TestWithParam<AbandonCase> {
 protected:
  void SetUp() override { base_ = current_resources(); }
  void TearDown() override {
    sidecar_.reset();
    EXPECT_TRUE(settles_to(base_));
  }
  Resources base_;
  std::unique_ptr<SidecarHarness<HostStub>> sidecar_;
};

TEST_P(NotaryAbandonTest, DeadlinesEndTheSessionAndReleaseEverything) {
  const AbandonCase& c = GetParam();
  auto fetch_reply = std::make_shared<Shared<HttpReply>>();
  sidecar_ =
      std::make_unique<SidecarHarness<HostStub>>(fetch_then_answer(fetch_reply), abandon_timings());
  SidecarHarness<HostStub>& s = *sidecar_;
  log::start_capture();

  const std::string task_id = std::string("abandon-") + c.name;
  HttpReply opened = s.open(task_id);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto o = read_open_reply(opened.body);
  ASSERT_TRUE(o) << opened.body;
  core::SessionPtr session = s.session(o->id);
  ASSERT_TRUE(session);
  ASSERT_TRUE(s.upstream.wait_connected());

  std::size_t uploaded = 0;
  if (c.step >= Step::HandshakeRelayed) {
    HttpReply hello = s.call(o->id, "tls", "client hello", "wait_ms=0");
    ASSERT_EQ(hello.status, 200) << hello.body;
    uploaded += 12;
    ASSERT_EQ(s.upstream.wait_received(uploaded).size(), uploaded);
    s.upstream.send("server hello");
    HttpReply back = s.call(o->id, "tls", "", "wait_ms=3000");
    ASSERT_EQ(back.status, 200);
    EXPECT_EQ(back.body, "server hello");
  }
  if (c.step == Step::HandshakeRelayed) {
    // The notary's last call is a long poll it gives up on: the sidecar's parked call must not
    // outlive the session.
    HttpReply gone = s.call(o->id, "tls", "", "wait_ms=30000", 300ms);
    EXPECT_EQ(gone.status, 0);
  }
  if (c.step >= Step::Tag1) {
    HttpReply t1 = s.tag1(*o);
    ASSERT_EQ(t1.status, 200) << t1.body << t1.error;
  }
  if (c.step >= Step::Tag2) {
    HttpReply t2 = s.tag2(*o);
    ASSERT_EQ(t2.status, 200) << t2.body << t2.error;
    // Record B: header, the secret block and its content-type byte, the tag.
    const std::size_t record_b = 5 + o->secret_len + 1 + 16;
    EXPECT_EQ(s.upstream.wait_received(uploaded + record_b).size(), uploaded + record_b);
  }
  if (c.step >= Step::Result) {
    HttpReply r = s.result(*o, task_id, kResponse);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // From here on the notary is silent.
  ASSERT_TRUE(wait_until([&] { return s.sessions().size() == 0; }, 15s));
  // The reaper takes a session out of the table first and logs and closes it just after.
  ASSERT_TRUE(wait_until([&] {
    const SessionView now = view(*session);
    return now.close_reason && now.outcome != core::HandlerOutcome::Kind::Running;
  }));
  const std::string lines = log::captured();
  log::stop_capture();

  const SessionView v = view(*session);
  EXPECT_EQ(v.close_reason, c.reason);
  EXPECT_EQ(v.tag, core::TagPhase::Spent);
  EXPECT_FALSE(v.tag_data);
  EXPECT_FALSE(v.secret_left);
  EXPECT_TRUE(v.reader_eof);
  EXPECT_FALSE(v.host_socket);
  EXPECT_TRUE(s.upstream.wait_peer_closed());

  auto fetched = fetch_reply->wait();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, c.fetch_status);
  EXPECT_EQ(fetched->body.rfind(c.fetch_body, 0), 0u) << fetched->body;
  EXPECT_EQ(v.outcome, core::HandlerOutcome::Kind::Finished);
  EXPECT_EQ(v.output_json, R"({"fetch_status":)" + std::to_string(c.fetch_status) + "}");

  const bool expired_logged = lines.find("session " + o->id + " expired") != std::string::npos;
  EXPECT_EQ(expired_logged, c.expired_line) << lines;

  HttpReply later = s.call(o->id, "output", "", "wait_ms=0");
  EXPECT_EQ(later.status, 404);
  EXPECT_EQ(later.body, R"({"error":"unknown or expired session"})");
  EXPECT_EQ(s.servers.registry->size(), 0u);
  EXPECT_TRUE(wait_until([&] { return s.sessions().handler_runs() == 0; }));
  session.reset();
}

const std::string kTimedOut =
    R"({"error":"timed out waiting for the notary to deliver the result","kind":"result_timeout"})";

INSTANTIATE_TEST_SUITE_P(
    Steps, NotaryAbandonTest,
    ::testing::Values(
        AbandonCase{"after_open", Step::Open, "result not delivered in time", 504, kTimedOut,
                    false},
        AbandonCase{"after_handshake_relay", Step::HandshakeRelayed, "result not delivered in time",
                    504, kTimedOut, false},
        AbandonCase{"after_tag1", Step::Tag1, "result not delivered in time", 504, kTimedOut,
                    false},
        AbandonCase{"after_tag2", Step::Tag2, "result not delivered in time", 504, kTimedOut,
                    false},
        AbandonCase{"after_result", Step::Result, "expired", 200,
                    R"({"status":200,"headers":[["content-length","2"]],"body_b64":"b2s=")", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The notary gives up on its open request before the reply: the session opens anyway (nobody
// learns its id), and the result deadline ends it.
TEST(NotaryGoneDuringOpen, SessionNobodyKnowsIsEndedByTheResultDeadline) {
  const Resources base = current_resources();
  {
    auto fetch_reply = std::make_shared<Shared<HttpReply>>();
    auto seen_id = std::make_shared<Shared<std::string>>();
    auto fetch = fetch_then_answer(fetch_reply);
    SidecarOptions options = abandon_timings();
    SidecarHarness<HostStub> s(
        [=](const std::string& id, const test::FakeRequest& req) {
          seen_id->set(id);
          std::this_thread::sleep_for(400ms);  // the notary has hung up by now
          return fetch(id, req);
        },
        options);
    HttpReply opened = s.open("gone-during-open", "{}", 150ms);
    EXPECT_EQ(opened.status, 0);
    auto id = seen_id->wait();
    ASSERT_TRUE(id);
    ASSERT_TRUE(wait_until([&] { return s.session(*id) != nullptr; }));
    core::SessionPtr session = s.session(*id);
    ASSERT_TRUE(s.upstream.wait_connected());

    ASSERT_TRUE(wait_until([&] { return s.sessions().size() == 0; }, 15s));
    ASSERT_TRUE(wait_until([&] { return view(*session).close_reason.has_value(); }));
    auto fetched = fetch_reply->wait();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 504);
    EXPECT_EQ(fetched->body, kTimedOut);
    EXPECT_EQ(view(*session).close_reason, "result not delivered in time");
    EXPECT_FALSE(view(*session).secret_left);
    EXPECT_TRUE(s.upstream.wait_peer_closed());
  }
  EXPECT_TRUE(settles_to(base));
}

}  // namespace
}  // namespace qv::test
