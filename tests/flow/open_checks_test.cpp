// Opening checks before any session exists (body, op, provider, task_id, params, in that order),
// the session limit, and the handler thread's outcome for a handler that throws.
#include <gtest/gtest.h>

#include "provider_core/session/session_open.hpp"
#include "support/sidecar_harness.hpp"

namespace qv::test {
namespace {

// Sends session requests through a SidecarHarness and checks which are refused, with what reply,
// and what the handler is sent when one is accepted. A refused open must leave neither a session
// nor a handler call behind. An accepted one starts a handler run, which hand_result lets continue
// before the test reads the output. The last test calls handler_thread directly, with a runner
// that throws.
struct RefusedOpen {
  const char* name;
  std::string body;
  long status;
  std::string message;
};

class OpenRefusal : public ::testing::TestWithParam<RefusedOpen> {};

// params is pasted in as raw JSON, while the other arguments go between quotes without escaping,
// so they must not contain quotes or backslashes.
std::string task(const std::string& task_id, const std::string& op, const std::string& params,
                 const std::string& provider) {
  return R"({"task":{"task_id":")" + task_id + R"(","op":")" + op + R"(","params":)" + params +
         R"(,"provider":")" + provider + R"("}})";
}

TEST_P(OpenRefusal, LeavesNothingBehind) {
  const RefusedOpen& c = GetParam();
  SidecarHarness<FakeUpstream> h(
      [](const std::string&, const test::FakeRequest&) {
        // ADD_FAILURE marks the test failed and carries on, which suits a callback that must
        // return a reply; the ASSERT macros need a function returning void.
        ADD_FAILURE() << "the handler must not be called";
        return test::FakeReply{};
      },
      flow_defaults());
  HttpReply got = h.post_signed("/v2/sessions", c.body);
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body, R"({"error":")" + c.message + R"("})");
  EXPECT_EQ(h.sessions().size(), 0u);
  EXPECT_EQ(h.servers.handler->requests_seen(), 0);
}

// The first row breaks two rules at once, with an op that is not served and a foreign provider.
// Getting the 404 for the op proves that the op is checked before the provider.
INSTANTIATE_TEST_SUITE_P(
    Order, OpenRefusal,
    ::testing::Values(
        RefusedOpen{"op_not_served_before_provider", task("t", "x.post.api.v1", "{}", "other.near"),
                    404, "op x.post.api.v1 is not served by this provider"},
        RefusedOpen{"provider_before_params", task("t", kOp, "{}", "other.near"), 400,
                    "task is for a different provider"},
        RefusedOpen{"empty_task_id", task("", kOp, "{}", kAccount), 400, "bad task_id"},
        RefusedOpen{"long_task_id", task(std::string(257, 'x'), kOp, "{}", kAccount), 400,
                    "bad task_id"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenRefusalText, BadBodyCarriesTheReaderText) {
  SidecarHarness<FakeUpstream> h(
      [](const std::string&, const test::FakeRequest&) { return test::FakeReply{}; },
      flow_defaults());
  HttpReply got = h.post_signed("/v2/sessions", R"({"tsk":{}})");
  EXPECT_EQ(got.status, 400);
  // The comparison covers the start of the body alone, so the reader may add details such as a
  // position after the field name.
  EXPECT_EQ(got.body.rfind(R"({"error":"bad session request: missing field `task`)", 0), 0u)
      << got.body;
}

TEST(OpenLimits, SecondSessionWhileTheFirstHandlerRunsIs503) {
  SidecarOptions options = flow_defaults();
  // With a single place, the session opened for "a" is enough to make the open for "b" hit the
  // limit.
  options.max_sessions = 1;
  SidecarHarness<FakeUpstream> h(fetch_then_answer(), options);
  HttpReply first = h.open("a");
  ASSERT_EQ(first.status, 200) << first.body;
  HttpReply second = h.open("b");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, R"({"error":"too many sessions"})");
  // The text {"session_id":" is 15 characters long, and the id after it takes the next 32.
  auto session = h.sessions().lookup(first.body.substr(15, 32));
  ASSERT_TRUE(session);
  // Gives the first handler its result so that it can finish before the harness is torn down.
  h.hand_result(session, std::nullopt);
}

TEST(OpenHandleCall, CarriesTheSessionTaskAndControlValues) {
  // The mutex and seen are declared before the harness because its handler callback uses both by
  // reference, away from the test's own thread.
  std::mutex mu;
  test::FakeRequest seen;
  auto inner = fetch_then_answer();
  SidecarHarness<FakeUpstream> h(
      [&](const std::string& id, const test::FakeRequest& req) {
        {
          // The lock ends with this block, before inner is called, so it is not held for as long
          // as the inner handler takes.
          std::lock_guard lock(mu);
          seen = req;
        }
        return inner(id, req);
      },
      flow_defaults());
  HttpReply opened = h.open("task-7", R"({"k": [1, 2]})");
  ASSERT_EQ(opened.status, 200);
  const std::string id = opened.body.substr(15, 32);
  h.hand_result(h.sessions().lookup(id), std::nullopt);
  // wait_ms lets the call wait for the handler's output, so by the time it returns with 200 the
  // request has been recorded in seen.
  HttpReply output = h.call(id, "output", "", "wait_ms=5000");
  EXPECT_EQ(output.status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/handle");  // the configured URL ends in "/"
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("X-QV-Control-URL"), h.control_url());
  EXPECT_EQ(seen.header("X-QV-Control-Token"), kToken);
  // The params were opened as {"k": [1, 2]} and arrive without the spaces, so the expected text
  // must be in compact form.
  EXPECT_EQ(seen.body, R"({"session_id":")" + id +
                           R"(","task":{"task_id":"task-7","op":"test.op","params":{"k":[1,2]},)"
                           R"("provider":"provider.near"}})");
}

class ThrowingRunner : public core::HandlerRunner {
 public:
  std::expected<core::HandlerOutput, core::HandlerFailure> run_handler(
      const core::SessionPtr&) override {
    // An exception that leaves a thread's function ends the whole process, so handler_thread has
    // to catch this one and turn it into an outcome.
    throw std::runtime_error("boom");
  }
};

TEST(HandlerThread, AThrowingRunIsRecordedAsPanickedAndTheSlotIsReturned) {
  core::SessionTable table(4);
  auto slot = table.acquire_handler_run();
  ASSERT_TRUE(slot);
  core::SessionInit init;
  init.id = core::new_session_id();
  auto session = std::make_shared<core::Session>(std::move(init));
  // Called as a plain function on the test's thread, so the run is over when it returns and needs
  // no join. The slot is moved in, which makes handler_thread responsible for giving it back; the
  // count of 0 below shows that it did.
  core::handler_thread(session, std::make_shared<ThrowingRunner>(), std::move(*slot));
  EXPECT_EQ(table.handler_runs(), 0u);
  std::lock_guard lock(session->state.mu);
  EXPECT_EQ(session->state.data.outcome.kind, core::HandlerOutcome::Kind::Failed);
  EXPECT_EQ(session->state.data.outcome.failure, "handler panicked");
}

}  // namespace
}  // namespace qv::test
