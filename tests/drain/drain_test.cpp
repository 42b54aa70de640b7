// The drain of the qv-sidecar executable (--drain-timeout-secs): on SIGTERM open sessions go on
// while new opens get 503 "server draining" (before the replay cache sees them), /healthz and
// /readyz answer 503 "draining" and /livez stays 200; the process exits 0 once the sessions are
// done, when the drain time is up (closing what is left), or on a second signal. Without the
// option the stop is today's.
// An open still waiting for its handler's fetch when the shutdown runs is answered 503. Clients
// that stop reading or sending do not hold the stop: it ends within 1 s of the drain.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/e2e_session.hpp"
#include "support/fake_handler.hpp"
#include "support/http_call.hpp"
#include "support/in_process_sidecar.hpp"
#include "support/loopback_listener.hpp"
#include "support/notary_signer.hpp"
#include "support/sidecar_process.hpp"
#include "support/waiting.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kAccount = "provider.near";
constexpr const char* kOpenBody =
    R"({"task":{"task_id":"t-1","op":"test.op","params":{},"provider":"provider.near"}})";

// A scripted handler: with `call_fetch` it calls the control API's fetch, which then waits for
// the session's result (up to 40 s), so the session stays open until the notary closes it or
// the server does; without, it calls nothing and waits until released (an open that never gets
// its fetch). Remembers the fetch's reply.
class HoldingHandler {
 public:
  explicit HoldingHandler(bool call_fetch)
      : handler_([this, call_fetch](const FakeRequest& req) { return handle(req, call_fetch); }) {}
  ~HoldingHandler() { release(); }

  std::string url() const { return handler_.url() + "/"; }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::optional<HttpReply> fetch_reply(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return fetch_reply_.has_value(); });
    return fetch_reply_;
  }

 private:
  FakeReply handle(const FakeRequest& req, bool call_fetch) {
    FakeReply reply;
    reply.body = R"({"json":{}})";
    if (!call_fetch) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 30s, [&] { return released_; });
      return reply;
    }
    HttpReply got = http_call(
        req.header("X-QV-Control-URL").value_or("") + "/local/fetch",
        R"({"session_id":")" + session_id_of(req.body) +
            R"(","headers_before":[["Accept","application/json"]],"secret":[["Authorization","Bearer s3cr3t"]],"headers_after":[]})",
        {{"Content-Type", "application/json"},
         {"X-QV-Control-Token", req.header("X-QV-Control-Token").value_or("")}},
        40s);
    {
      std::lock_guard lock(mu_);
      fetch_reply_ = got;
    }
    cv_.notify_all();
    return reply;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::optional<HttpReply> fetch_reply_;
  FakeHandler handler_;  // last: its threads end before the members they use
};

// A sidecar with the scripted handler, a trusted test notary, the operator listener and the
// given drain time (none when 0).
struct DrainSidecar {
  DrainSidecar(bool call_fetch, int drain_secs) : handler(call_fetch) {
    std::vector<std::string> args{"--account-id",
                                  kAccount,
                                  "--handler-url",
                                  handler.url(),
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--control-listen",
                                  "127.0.0.1:0",
                                  "--op",
                                  "test.op=upstream.example",
                                  "--trusted-key",
                                  notary.public_key_hex(),
                                  "--dial",
                                  "upstream.example=" + upstream.address(),
                                  "--metrics-listen",
                                  "127.0.0.1:0"};
    EnvChanges env;
    if (drain_secs > 0) env["QV_DRAIN_TIMEOUT_SECS"] = std::to_string(drain_secs);
    sidecar.emplace(args, clean_sidecar_env(env));
    if (sidecar->serving)
      metrics_address = text_after(sidecar->child.stderr_text(), "metrics on ", "\n").value_or("");
  }

  HttpReply open(const std::string& body = kOpenBody) {
    return signed_post(notary, sidecar->public_url(), "/v2/sessions", body, 15s);
  }
  HttpReply operator_get(const std::string& path) {
    return http_call("http://" + metrics_address + path, "", {}, 10s, "GET");
  }
  std::string log() const { return sidecar->child.stderr_text(); }

