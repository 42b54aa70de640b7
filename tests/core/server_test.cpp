// The Relay API server over loopback sockets: routing order, signed requests, body limits,
// replay protection, expiry on access, admission limits with 503 replies, start-up and
// shutdown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/error_body.hpp"
#include "core/loopback_settings.hpp"
#include "provider_core/admission/request_loop.hpp"
#include "provider_core/routes/router.hpp"
#include "provider_core/server/relay_server.hpp"
#include "support/notary_signer.hpp"
#include "support/raw_connection.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using qv::core::RelayServer;
using qv::core::RelayServerSettings;
using qv::core::Reply;
using qv::core::RouteActions;
using qv::core::RouteResult;
using qv::test::build_request;
using qv::test::error_body;
using qv::test::RawConnection;
using qv::test::RawReply;
using qv::test::round_trip;

// Starts a relay server on loopback, puts sessions straight into its state and checks the replies
// that come back over raw connections. Most tests use echo actions, whose replies carry the action
// name, session id and body length, so status and body together show how far a request got.
// Several admission tests replace the route function with one that parks requests at a gate, which
// keeps the in-flight counts still while they are checked. The fixture's start sets server and
// address, so it has to run before either is used, and parked requests must be released before the
// server is destroyed.
RelayServerSettings test_settings() {
  RelayServerSettings s = qv::test::loopback_settings();
  // The names go in with x.user.posts.api.v1 first, while the provider document and the listening
  // line are expected to show x.post.api.v1 first, so those tests cover the ordering too.
  s.op_names = {"x.user.posts.api.v1", "x.post.api.v1"};
  return s;
}

// Actions that answer with what they were given, so tests see what reached them.
RouteActions echo_actions() {
  RouteActions a;
  a.open_session = [](qv::core::RelayServerState&, qv::http::Request&, const std::string& body) {
    return RouteResult(qv::core::json_reply("{\"opened\":" + std::to_string(body.size()) + "}"));
  };
  // The inner lambda keeps its own copy of name, because the parameter is gone by the time a
  // request arrives. A body "abc" sent to the tls action comes back as "tls", the session id and
  // 3.
  auto echo = [](std::string name) {
    return [name](qv::core::RelayServerState&, qv::http::Request&, const std::string& body,
                  const qv::core::SessionPtr& session) {
      // A body "eof" asks for the end-of-stream flag, as the tls route sets it.
      return RouteResult(qv::core::bytes_reply(
          name + " " + session->id + " " + std::to_string(body.size()), body == "eof"));
    };
  };
  a.relay_tls = echo("tls");
  a.tag1 = echo("tag1");
  a.tag2 = echo("tag2");
  a.deliver_result = echo("result");
  a.session_output = echo("output");
  a.close_by_notary = echo("close");
  return a;
}

// Fixture for one server per test. Nothing starts in SetUp, so a test can first change the
// settings, the actions or the route function.
class ServerTest : public ::testing::Test {
 protected:
  // Its public key is the sole entry in the key set that start() hands to the server, so a request
  // signed by another NotarySigner counts as untrusted.
  qv::test::NotarySigner notary;

  // With route_fn left null, requests go through the routing and signature checks that these tests
  // examine. A test that passes gated_route bypasses the actions, since that function never looks
  // at them.
  void start(RelayServerSettings settings = test_settings(), RouteActions actions = echo_actions(),
             qv::core::RouteFn route_fn = nullptr) {
    auto keys = qv::core::NotaryKeySet::make_static({notary.public_key()}, false);
    auto started = RelayServer::start(std::move(settings), keys, std::move(actions), route_fn);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    address = server->local_address();
  }

  // Inserts the session without an opening request, so no signature is used up and no slot is
  // taken. The returned pointer keeps the session alive after the server drops it, which lets
  // tests read its close reason later. The default limit of 60 s is there to outlast a test.
  qv::core::SessionPtr add_session(std::chrono::milliseconds idle = 60s) {
    qv::core::SessionInit init;
    init.id = qv::core::new_session_id();
    init.idle_limit = idle;
    auto s = std::make_shared<qv::core::Session>(std::move(init));
    EXPECT_TRUE(server->state()->sessions.insert(s));
    return s;
  }

