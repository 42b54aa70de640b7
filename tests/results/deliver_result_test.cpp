// The result route's action on a real session: admission states, the hand-off to the waiting
// fetch call, the end of the host connection, the log line, and one result per session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "provider_core/result/deliver_result.hpp"
#include "provider_core/result/verified_result.hpp"
#include "result_scenario.hpp"
#include "util/log.hpp"

namespace {
using qv::core::FetchState;
using qv::core::Session;
using qv::test::ResultScenario;

// Posts results to a real session through deliver_result_at and checks the reply, the stored
// outcome and the state left behind. The fixture builds the session from a ResultScenario, so that
// its ids, keys and host match the proofs the scenario makes, and then puts it in AwaitingResult,
// the state from which these tests see a result accepted. From there good_body and post drive the
// route, while a socket pair stands in for the host connection. Session state is shared with the
// route, and its fetch state and result are read under its mutex.
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

struct DeliveryFixture : ::testing::Test {
  ResultScenario s;
  std::shared_ptr<Session> session;
  int host_peer = -1;  // the far end of the session's host socket

  void SetUp() override {
    qv::core::SessionInit init;
    init.id = s.session_id;
    // Task, host, path and keys all come from the scenario, because the proof is checked against
    // what the session holds.
    init.task = {s.task_id, s.op, "{}", s.provider};
    init.host = s.host;
    init.path = s.path;
    init.created_unix = s.created;
    init.delivery.secret = s.secret;
    init.delivery.public_key = s.pub;
    session = std::make_shared<Session>(std::move(init));
    open_fetch();
  }
  void TearDown() override {
    // Only the far end is closed here; the near end belongs to the session. The value -1 means
    // that the socket pair was never made.
    if (host_peer >= 0) ::close(host_peer);
  }

  // What a successful fetch call leaves behind: the record, the host socket, AwaitingResult.
  void open_fetch() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_peer = fds[1];
    // The session's Fd takes over this end, so the test must not close it as well.
    session->host_writer.socket = qv::net::Fd(fds[0]);
    qv::proto::FetchRecord record;
    record.headers_before = s.before;
    record.headers_after = s.after;
    // The scenario gives the secret's length, and the filler bytes make a record of that length.
    record.secret_h1 = qv::SecretBytes(qv::Bytes(s.secret_len, 'k'));
    std::lock_guard lock(session->state.mu);
    session->state.data.fetch_record = std::move(record);
    session->state.data.fetch = FetchState::AwaitingResult;
  }

  // Builds a proof for kResponse with body "hello" and status 200, plus the box that carries the
  // response, as the JSON the route reads.
  std::string good_body() const {
    auto req = s.request(s.proof_for(kResponse, "hello", 200), kResponse);
    return qv::test::result_json(req.proof, req.body_box);
  }

  qv::core::RouteResult post(const std::string& body) {
    // The scenario's own time is passed in, so the outcome does not depend on the clock of the
    // machine.
    return qv::core::deliver_result_at(body, *session, *s.keys, s.now);
  }

  FetchState fetch_state() {
    std::lock_guard lock(session->state.mu);
    return session->state.data.fetch;
  }

  bool host_connection_ended() {
    char c;
    // On a non-blocking socket recv gives 0 only when the other side has ended; an open, silent
    // connection gives -1. The check therefore never waits.
    bool peer_eof = ::recv(host_peer, &c, 1, MSG_DONTWAIT) == 0;
    std::lock_guard lock(session->reader.mu);
    // All three must hold: the peer sees the end, the session's reader is marked as ended, and the
    // writer has given up its socket.
    return peer_eof && session->reader.eof && !session->host_writer.socket;
  }
};

