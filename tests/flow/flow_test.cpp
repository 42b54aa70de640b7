// The session flow end to end in-process: open -> handler -> fetch -> host connection -> open
// reply -> tls relay -> result -> output -> close, and the failure paths of opening, the
// control API and the upstream connection. Nothing may be left running afterwards.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "support/process_resources.hpp"
#include "support/sidecar_harness.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

// Drives whole sessions as the notary would, against a scripted handler and a fake upstream host,
// and checks replies, logs and session state. start() builds the harness, open() makes the server
// call the handler, and the handler's fetch stays blocked until a result, a rejection or a timeout
// reaches it. Tests therefore hand over a result at the end even when they study only the relay.
// Values produced on handler threads come back through Shared slots, and session state is read
// under its own mutex. The fixture compares process resources before and after each test.
std::string session_id_in(const std::string& open_reply) {
  std::smatch m;
  static const std::regex re(R"re("session_id":"([0-9a-f]{32})")re");
  return std::regex_search(open_reply, m, re) ? m[1].str() : std::string();
}

class FlowTest : public ::testing::Test {
 protected:
  // The baseline must be taken before start(), or the harness's own threads and sockets would
  // count as normal.
  void SetUp() override { baseline_ = current_resources(); }
  void TearDown() override {
    // The harness has to go first, since what it holds would show up as left over. settles_to then
    // compares the process with the baseline.
    harness_.reset();
    EXPECT_TRUE(settles_to(baseline_));
  }
  // The reference stays valid until TearDown or another call of start(), which would replace the
  // harness.
  SidecarHarness<FakeUpstream>& start(HandlerScript script,
                                      SidecarOptions options = flow_defaults()) {
    harness_ =
        std::make_unique<SidecarHarness<FakeUpstream>>(std::move(script), std::move(options));
    return *harness_;
  }

  std::unique_ptr<SidecarHarness<FakeUpstream>> harness_;
  Resources baseline_;
};

TEST_F(FlowTest, WholeSessionFromOpenToClose) {
  auto fetch_reply = std::make_shared<Shared<HttpReply>>();
  SidecarHarness<FakeUpstream>& h = start(fetch_then_answer(fetch_reply));

  HttpReply opened = h.open();
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id = session_id_in(opened.body);
  ASSERT_EQ(id.size(), 32u) << opened.body;
  // The key is matched here only by its form, 64 hex digits; the check further down compares it
  // with the session's own public key.
  const std::regex reply_shape(
      R"re(\{"session_id":"[0-9a-f]{32}","host":"upstream\.example","headers_before":\[\["Accept","application/json"\]\],"secret_len":30,"secret_len_h2":[1-9][0-9]*,"headers_after":\[\["X-After","1"\]\],"delivery_pubkey":"[0-9a-f]{64}"\})re");
  EXPECT_TRUE(std::regex_match(opened.body, reply_shape)) << opened.body;
  EXPECT_EQ(opened.header("Content-Type"), "application/json");
  auto session = h.session(id);
  ASSERT_TRUE(session);
  EXPECT_NE(opened.body.find(hex_encode(session->delivery.public_key)), std::string::npos);
  // The prefix has 11 characters, so 4 of the id fill the 15 that fit. The reader's prefix has 6,
  // which leaves room for 8 of the id, 14 in all.
  EXPECT_TRUE(has_thread("qv-handler-" + id.substr(0, 4)))  // the OS keeps 15 bytes
      << ::testing::PrintToString(thread_names());
  EXPECT_TRUE(has_thread("qv-rx-" + id.substr(0, 8)));
  ASSERT_TRUE(h.upstream.wait_connected());

  // Uploads reach the host in order; the host's bytes come back.
  EXPECT_EQ(h.call(id, "tls", "one", "wait_ms=0").status, 200);
  EXPECT_EQ(h.call(id, "tls", "two", "wait_ms=0").status, 200);
  // Two uploads of three bytes make the six awaited here. Comparing the joined text also checks
  // their order.
  EXPECT_EQ(h.upstream.wait_received(6), "onetwo");
  h.upstream.send("server flight");
  HttpReply back = h.call(id, "tls", "", "wait_ms=2000");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "server flight");
  EXPECT_EQ(back.header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(back.header("X-QV-EOF"));

  // Output before the handler finished: the timeout reply.
  HttpReply early = h.call(id, "output", "", "wait_ms=0");
  // The handler is still blocked in its fetch, because no result has been handed over yet.
  EXPECT_EQ(early.body, R"({"json":null,"error":"timeout: the handler has not finished"})");

  // The result reaches the waiting fetch; the handler answers; the notary collects the output.
  h.hand_result(session, std::nullopt);
  HttpReply output = h.call(id, "output", "", "wait_ms=5000");
  EXPECT_EQ(output.status, 200);
  EXPECT_EQ(output.body, R"({"json":{"fetch_status":200},"error":null})");
  // If no reply arrives, the empty default makes the comparisons below fail instead of throwing.
  const HttpReply fetched = fetch_reply->wait().value_or(HttpReply{});
  EXPECT_EQ(fetched.status, 200);
  // Only the start is compared, as the proof's fields follow. "b2s=" is "ok" and "cmF3" is "raw"
  // in base64, the two byte strings that hand_result() puts in.
  EXPECT_EQ(
      fetched.body.rfind(
          R"({"status":200,"headers":[["content-type","text/plain"]],"body_b64":"b2s=","raw_b64":"cmF3","proof":{)",
          0),
      0u)
      << fetched.body;
  // Checked after the output was collected, when the handler has finished and its entry should be
  // gone.
  EXPECT_EQ(h.servers.registry->size(), 0u);

  HttpReply closed = h.call(id, "close");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, R"({"ok":true})");
  {
    // The shared pointer taken earlier keeps the session readable after the table has dropped it.
    // The HTTP/1.1 secret must be emptied by then.
    std::lock_guard lock(session->state.mu);
    EXPECT_EQ(session->state.data.close_reason, "closed by notary");
    EXPECT_TRUE(session->state.data.fetch_record->secret_h1.empty());
  }
  HttpReply again = h.call(id, "close");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"unknown or expired session"})");
}