  // Signs exactly the target and body that are sent. Tests that need a mismatch call
  // notary.headers themselves and alter one part afterwards.
  std::string signed_post(std::string_view target, std::string_view body = {},
                          std::optional<std::uint64_t> ts = std::nullopt) {
    return build_request("POST", target, notary.headers(target, body, ts), body);
  }

  // Uses a fresh connection for each call. A missing reply is reported and turned into an empty
  // RawReply with status 0, so the caller's own checks fail instead of reading an empty optional.
  // The message is cut to 80 bytes because a request can carry a body of 24 MiB.
  RawReply send(std::string_view request, bool head_only = false) {
    auto reply = round_trip(address, request, head_only);
    EXPECT_TRUE(reply) << request.substr(0, 80);
    return reply.value_or(RawReply{});
  }

  std::unique_ptr<RelayServer> server;
  qv::net::SocketAddress address;
};

// No request here is signed, so a 404 or 405 shows that path and method were judged before the
// signature. An unknown action gives 404 even with the wrong method, while a known path with the
// wrong method gives 405. Each case needs its own connection because these replies close it.
TEST_F(ServerTest, RoutingRulesDecideMethodAndPathInOrder) {
  start();
  const std::string id = qv::core::new_session_id();
  std::string upper = id;
  // The upper-case id must fail as "not found" rather than 401, which shows that the path itself
  // does not match. The cast to unsigned char is needed because toupper is undefined for negative
  // char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/v2/sessions", 405, "POST only"},
      {"POST", "/.well-known/qv-provider.json", 405, "GET only"},
      {"GET", "/v2/sessions/" + id + "/tls", 405, "POST only"},
      {"GET", "/v2/sessions/" + id + "/nope", 404, "not found"},
      {"POST", "/v2/sessionsx", 404, "not found"},
      {"POST", "/v2/sessions/", 404, "not found"},
      {"POST", "/v2/sessions/" + id, 404, "not found"},
      {"POST", "/v2/sessions/" + upper + "/tls", 404, "not found"},
      {"POST", "/v2/sessions/" + id + "/tls/more", 404, "not found"},
      {"POST", "/v2/sessions/" + id + "/TLS", 404, "not found"},
      {"GET", "/", 404, "not found"},
      {"POST", "/v3/sessions", 404, "not found"},
      // Unsigned request for an id that does not exist: 401, not 404.
      {"POST", "/v2/sessions/" + id + "/tls", 401, "unauthorized: missing X-QV-Timestamp"},
      {"POST", "/v2/sessions", 401, "unauthorized: missing X-QV-Timestamp"},
  };
  for (const auto& c : cases) {
    RawConnection conn(address);
    ASSERT_TRUE(conn.send(build_request(c.method, c.target, {})));
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, error_body(c.message)) << c.method << " " << c.target;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closed_by_peer()) << c.target;
  }
  // A HEAD reply carries no body, so the reader is told not to wait for one. HEAD is refused here
  // although GET is accepted for the same path.
  auto head = send(build_request("HEAD", "/.well-known/qv-provider.json", {}), true);
  EXPECT_EQ(head.status, 405);
}