  LoopbackListener upstream;
  NotarySigner notary;
  HoldingHandler handler;
  std::optional<RunningSidecar> sidecar;
  std::string metrics_address;
};

TEST(SidecarDrain, OpenSessionsGoOnWhileNewOpensAndHealthAre503) {
  DrainSidecar s(/*call_fetch=*/true, 60);
  ASSERT_TRUE(s.sidecar->serving) << s.log();
  ASSERT_FALSE(s.metrics_address.empty()) << s.log();
  EXPECT_EQ(s.operator_get("/readyz").status, 200) << "start-up done, keys loaded";
  auto opened = s.open();
  ASSERT_EQ(opened.status, 200) << opened.body << "\n" << s.log();
  const std::string id = session_id_of(opened.body);
  EXPECT_TRUE(s.operator_get("/metrics").body.contains("\nqv_draining 0\n"));

  s.sidecar->child.signal(SIGTERM);
  ASSERT_TRUE(
      s.sidecar->child.wait_for_stderr("draining: 1 sessions open, waiting up to 60 s", 10s))
      << s.log();

  auto health = s.operator_get("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "draining");
  // Readiness turns away new work; liveness must not, or the drain would be killed.
  auto ready = s.operator_get("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining");
  auto live = s.operator_get("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok");
  auto scrape = s.operator_get("/metrics");
  EXPECT_TRUE(scrape.body.contains("\nqv_draining 1\n")) << scrape.body;
  // Only the session opened before the drain is in the replay cache.
  EXPECT_TRUE(scrape.body.contains("\nqv_replay_cache_entries 1\n")) << scrape.body;

  // A new open: 503 with Retry-After and Connection: close; the same signed open again is
  // refused the same way, not as a replay (its signature was never recorded).
  const std::string body2 =
      R"({"task":{"task_id":"t-2","op":"test.op","params":{},"provider":"provider.near"}})";
  const auto headers = s.notary.headers("/v2/sessions", body2);
  Headers with_type = {{"Content-Type", "application/json"}};
  with_type.insert(with_type.end(), headers.begin(), headers.end());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto refused = http_call(s.sidecar->public_url("/v2/sessions"), body2, with_type, 10s);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"server draining"})");
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_EQ(refused.header("Connection"), "close");
  }
  EXPECT_TRUE(s.operator_get("/metrics").body.contains("\nqv_replay_cache_entries 1\n"));

  // The open session's routes still work: its output (the handler still waits for the
  // result), then its close, which ends the drain.
  auto output = signed_post(s.notary, s.sidecar->public_url(),
                            "/v2/sessions/" + id + "/output?wait_ms=0", "", 10s);
  EXPECT_EQ(output.status, 200) << output.body;
  auto closed =
      signed_post(s.notary, s.sidecar->public_url(), "/v2/sessions/" + id + "/close", "", 10s);
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.body, R"({"ok":true})");

  EXPECT_EQ(s.sidecar->child.wait_exit(20s), 0) << s.log();
  const std::string log = s.log();
  EXPECT_TRUE(log.contains("SIGTERM received\n")) << log;
  EXPECT_TRUE(log.contains("drain ended: 1 sessions finished, 0 left to close")) << log;
  EXPECT_FALSE(log.contains("drain time of")) << log;
  EXPECT_TRUE(log.contains("shutdown complete")) << log;
  auto fetch = s.handler.fetch_reply(5s);
  ASSERT_TRUE(fetch);
  EXPECT_TRUE(fetch->body.contains("closed by notary")) << fetch->body;
}