TEST_F(FlowTest, RelayCoalescesPausesAtTheHighWaterMarkAndMarksTheEndAfterTheLastData) {
  SidecarHarness<FakeUpstream>& h = start(fetch_then_answer());
  HttpReply opened = h.open();
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id = session_id_in(opened.body);
  auto session = h.session(id);
  ASSERT_TRUE(h.upstream.wait_connected());

  // Arrivals 50 ms apart join one reply.
  std::jthread sender([&] {
    h.upstream.send("a");
    std::this_thread::sleep_for(50ms);
    h.upstream.send("b");
  });
  HttpReply joined = h.call(id, "tls", "", "wait_ms=2000");
  sender.join();
  EXPECT_EQ(joined.body, "ab");

  // 3 MiB from the host: the reader stops at 2 MiB; three calls return 1 MiB, 1 MiB, the rest.
  constexpr std::size_t kMiB = 1 << 20;
  std::string big(3 * kMiB, '\0');
  // The low byte steps by 7 and shifts by one with each 4096-byte block, so lost or swapped blocks
  // show up: byte 0 is 0, byte 4096 is 1. A constant fill would hide such errors.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // Sending runs in its own thread because it can block once the reader pauses and the socket
  // buffers are full. Closing right after the data puts the end of the stream behind the last
  // byte.
  std::jthread bulk([&] {
    h.upstream.send(big);
    h.upstream.close();
  });
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(session->reader.mu);
      if (session->reader.bytes.size() >= 2 * kMiB) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A reader that does not pause gets time here to run past the mark, which the upper bound would
  // then catch.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(session->reader.mu);
    EXPECT_GE(session->reader.bytes.size(), 2 * kMiB);
    // Allows an overshoot of up to 16384 bytes past the mark, so at most 2097152 + 16384 = 2113536
    // bytes may be buffered.
    EXPECT_LT(session->reader.bytes.size(), 2 * kMiB + 16384 + 1);
  }
  std::string got;
  // At most a little over 2 MiB was buffered, so the third full part arrives only if the reader
  // resumes once calls have drained it. Even the call that takes the last byte carries no end
  // mark.
  for (int call = 0; call < 3; ++call) {
    HttpReply part = h.call(id, "tls", "", "wait_ms=3000");
    ASSERT_EQ(part.status, 200);
    EXPECT_EQ(part.body.size(), kMiB) << "call " << call;
    EXPECT_FALSE(part.header("X-QV-EOF")) << "call " << call;
    got += part.body;
  }
  bulk.join();
  // A plain comparison keeps a failure from printing 3 MiB of binary data.
  EXPECT_TRUE(got == big);
  HttpReply end = h.call(id, "tls", "", "wait_ms=3000");
  EXPECT_EQ(end.status, 200);
  EXPECT_TRUE(end.body.empty());
  EXPECT_EQ(end.header("X-QV-EOF"), "1");
  // Releases the handler, which is still waiting in its fetch, before the harness is torn down.
  h.hand_result(session, std::nullopt);
}