// Both requests use one connection, so the second succeeds only if the first reply left it open.
// The second target also shows that a query string does not stop the path from matching.
TEST_F(ServerTest, ProviderDocumentIsServedWithoutSignatureAndKeepsTheConnection) {
  start();
  RawConnection conn(address);
  for (const char* target :
       {"/.well-known/qv-provider.json", "/.well-known/qv-provider.json?x=1"}) {
    ASSERT_TRUE(conn.send(build_request("GET", target, {})));
    auto r = conn.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(
        r->body,
        R"({"api":"qv-relay/2","account_id":"provider.near","ops":["x.post.api.v1","x.user.posts.api.v1"]})");
    EXPECT_FALSE(r->header("Connection"));
  }
  // The body limit applies to this GET as well: 1025 bytes is one more than the 1024 allowed.
  auto big =
      send(build_request("GET", "/.well-known/qv-provider.json", {}, std::string(1025, 'a')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, error_body("body larger than 1024 bytes"));
}

TEST_F(ServerTest, SignedRequestsReachTheirActions) {
  start();
  auto session = add_session();
  const std::string base = "/v2/sessions/" + session->id;

  // The body {"task":{}} is 11 bytes long, which is the number the opening action reports.
  auto open = send(signed_post("/v2/sessions", R"({"task":{}})"));
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, R"({"opened":11})");

  // The path segment and the echoed name are the same word, so an action wired to the wrong path
  // would show up in the body.
  for (std::string action : {"tls", "tag1", "tag2", "result", "output", "close"}) {
    auto r = send(signed_post(base + "/" + action, "abc"));
    EXPECT_EQ(r.status, 200) << action;
    EXPECT_EQ(r.body, action + " " + session->id + " 3");
  }
  auto plain = send(signed_post(base + "/tls", "abc"));
  EXPECT_EQ(plain.header("Content-Type"), "application/octet-stream");
  // The end-of-stream header is left out altogether when the flag is not set, rather than sent
  // with another value.
  EXPECT_FALSE(plain.header("X-QV-EOF"));
  auto ended = send(signed_post(base + "/tls", "eof"));
  EXPECT_EQ(ended.header("X-QV-EOF"), "1");

  auto empty = send(signed_post(base + "/output"));
  EXPECT_EQ(empty.body, "output " + session->id + " 0");

  // The query string is part of the signed target.
  const std::string with_query = base + "/tls?wait_ms=10";
  EXPECT_EQ(send(signed_post(with_query, "x")).status, 200);
  // The signature covers the path without the query, but the request is sent with it, so
  // verification has to fail even though key, timestamp and body are right.
  auto path_signed = notary.headers(base + "/tls", "x");
  auto r = send(build_request("POST", with_query, path_signed, "x"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, error_body("unauthorized: auth failure: bad signature"));

  // Header names in lower case are found.
  auto lower = notary.headers(base + "/close", "");
  // The bindings are references, so the names change in place. The values stay as signed, which
  // keeps the signature valid.
  for (auto& [n, v] : lower) {
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(send(build_request("POST", base + "/close", lower)).status, 200);
}

// Each request spoils one part of an otherwise good one, and the exact message shows which check
// refused it.
TEST_F(ServerTest, AuthenticationFailuresOverTheWire) {
  start();
  auto session = add_session();
  const std::string target = "/v2/sessions/" + session->id + "/tls";
  qv::test::NotarySigner stranger;

  // The signature is good here, so the answer is 404. An unsigned request for an unknown id gets
  // 401 in the routing test, so the existence of a session is told to signed callers only.
  auto unknown = send(signed_post("/v2/sessions/" + qv::core::new_session_id() + "/tls"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("unknown or expired session"));

  auto stale = send(signed_post(target, "", qv::test::unix_now() - 45));
  EXPECT_EQ(stale.body, error_body("unauthorized: stale timestamp"));

  auto untrusted = send(build_request("POST", target, stranger.headers(target, "")));
  EXPECT_EQ(untrusted.body, error_body("unauthorized: untrusted key"));

  auto headers = notary.headers(target, "");
  // The header list is timestamp, key, signature, in that order. Erasing the second entry leaves
  // out X-QV-Key, and changing that order would break this test and the replay test.
  headers.erase(headers.begin() + 1);
  EXPECT_EQ(send(build_request("POST", target, headers)).body,
            error_body("unauthorized: missing X-QV-Key"));

  auto plus = notary.headers(target, "");
  // The number would be the same with a leading plus sign, but the text is refused as a malformed
  // timestamp, not as a stale one or a bad signature.
  plus[0].second = "+" + plus[0].second;
  EXPECT_EQ(send(build_request("POST", target, plus)).body,
            error_body("unauthorized: auth failure: timestamp"));

  // Body changed after signing.
  auto tampered = notary.headers(target, "abc");
  // "abd" has the same length as the signed "abc", so a comparison of lengths could not notice the
  // change.
  EXPECT_EQ(send(build_request("POST", target, tampered, "abd")).body,
            error_body("unauthorized: auth failure: bad signature"));
}

TEST_F(ServerTest, ReplayedOpeningSignatureIsRefusedInEitherHexCase) {
  start();
  // The timestamp is fixed once and the headers are reused, so the second request carries the very
  // same signature as the first.
  const std::uint64_t ts = qv::test::unix_now();
  auto headers = notary.headers("/v2/sessions", "{}", ts);
  EXPECT_EQ(send(build_request("POST", "/v2/sessions", headers, "{}")).status, 200);
  auto again = send(build_request("POST", "/v2/sessions", headers, "{}"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("replayed request: this signature was already used"));
  // Entry 2 holds the signature in hex. Upper case spells the same bytes, so the repeat must still
  // be recognised and give 409.
  for (auto& c : headers[2].second)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(send(build_request("POST", "/v2/sessions", headers, "{}")).status, 409);
  // Per-session routes do not use the replay cache.
  auto session = add_session();
  const std::string target = "/v2/sessions/" + session->id + "/output";
  auto h = notary.headers(target, "", ts);
  EXPECT_EQ(send(build_request("POST", target, h)).status, 200);
  EXPECT_EQ(send(build_request("POST", target, h)).status, 200);
}

// The limit depends on the route: 65536 bytes for opening a session, 1024 for close and 25165824
// for result. Each is tried with one byte too many.
TEST_F(ServerTest, BodyLimitsByDeclaredLengthAndByBytesRead) {
  start();
  auto session = add_session();
  {
    // 413 as soon as the head arrives: no body byte is ever sent.
    RawConnection conn(address);
    auto h = notary.headers("/v2/sessions", "");
    // The headers sign an empty body while 65537 bytes are declared. The reply is still 413, so
    // the declared length is judged without waiting for the body.
    ASSERT_TRUE(conn.send(build_request("POST", "/v2/sessions", h, {}, 65537)));
    auto r = conn.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, error_body("body larger than 65536 bytes"));
  }
  {
    // Chunked body of limit + 1 bytes: found too large while reading.
    const std::string target = "/v2/sessions/" + session->id + "/close";
    const std::string body(1025, 'z');
    auto h = notary.headers(target, body);
    h.emplace_back("Transfer-Encoding", "chunked");
    // The chunk size is in hex: 401 is 4 * 256 + 1 = 1025 bytes. No Content-Length is sent, so the
    // head does not reveal the size.
    std::string chunked = "401\r\n" + body + "\r\n0\r\n\r\n";
    auto r = send(build_request("POST", target, h) + chunked);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, error_body("body larger than 1024 bytes"));
  }
  {
    // The result route takes 24 MiB exactly.
    const std::string target = "/v2/sessions/" + session->id + "/result";
    // 24 * 1024 * 1024 = 25165824 is accepted and echoed as the length. The request after it
    // declares 25165825 and is refused without sending a body.
    const std::string body(25165824, 'r');
    auto ok = send(signed_post(target, body));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "result " + session->id + " 25165824");
    RawConnection conn(address);
    ASSERT_TRUE(conn.send(build_request("POST", target, notary.headers(target, ""), {}, 25165825)));
    auto r = conn.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, error_body("body larger than 25165824 bytes"));
  }
}