// How the stop ends for a session still open: the drain time runs out, a second signal cuts
// the drain short, or there is no drain. Each time today's shutdown closes the session.
TEST(SidecarDrain, SessionsLeftOpenAreClosedByTheShutdownAndTheExitIsZero) {
  struct Case {
    const char* what;
    int drain_secs;
    bool second_signal;
    std::vector<std::string> expected_lines;
  } cases[] = {
      {"drain time up",
       1,
       false,
       {"draining: 1 sessions open, waiting up to 1 s", "drain time of 1 s is up",
        "drain ended: 0 sessions finished, 1 left to close"}},
      {"second signal",
       120,
       true,
       {"draining: 1 sessions open, waiting up to 120 s", "SIGTERM received, ending the drain",
        "drain ended: 0 sessions finished, 1 left to close"}},
      {"no drain", 0, false, {"SIGTERM received, shutting down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DrainSidecar s(/*call_fetch=*/true, c.drain_secs);
    ASSERT_TRUE(s.sidecar->serving) << s.log();
    auto opened = s.open();
    ASSERT_EQ(opened.status, 200) << opened.body << "\n" << s.log();

    s.sidecar->child.signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(s.sidecar->child.wait_for_stderr("draining: ", 10s)) << s.log();
      s.sidecar->child.signal(SIGTERM);
    }
    // Well within the 120 s drain: the second signal ended it.
    EXPECT_EQ(s.sidecar->child.wait_exit(30s), 0) << s.log();
    const std::string log = s.log();
    for (const auto& line : c.expected_lines)
      EXPECT_TRUE(log.contains(line)) << line << "\n" << log;
    EXPECT_EQ(log.contains("drain"), c.drain_secs > 0) << log;
    EXPECT_TRUE(log.contains("shutdown complete")) << log;
    auto fetch = s.handler.fetch_reply(5s);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->status, 410);
    EXPECT_TRUE(fetch->body.contains("session closed: server shutting down")) << fetch->body;
  }
}

// An open whose handler has not called fetch when the shutdown runs is answered 503 (a proxy
// sends it elsewhere), with or without a drain (the drain waits for it until its time is up).
TEST(SidecarDrain, AnOpenWaitingForItsFetchAtTheStopIsAnswered503) {
  for (int drain_secs : {0, 1}) {
    SCOPED_TRACE(drain_secs);
    DrainSidecar s(/*call_fetch=*/false, drain_secs);
    ASSERT_TRUE(s.sidecar->serving) << s.log();
    std::optional<HttpReply> reply;
    std::thread opener([&] { reply = s.open(); });
    ASSERT_TRUE(s.sidecar->child.wait_for_stderr(" opened: op test.op", 10s)) << s.log();
    s.sidecar->child.signal(SIGTERM);
    opener.join();
    s.handler.release();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503) << reply->body;
    EXPECT_EQ(reply->body, R"({"error":"session closed before fetch: server shutting down"})");
    EXPECT_EQ(reply->header("Retry-After"), "1");
    EXPECT_EQ(s.sidecar->child.wait_exit(20s), 0) << s.log();
    if (drain_secs > 0) {
      EXPECT_TRUE(s.log().contains("draining: 1 sessions open")) << s.log();
    }
  }
}