TEST_F(FlowTest, RelayRefusalsAndClosedSessionWakesAParkedCall) {
  SidecarHarness<FakeUpstream>& h = start(fetch_then_answer());
  HttpReply opened = h.open();
  ASSERT_EQ(opened.status, 200);
  const std::string id = session_id_in(opened.body);
  auto session = h.session(id);

  EXPECT_EQ(h.call(id, "tls", "", "wait_ms=-1").status, 400);
  // A parked call returns promptly with the end mark when the session is closed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(200ms);
    core::close_session(*session, "closed by notary");
  });
  auto t0 = std::chrono::steady_clock::now();
  HttpReply parked = h.call(id, "tls", "", "wait_ms=10000");
  closer.join();
  // The call may park for 10 s and the close comes after 0.2 s, so returning in under 3 s shows
  // that the close ended the wait and not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(parked.status, 200);
  EXPECT_TRUE(parked.body.empty());
  EXPECT_EQ(parked.header("X-QV-EOF"), "1");
  // The parked call still got 200 because it was already inside the session; a call that starts
  // after the close no longer finds the id.
  HttpReply after = h.call(id, "tls", "x");
  EXPECT_TRUE(after.status == 404) << after.body;
}

// Each case pairs what the handler does with what the notary is told. The script is null where
// dead_handler is set, because the handler URL then points elsewhere and the script is not called.
struct OpenFailureCase {
  const char* name;
  std::function<test::FakeReply(const std::string&, const test::FakeRequest&)> script;
  long status;
  std::string message;
  std::string log_text;  // a handler-side detail that reaches the log (and only the log)
  bool dead_handler = false;
};

class OpenFailureTest : public FlowTest, public ::testing::WithParamInterface<OpenFailureCase> {};