TEST_F(ServerTest, BodyCutShortIsAReadError) {
  start();
  auto session = add_session();
  const std::string target = "/v2/sessions/" + session->id + "/tls";
  RawConnection conn(address);
  ASSERT_TRUE(conn.send(build_request("POST", target, notary.headers(target, ""), {}, 4000)));
  ASSERT_TRUE(conn.send(std::string(100, 'b')));
  // Only 100 of the 4000 declared bytes were sent. Ending the sending direction tells the server
  // that no more will come, while the other direction stays open for its reply.
  conn.shutdown_write();
  auto r = conn.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // Just the start of the message is compared, because the rest describes the read error itself.
  EXPECT_TRUE(r->body.starts_with("{\"error\":\"cannot read body: ")) << r->body;
}

// The session is live and the request correctly signed, so the plain "not found" can only come
// from the missing tls action. A missing session would say "unknown or expired session".
TEST_F(ServerTest, ActionsThatAreNotBuiltAreNotRouted) {
  RouteActions only_open;
  only_open.open_session = echo_actions().open_session;
  start(test_settings(), only_open);
  auto session = add_session();
  auto r = send(signed_post("/v2/sessions/" + session->id + "/tls"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("not found"));
  EXPECT_EQ(send(signed_post("/v2/sessions")).status, 200);
}

TEST_F(ServerTest, ExpiredSessionFoundOnAccessIsClosedAndRemoved) {
  start();
  auto session = add_session(60ms);
  // The 80 ms sleep passes the 60 ms idle limit. Both requests must get the same reply, so a
  // client cannot tell a session that has just expired from one already removed.
  std::this_thread::sleep_for(80ms);
  const std::string target = "/v2/sessions/" + session->id + "/tls";
  for (int i = 0; i < 2; ++i) {
    auto r = send(signed_post(target));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("unknown or expired session"));
  }
  EXPECT_EQ(server->state()->sessions.lookup(session->id), nullptr);
  // The session is out of the table by now, but the test's own pointer still reaches it. Its state
  // is read under its mutex.
  std::lock_guard lock(session->state.mu);
  EXPECT_EQ(session->state.data.close_reason, "expired");
}