TEST_F(DeliveryFixture, AcceptedResultReachesTheFetchCallAndEndsTheHostConnection) {
  qv::log::start_capture();
  auto reply = post(good_body());
  std::string log = qv::log::captured();
  // Capture stops before the first ASSERT, since a failing ASSERT leaves the test at once and
  // would leave capture on.
  qv::log::stop_capture();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, R"({"ok":true})");
  EXPECT_EQ(fetch_state(), FetchState::ResultDone);
  {
    std::lock_guard lock(session->state.mu);
    auto& slot = session->state.data.result;
    // The slot has two layers: the outer one says that an outcome exists, the inner one whether it
    // is a result or an error text.
    ASSERT_TRUE(slot && slot->has_value());
    const auto& result = **slot;
    EXPECT_EQ(qv::as_text(result->body), "hello");
    std::string json = qv::core::fetch_success_json(*result);
    EXPECT_TRUE(json.starts_with(
        R"({"status":200,"headers":[["Content-Length","5"]],"body_b64":"aGVsbG8=","raw_b64":")"))
        << json;
    EXPECT_NE(json.find(R"(","proof":{"v":1,"task_id":"task-1",)"), std::string::npos);
    EXPECT_TRUE(json.ends_with("\"}}"));
  }
  EXPECT_TRUE(host_connection_ended());
  EXPECT_FALSE(session->state.data.close_reason);  // the session itself stays open
  EXPECT_NE(log.find("session 00112233445566778899aabbccddeeff result delivered (task task-1)"),
            std::string::npos)
      << log;
  // A correct result posted again is not expected any more.
  auto again = post(good_body());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            (qv::core::RouteFailure{409, std::string(qv::core::kResultNotExpected)}));
}

TEST_F(DeliveryFixture, RejectionIsRecordedOnceAndTheNotaryCannotRetry) {
  auto req = s.request(s.proof_for(kResponse, "hello", 200), kResponse);
  req.proof.method = "get";  // breaks the signature too: the signature check answers first
  auto reply = post(qv::test::result_json(req.proof, req.body_box));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (qv::core::RouteFailure{400, "auth failure: bad proof signature"}));
  {
    std::lock_guard lock(session->state.mu);
    auto& slot = session->state.data.result;
    // A rejection is an outcome too: the slot is filled, but with the error, so a waiting fetch
    // can end.
    ASSERT_TRUE(slot && !slot->has_value());
    EXPECT_EQ(slot->error(), "auth failure: bad proof signature");
  }
  EXPECT_EQ(fetch_state(), FetchState::ResultDone);
  EXPECT_TRUE(host_connection_ended());
  // Even a correct body is refused now, because the first verdict moved the session to ResultDone.
  auto retry = post(good_body());
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().status, 409);
}

TEST_F(DeliveryFixture, RefusalsBeforeVerificationLeaveTheSessionAlone) {
  // The reader stops at the closing brace of the empty proof, column 11. A body that cannot be
  // read must not use up the session's one result.
  auto bad = post(R"({"proof":{}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().message, "bad ResultReq: missing field `v` at line 1 column 11");
  EXPECT_EQ(fetch_state(), FetchState::AwaitingResult);

  // Verifying is in the list because a result that is still being checked must already shut out a
  // second one.
  for (auto state : {FetchState::NoFetch, FetchState::Connecting, FetchState::Verifying}) {
    {
      std::lock_guard lock(session->state.mu);
      session->state.data.fetch = state;
    }
    auto r = post(good_body());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (qv::core::RouteFailure{409, std::string(qv::core::kResultNotExpected)}));
    EXPECT_EQ(fetch_state(), state);
  }
  {
    std::lock_guard lock(session->state.mu);
    session->state.data.fetch = FetchState::AwaitingResult;
    // The state is right but the record is gone, which gives a 409 with a different message.
    session->state.data.fetch_record.reset();
  }
  EXPECT_EQ(post(good_body()).error(), (qv::core::RouteFailure{409, "session not open"}));
  qv::core::close_session(*session, "closed by notary");
  EXPECT_EQ(post(good_body()).error(), (qv::core::RouteFailure{404, "session closed"}));
  std::lock_guard lock(session->state.mu);
  // None of the refusals above may leave an outcome for the fetch call to find.
  EXPECT_FALSE(session->state.data.result);
}

TEST_F(DeliveryFixture, WaitingFetchIsWokenWithTheOutcome) {
  std::optional<std::string> seen;
  std::thread fetch([&] {
    std::unique_lock lock(session->state.mu);
    // The predicate covers both orders: a result stored before the wait is seen at once, and a
    // later one through the wake-up. The 10 seconds keep a lost wake-up from hanging the test.
    session->state.cv.wait_for(lock, std::chrono::seconds(10),
                               [&] { return session->state.data.result.has_value(); });
    if (session->state.data.result && session->state.data.result->has_value())
      seen = std::string(qv::as_text((*session->state.data.result).value()->raw));
  });
  auto reply = post(good_body());
  fetch.join();
  ASSERT_TRUE(reply);
  // Read without a lock, which is sound because the thread that writes it has been joined.
  EXPECT_EQ(seen, kResponse);
}

TEST_F(DeliveryFixture, TwoConcurrentResultsGiveOne409) {
  const std::string body = good_body();
  // The barrier lets both threads go together, so that the two posts can overlap inside the route.
  std::barrier start(2);
  // Each thread writes only its own element, and both are joined before the replies are read.
  qv::core::RouteResult replies[2];
  std::thread a([&] {
    start.arrive_and_wait();
    replies[0] = post(body);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    replies[1] = post(body);
  });
  a.join();
  b.join();
  int ok = 0, conflicts = 0;
  for (auto& r : replies) {
    if (r) ++ok;
    // The loser gets the same 409 whether it arrives during the winner's verification or after it.
    if (!r && r.error() == qv::core::RouteFailure{409, std::string(qv::core::kResultNotExpected)})
      ++conflicts;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, 1);
}

}  // namespace