// A connection from `source_ip` with a small receive window that sends `bytes` (as much as the
// server takes within 2 s) and never reads.
net::Fd silent_client(const std::string& server, const std::string& source_ip,
                      const std::string& bytes) {
  net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto remote = net::SocketAddress::parse(server);
  auto local = net::SocketAddress::parse(source_ip + ":0");
  if (!fd || !remote || !local) return net::Fd();
  int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval two_seconds{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
  if (::bind(fd.get(), local->raw(), local->raw_len()) != 0 ||
      ::connect(fd.get(), remote->raw(), remote->raw_len()) != 0)
    return net::Fd();
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return sent > 0 ? std::move(fd) : net::Fd();
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

// The stop under a flood that holds request threads: eight clients send a description request
// announcing a chunked body and then nothing (each holds a request thread in its body read),
// and one pipelines 100 description requests and never reads a reply. The process exits within
// 1 s of the drain's end (its time is up with the session still open), or of the signal without
// a drain, where it used to wait out the body reads' deadlines.
TEST(SidecarDrain, TheStopUnderAFloodEndsWithinOneSecondOfTheDrain) {
  for (int drain_secs : {1, 0}) {
    SCOPED_TRACE(drain_secs);
    DrainSidecar s(/*call_fetch=*/true, drain_secs);
    ASSERT_TRUE(s.sidecar->serving) << s.log();
    auto opened = s.open();
    ASSERT_EQ(opened.status, 200) << opened.body << "\n" << s.log();

    std::vector<net::Fd> chunks_that_never_come;
    for (int i = 0; i < 8; ++i) {
      chunks_that_never_come.push_back(
          silent_client(s.sidecar->public_address, "127.0.0.4",
                        "GET /.well-known/qv-provider.json HTTP/1.1\r\nHost: x\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"));
      ASSERT_TRUE(chunks_that_never_come.back());
    }
    // The eight body reads hold their request threads (nothing else is in flight yet).
    const std::string inflight = "qv_requests_in_flight ";
    ASSERT_TRUE(wait_until(
        [&] {
          auto body = s.operator_get("/metrics").body;
          auto at = body.find("\n" + inflight);
          return at != std::string::npos && std::stoi(body.substr(at + 1 + inflight.size())) >= 8;
        },
        10s))
        << s.log();
    std::string pipelined;
    for (int i = 0; i < 100; ++i)
      pipelined += "GET /.well-known/qv-provider.json HTTP/1.1\r\nHost: x\r\n\r\n";
    auto reader_that_never_reads = silent_client(s.sidecar->public_address, "127.0.0.2", pipelined);
    ASSERT_TRUE(reader_that_never_reads);

    s.sidecar->child.signal(SIGTERM);
    if (drain_secs > 0) {
      ASSERT_TRUE(s.sidecar->child.wait_for_stderr("drain ended: ", 10s)) << s.log();
    }
    const auto drain_end = std::chrono::steady_clock::now();
    EXPECT_EQ(s.sidecar->child.wait_exit(1s * kTimingScale), 0)
        << "still running 1 s after the drain\n"
        << s.log();
    EXPECT_LE(std::chrono::steady_clock::now() - drain_end, 1s * kTimingScale);
    EXPECT_TRUE(s.log().contains("shutdown complete")) << s.log();
  }
}

// A whole notary session (nginx upstream, the example handler) that is under way when SIGTERM
// arrives completes, and the process then exits 0 without waiting out the drain time.
TEST(SidecarDrain, ASessionUnderWayAtSigtermCompletes) {
  auto nginx = start_e2e_nginx("k-drain");
  ASSERT_TRUE(nginx) << nginx.error().chain_text();
  const std::uint16_t control_port = free_loopback_port();
  const std::string control = "127.0.0.1:" + std::to_string(control_port);
  // Fixed on both sides: the example handler answers only /handle calls that carry it.
  const std::string control_token = "drain-control-token-0123456789";
  auto handler = start_example_handler("k-drain", "identity", "http://" + control, control_token);
  ASSERT_TRUE(handler) << handler.error().chain_text();
  auto notary = notary::NotaryIdentity::from_seed_text(std::string(64, '5'));
  ASSERT_TRUE(notary);
  RunningSidecar sidecar(
      {"--account-id", kAccount, "--handler-url", handler->url(), "--listen", "127.0.0.1:0",
       "--control-listen", control, "--op", std::string(kPostOp) + "=" + kE2eHost, "--trusted-key",
       notary->public_key_hex(), "--dial",
       std::string(kE2eHost) + "=127.0.0.1:" + std::to_string((*nginx)->port()),
       "--drain-timeout-secs", "120", "--control-token", control_token},
      clean_sidecar_env());
  ASSERT_TRUE(sidecar.serving) << sidecar.child.stderr_text();

  const E2eCase c{"drain", false, "identity", "k-drain", kPostOp, std::nullopt, 200};
  // The signal goes out as soon as the session is open; the notary is then still to relay
  // the handshake, write the request, deliver the result and collect the output.
  std::thread signaller([&] {
    if (sidecar.child.wait_for_stderr(" opened: op ", 30s)) sidecar.child.signal(SIGTERM);
  });
  auto report = run_e2e_session(c, sidecar.public_url(), *notary, (*nginx)->ca_file());
  signaller.join();
  EXPECT_TRUE(report_matches(c, report, kAccount));
  EXPECT_EQ(sidecar.child.wait_exit(60s), 0) << sidecar.child.stderr_text();
  const std::string log = sidecar.child.stderr_text();
  EXPECT_TRUE(log.contains("draining: 1 sessions open, waiting up to 120 s")) << log;
  EXPECT_TRUE(log.contains("drain ended: 1 sessions finished, 0 left to close")) << log;
}

}  // namespace
}  // namespace qv::test