// A route that holds every request until released, to keep requests in flight.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals and never goes down, so a later wait must include the earlier ones: after 4
  // held requests, 2 more are awaited with wait_entered(6).
  int entered = 0;
  bool open = false;

  // The wait is limited to 5 s, so a request that was refused instead of held makes the test fail
  // rather than hang.
  void wait_entered(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered >= n; })) << entered;
  }
  // The gate stays open afterwards, so requests that arrive later, such as pipelined ones, pass
  // without stopping.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};
// gated_route receives no fixture, so it finds the current test's gate through this pointer. It
// must stay valid for as long as a route can run.
Gate* g_gate = nullptr;

// Announces its arrival under the lock, then waits with no time limit, so someone has to call
// release. It does not read the body or check a signature, so a held request stays unverified
// throughout.
RouteResult gated_route(qv::core::RelayServerState&, qv::http::Request&) {
  std::unique_lock lock(g_gate->mu);
  ++g_gate->entered;
  g_gate->cv.notify_all();
  g_gate->cv.wait(lock, [] { return g_gate->open; });
  return qv::core::ok_reply();
}

class AdmissionServerTest : public ServerTest {
 protected:
  Gate gate;
  void SetUp() override { g_gate = &gate; }
  // The order matters. Release lets parked routes return, reset then stops the server, and the
  // pointer is cleared last because routes use it until then. The server cannot be left to the
  // base class, whose members are destroyed after this fixture's gate.
  void TearDown() override {
    gate.release();
    server.reset();
    g_gate = nullptr;
  }
  // Returns once the request is sent, not once it is admitted, so callers follow up with
  // gate.wait_entered before they rely on the counts. The caller must keep the connection to read
  // the reply later.
  std::unique_ptr<RawConnection> hold(const std::string& request) {
    auto conn = std::make_unique<RawConnection>(address);
    EXPECT_TRUE(conn->send(request));
    return conn;
  }
  // The limits must already be full when this is called. Otherwise the request would be admitted
  // and parked at the gate, and no reply would come until release.
  void expect_busy(const std::string& request) {
    RawConnection conn(address);
    ASSERT_TRUE(conn.send(request));
    auto r = conn.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, error_body("server busy: too many requests in flight"));
    EXPECT_EQ(r->header("Retry-After"), "1");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closed_by_peer());
  }
  // A client can have its reply before the server has given back the slots, so the counters are
  // polled for up to 3 s. They are then checked one by one so that a failure names the counter.
  // The per-address table must lose its entries, not just count down to 0.
  void expect_counters_zero() {
    auto& st = *server->state();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while ((st.inflight != 0 || st.non_session != 0 || st.reject_threads != 0 ||
            st.per_ip.entries() != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(st.inflight.load(), 0u);
    EXPECT_EQ(st.non_session.load(), 0u);
    EXPECT_EQ(st.reject_threads.load(), 0u);
    EXPECT_EQ(st.per_ip.entries(), 0u);
  }
};

// With 6 slots and 2 kept for sessions, 4 requests outside live sessions fill their quota and a
// fifth gets 503. A session path with an unknown id counts among them. Two requests to the live
// session bring the total to 6, after which even that session is refused.
TEST_F(AdmissionServerTest, NonSessionQuotaAndInFlightLimit) {
  auto s = test_settings();
  s.max_sessions = 2;
  s.max_inflight_requests = 6;  // non-session quota 4
  s.http.max_connections = 100;
  start(s, echo_actions(), &gated_route);
  auto live = add_session();
  const std::string to_live = build_request("POST", "/v2/sessions/" + live->id + "/tls", {});
  const std::string other = build_request("POST", "/v2/sessions", {});

  qv::log::start_capture();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(hold(other));
  gate.wait_entered(4);
  expect_busy(other);
  expect_busy(build_request("POST", "/v2/sessions/" + qv::core::new_session_id() + "/tls", {}));
  // Requests to a live session are still admitted up to the in-flight limit.
  for (int i = 0; i < 2; ++i) held.push_back(hold(to_live));
  gate.wait_entered(6);
  expect_busy(to_live);
  EXPECT_NE(qv::log::captured().find("too many requests in flight (6), answering 503"),
            std::string::npos);
  qv::log::stop_capture();

  gate.release();
  for (auto& c : held) {
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // An admitted request leaves its connection open, in contrast to the refusals, which announce
    // "close".
    EXPECT_FALSE(r->header("Connection"));
  }
  expect_counters_zero();
}

TEST_F(AdmissionServerTest, PerIpQuotaCountsNotaryHeadersUntilTheSignatureIsVerified) {
  auto s = test_settings();
  s.max_open_requests_per_ip = 2;
  start(s, echo_actions(), &gated_route);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) held.push_back(hold(build_request("POST", "/v2/sessions", {})));
  gate.wait_entered(2);
  EXPECT_EQ(server->state()->per_ip.count("127.0.0.1"), 2u);
  expect_busy(build_request("POST", "/v2/sessions", {}));
  // Credible notary headers are no exemption before the route has verified the signature (this
  // route never does): the request is refused like any other from the address.
  expect_busy(signed_post("/v2/sessions"));
  // The two refusals have left the count at 2. If they were counted and not given back, an address
  // could lock itself out by retrying.
  EXPECT_EQ(server->state()->per_ip.count("127.0.0.1"), 2u);
  gate.release();
  for (auto& c : held) EXPECT_EQ(c->read_reply().value_or(RawReply{}).status, 200);
  expect_counters_zero();
}