test::FakeReply reply(int status, std::string body) {
  test::FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST_P(OpenFailureTest, AnswersAndLeavesNoSessionBehind) {
  const OpenFailureCase& c = GetParam();
  SidecarOptions options = flow_defaults();
  options.fetch_wait = 500ms;
  // Port 1 on loopback is not expected to have a listener, so the connection attempt itself fails.
  if (c.dead_handler) options.handler_url = "http://127.0.0.1:1";
  SidecarHarness<FakeUpstream>& h = start(c.script, options);
  // Capturing has to begin before the opening, and the lines are copied out before it stops.
  log::start_capture();
  HttpReply opened = h.open();
  const std::string lines = log::captured();
  log::stop_capture();
  EXPECT_EQ(opened.status, c.status);
  // The exact comparison proves that a handler's own text, such as "no credentials", stays out of
  // the notary's reply; the log check below shows that it is recorded there.
  EXPECT_EQ(opened.body, R"({"error":")" + c.message + R"("})");
  EXPECT_EQ(h.sessions().size(), 0u);
  EXPECT_NE(lines.find("not opened: " + c.message), std::string::npos) << lines;
  EXPECT_NE(lines.find(c.log_text), std::string::npos) << lines;
}

// The handler's status and body decide the message: JSON without a fetch counts as finished, a 500
// with a JSON error as a handler error, and a 404 with HTML as a bad reply, because its body
// cannot be used.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureTest,
    ::testing::Values(OpenFailureCase{"finished_without_fetch",
                                      [](const std::string&, const test::FakeRequest&) {
                                        return reply(200, R"({"json":{"a":1}})");
                                      },
                                      502, "handler finished without calling fetch", ""},
                      OpenFailureCase{"handler_error",
                                      [](const std::string&, const test::FakeRequest&) {
                                        return reply(500, R"({"error":"no credentials"})");
                                      },
                                      502, "handler failed before fetch: handler error",
                                      "handler error: no credentials"},
                      OpenFailureCase{
                          "bad_reply",
                          [](const std::string&, const test::FakeRequest&) {
                            return reply(404, "<html>nope</html>");
                          },
                          502, "handler failed before fetch: handler bad reply",
                          "handler error: handler bad reply: HTTP 404 without a usable body"},
                      OpenFailureCase{"unreachable", nullptr, 502,
                                      "handler failed before fetch: handler unreachable",
                                      "handler error: handler unreachable: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowTest, HandlerThatNeverFetchesGets504AndALateFetchFindsTheSessionClosed) {
  auto late_fetch = std::make_shared<Shared<HttpReply>>();
  SidecarOptions options = flow_defaults();
  // The opening gives up at 300 ms and the handler fetches at 700 ms, so the fetch comes about 400
  // ms after the session was closed.
  options.fetch_wait = 300ms;
  SidecarHarness<FakeUpstream>& h = start(
      [late_fetch](const std::string& id, const test::FakeRequest& req) {
        std::this_thread::sleep_for(700ms);
        Headers headers{{"X-QV-Control-Token", *req.header("X-QV-Control-Token")}};
        late_fetch->set(
            http_call(*req.header("X-QV-Control-URL") + "/local/fetch", fetch_body(id), headers));
        return reply(200, "{}");
      },
      options);
  HttpReply opened = h.open();
  EXPECT_EQ(opened.status, 504);
  EXPECT_EQ(opened.body, R"({"error":"handler did not call fetch in time"})");
  EXPECT_EQ(h.sessions().size(), 0u);
  // The opening has returned well before the handler's fetch, so the test must wait for the slot.
  // The answer is 410 and not 404 because the handler is still running and its session id is still
  // known.
  const HttpReply late = late_fetch->wait().value_or(HttpReply{});
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body,
            R"({"error":"session closed: handler did not call fetch in time","kind":"closed"})");
}

TEST_F(FlowTest, SecondFetchIs409AndAFetchAfterHandleReturnedIs404) {
  auto second = std::make_shared<Shared<HttpReply>>();
  auto first = std::make_shared<Shared<HttpReply>>();
  auto seen_id = std::make_shared<Shared<HttpReply>>();  // the session id in the body
  // The script needs the harness, but start() returns it only after taking the script. The pointer
  // is stored before open(), so it is set by the time a request reaches the handler; it is atomic
  // because the script runs on another thread.
  std::atomic<SidecarHarness<FakeUpstream>*> hp{nullptr};
  SidecarHarness<FakeUpstream>& h =
      start([&, second, first, seen_id](const std::string& id, const test::FakeRequest& req) {
        seen_id->set(HttpReply{200, id, {}, {}});
        // The first fetch blocks until a result arrives, so it needs its own thread. It may hold
        // the request by reference because the thread is joined before the script returns.
        std::thread one([first, id, &req] {
          Headers headers{{"X-QV-Control-Token", *req.header("X-QV-Control-Token")}};
          first->set(
              http_call(*req.header("X-QV-Control-URL") + "/local/fetch", fetch_body(id), headers));
        });
        // Wait until the first fetch has connected, then try again.
        for (int i = 0; i < 1000 && !(hp.load() && hp.load()->upstream.connections() > 0); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        Headers headers{{"X-QV-Control-Token", *req.header("X-QV-Control-Token")}};
        second->set(
            http_call(*req.header("X-QV-Control-URL") + "/local/fetch", fetch_body(id), headers));
        auto session = hp.load()->session(id);
        // The rejection must come before the join: the first fetch is waiting for it, and joining
        // first would block until the result wait runs out.
        if (session) hp.load()->hand_result(session, std::string("proof mismatch"));
        one.join();
        return reply(200, R"({"json":null})");
      });
  hp = &h;
  HttpReply opened = h.open();
  ASSERT_EQ(opened.status, 200) << opened.body;
  HttpReply output = h.call(session_id_in(opened.body), "output", "", "wait_ms=5000");
  EXPECT_EQ(output.body, R"({"json":null,"error":null})");
  const HttpReply first_reply = first->wait().value_or(HttpReply{});
  const HttpReply second_reply = second->wait().value_or(HttpReply{});
  EXPECT_EQ(first_reply.status, 502);
  EXPECT_EQ(first_reply.body,
            R"({"error":"notary result rejected: proof mismatch","kind":"invalid_result"})");
  EXPECT_EQ(second_reply.status, 409);
  EXPECT_EQ(second_reply.body,
            R"({"error":"fetch was already called for this session","kind":"already_called"})");

  // The output was collected above, so the handler has returned and its id is no longer
  // registered. That is why the same id now gets 404 and not 409.
  HttpReply after =
      h.control("/local/fetch", fetch_body(seen_id->wait().value_or(HttpReply{}).body));
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body,
            R"({"error":"no running handler for this session_id","kind":"unknown_session"})");
}

TEST_F(FlowTest, ResultTimeoutAnswersTheHandlerAndClosesTheSession) {
  auto fetch_reply = std::make_shared<Shared<HttpReply>>();
  SidecarOptions options = flow_defaults();
  // Shortened so that the fetch runs out while the test hands over no result at all.
  options.result_wait = 400ms;
  SidecarHarness<FakeUpstream>& h = start(fetch_then_answer(fetch_reply), options);
  HttpReply opened = h.open();
  ASSERT_EQ(opened.status, 200);
  const std::string id = session_id_in(opened.body);
  auto session = h.session(id);
  // The fetch call times out and closes the session; the handler then answers with what the
  // fetch gave it. An output call meanwhile may find the session closed while the handler runs.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(session->state.mu);
      if (session->state.data.outcome.kind != core::HandlerOutcome::Kind::Running) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const HttpReply fetched = fetch_reply->wait().value_or(HttpReply{});
  EXPECT_EQ(fetched.status, 504);
  EXPECT_EQ(
      fetched.body,
      R"({"error":"timed out waiting for the notary to deliver the result","kind":"result_timeout"})");
  // Declared after the session pointer, so it is released first, while the session that owns the
  // mutex is still alive.
  std::lock_guard lock(session->state.mu);
  EXPECT_EQ(session->state.data.close_reason, "result not delivered in time");
  // The handler's answer is kept although the session was closed before it finished; 504 is the
  // status its fetch received.
  EXPECT_EQ(session->state.data.outcome.output_json, R"({"fetch_status":504})");
}

TEST_F(FlowTest, UpstreamRefusingTheConnectionFailsTheFetchAndTheOpening) {
  // Starting and destroying a fake host yields a loopback address whose port was just given up, so
  // a connection to it is refused.
  std::string dead;
  {
    FakeUpstream gone;
    dead = gone.address();
  }
  auto fetch_reply = std::make_shared<Shared<HttpReply>>();
  SidecarOptions options = flow_defaults();
  options.dial_address = dead;
  SidecarHarness<FakeUpstream>& h = start(fetch_then_answer(fetch_reply), options);
  HttpReply opened = h.open();
  EXPECT_EQ(opened.status, 502);
  const std::string prefix =
      "session closed before fetch: could not connect to upstream.example: " + dead + ": ";
  // Only the start is compared because the system's own error text follows the address. The
  // notary's message adds "session closed before fetch", while the handler gets the connection
  // error by itself below.
  EXPECT_EQ(opened.body.rfind(R"({"error":")" + prefix, 0), 0u) << opened.body;
  const HttpReply fetched = fetch_reply->wait().value_or(HttpReply{});
  EXPECT_EQ(fetched.status, 502);
  EXPECT_EQ(fetched.body.rfind(R"({"error":"could not connect to upstream.example: )" + dead, 0),
            0u)
      << fetched.body;
  EXPECT_NE(fetched.body.find(R"("kind":"connect")"), std::string::npos);
}

TEST_F(FlowTest, UpstreamResetEndsTheStreamAndFailsLaterUploads) {
  SidecarHarness<FakeUpstream>& h = start(fetch_then_answer());
  HttpReply opened = h.open();
  ASSERT_EQ(opened.status, 200);
  const std::string id = session_id_in(opened.body);
  ASSERT_TRUE(h.upstream.wait_connected());
  // A host that does not answer: the call waits and returns nothing, without the end mark.
  HttpReply quiet = h.call(id, "tls", "hello", "wait_ms=200");
  EXPECT_EQ(quiet.status, 200);
  EXPECT_TRUE(quiet.body.empty());
  // The missing mark is what tells "nothing yet" from "ended": both replies are 200 with an empty
  // body.
  EXPECT_FALSE(quiet.header("X-QV-EOF"));

  h.upstream.reset();
  HttpReply ended = h.call(id, "tls", "", "wait_ms=2000");
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.header("X-QV-EOF"), "1");
  // The socket is gone on the far side: a write fails (possibly only on the second try).
  HttpReply write1 = h.call(id, "tls", "more", "wait_ms=0");
  HttpReply write2 = h.call(id, "tls", "more", "wait_ms=0");
  // The system can accept a write before it reports the broken connection, so either attempt may
  // be the one that fails; the message is then checked on the one that did.
  EXPECT_TRUE(write1.status == 502 || write2.status == 502) << write1.body << write2.body;
  const HttpReply& failed = write1.status == 502 ? write1 : write2;
  EXPECT_EQ(failed.body.rfind(R"({"error":"write to host failed: )", 0), 0u) << failed.body;
  // The reset ended the stream but not the session, so it can still be looked up and its waiting
  // fetch released.
  h.hand_result(h.session(id), std::nullopt);
}

}  // namespace
}  // namespace qv::test