TEST_F(AdmissionServerTest, PipelinedRequestsWaitUnreadAndFreshRefusalsAreAnswered) {
  auto s = test_settings();
  s.max_sessions = 8;
  s.max_inflight_requests = 40;  // non-session quota 32
  // 33 connections are open at the peak, far below 200, so the 503 comes from the request quota of
  // 32 and not from the connection limit.
  s.http.max_connections = 200;
  start(s, echo_actions(), &gated_route);
  const std::string request = build_request("POST", "/v2/sessions", {});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 32; ++i) held.push_back(hold(request));
  gate.wait_entered(32);
  // A second request pipelined behind each held one is not read while the first runs: it takes
  // no slot and no reject thread.
  for (auto& c : held) ASSERT_TRUE(c->send(request));
  auto& st = *server->state();
  // 64 requests have been sent by now, but the 32 pipelined ones are not counted.
  EXPECT_EQ(st.inflight.load(), 32u);

  // A newcomer is refused at once, first in line on its connection.
  RawConnection fresh(address);
  ASSERT_TRUE(fresh.send(request));
  auto answered = fresh.read_reply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 503);
  EXPECT_EQ(answered->header("Retry-After"), "1");
  EXPECT_TRUE(fresh.closed_by_peer());
  EXPECT_EQ(st.reject_threads.load(), 0u);
  EXPECT_EQ(st.inflight.load(), 32u);

  // Once the first requests are done, the pipelined ones are read and served in order.
  gate.release();
  // Each connection gives two replies in turn. The gate is still open when the second request is
  // read, so it is not held again.
  for (auto& c : held) {
    auto first = c->read_reply();
    auto second = c->read_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 200);
  }
  held.clear();
  expect_counters_zero();
}

TEST_F(AdmissionServerTest, CountersReturnToZeroAfterABurst) {
  gate.release();  // requests pass straight through
  auto s = test_settings();
  s.max_sessions = 4;
  s.max_inflight_requests = 8;
  // All clients come from one address, so the limit of 3 is reached before the 4 slots for
  // requests outside sessions are full.
  s.max_open_requests_per_ip = 3;
  s.http.max_connections = 1000;
  start(s);
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = round_trip(address, build_request("GET", "/.well-known/qv-provider.json", {}));
        // A connection that gave no reply counts as status 0 and lands in other, apart from a
        // proper 503.
        int status = r ? r->status : 0;
        (status == 200 ? ok : status == 503 ? busy : other).fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  // 16 clients with 10 requests each make 160. The split between 200 and 503 depends on timing, so
  // the sum is checked, along with at least one success.
  EXPECT_EQ(ok + busy, 160);
  EXPECT_GT(ok.load(), 0);
  expect_counters_zero();
}

TEST_F(ServerTest, StartRefusesEmptyOpsAndBusyAddress) {
  auto keys = qv::core::NotaryKeySet::make_static({notary.public_key()}, false);
  auto no_ops = test_settings();
  no_ops.op_names.clear();
  auto r = RelayServer::start(no_ops, keys, echo_actions());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no ops registered");

  start();
  auto busy = test_settings();
  // Reuses the address the running server is bound to, so the second bind has to fail. The
  // system's own error text follows the prefix and is not compared.
  busy.http.listen = {address};
  auto second = RelayServer::start(busy, keys, echo_actions());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("bind failed: ")) << second.error().message();
}

// The limits are adjusted one after the other. 64 requests do not exceed 64 sessions and become
// 80; 70 connections would exceed the original 64 but not 80, so they become 144.
TEST_F(ServerTest, StartAdjustsLimitsAndLogsTheListeningLine) {
  auto s = test_settings();
  s.max_sessions = 64;
  s.max_inflight_requests = 64;
  s.http.max_connections = 70;
  // Capture begins before start() because the adjustments and the listening line are logged while
  // the server starts.
  qv::log::start_capture();
  start(s);
  const std::string lines = qv::log::captured();
  qv::log::stop_capture();
  EXPECT_NE(lines.find("max_inflight_requests (64) must exceed max_sessions (64); using 80"),
            std::string::npos);
  EXPECT_NE(lines.find("max_connections (70) must exceed max_inflight_requests (80); using 144"),
            std::string::npos);
  EXPECT_NE(lines.find("qv-relay/2 sidecar for provider.near listening on " + address.to_string() +
                       ", ops: [\"x.post.api.v1\", \"x.user.posts.api.v1\"]"),
            std::string::npos)
      << lines;
  // The running server's settings hold the adjusted values, so the log lines describe limits that
  // are really in place.
  EXPECT_EQ(server->state()->config.max_inflight_requests, 80u);
  EXPECT_EQ(server->state()->config.http.max_connections, 144u);
}

TEST_F(ServerTest, ShutdownClosesEverySessionAndStopsTheThreads) {
  start();
  auto a = add_session();
  auto b = add_session();
  // Destroying the server is the shutdown under test. The pointers a and b keep both sessions
  // readable after the server is gone.
  server.reset();
  for (auto& s : {a, b}) {
    std::lock_guard lock(s->state.mu);
    EXPECT_EQ(s->state.data.close_reason, "server shutting down");
  }
}

TEST_F(ServerTest, ReaperRemovesClosedSessionsWhileServing) {
  auto s = test_settings();
  s.session_idle_limit = 100ms;  // tick 25 ms
  start(s);
  // The session's own limit of 60 s cannot run out during the test, so being closed is what gets
  // it removed.
  auto closed = add_session(60s);
  qv::core::close_session(*closed, "closed by notary");
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // No request is sent meanwhile, so the removal cannot come from a lookup that finds the session
  // dead. The loop ends as soon as the table is empty and gives up after 2 s.
  while (server->state()->sessions.size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server->state()->sessions.size(), 0u);
}

}  // namespace
