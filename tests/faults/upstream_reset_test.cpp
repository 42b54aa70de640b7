// The upstream host resetting its connection (RST) in the middle of a session: during the
// handshake relay, under the real notary's TLS client, and while the response streams. The
// relay ends the stream without losing buffered bytes, parked calls return at once, the
// notary's close ends the session, and the handler's fetch is answered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "notary/session.hpp"
#include "support/sidecar_harness.hpp"

namespace qv::test {
namespace {

const std::string kClosedByNotary =
    R"({"error":"session closed: closed by notary","kind":"closed"})";

class UpstreamResetTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = current_resources(); }
  void TearDown() override {
    sidecar_.reset();
    EXPECT_TRUE(settles_to(base_));
  }
  SidecarHarness<HostStub>& start() {
    fetch_reply_ = std::make_shared<Shared<HttpReply>>();
    sidecar_ = std::make_unique<SidecarHarness<HostStub>>(fetch_then_answer(fetch_reply_),
                                                          fault_defaults());
    return *sidecar_;
  }
  // Reads tls replies until the end-of-stream mark; nullopt if it never comes.
  std::optional<std::string> drain_to_end(const std::string& id) {
    std::string got;
    for (int i = 0; i < 20; ++i) {
      HttpReply r = sidecar_->call(id, "tls", "", "wait_ms=2000");
      if (r.status != 200) return std::nullopt;
      got += r.body;
      if (r.header("X-QV-EOF") == "1") return got;
    }
    return std::nullopt;
  }
  // The notary closes; the session ends with its reason, its secrets gone, and the handler's
  // fetch is answered 410.
  void close_and_check(const std::string& id, const core::SessionPtr& session) {
    HttpReply closed = sidecar_->call(id, "close");
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, R"({"ok":true})");
    auto fetched = fetch_reply_->wait();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 410);
    EXPECT_EQ(fetched->body, kClosedByNotary);
    ASSERT_TRUE(
        wait_until([&] { return view(*session).outcome != core::HandlerOutcome::Kind::Running; }));
    SessionView v = view(*session);
    EXPECT_EQ(v.close_reason, "closed by notary");
    EXPECT_EQ(v.output_json, R"({"fetch_status":410})");
    EXPECT_FALSE(v.secret_left);
    EXPECT_FALSE(v.host_socket);
    EXPECT_EQ(v.tag, core::TagPhase::Spent);
    EXPECT_EQ(sidecar_->sessions().size(), 0u);
    EXPECT_EQ(sidecar_->servers.registry->size(), 0u);
  }

  Resources base_;
  std::shared_ptr<Shared<HttpReply>> fetch_reply_;
  std::unique_ptr<SidecarHarness<HostStub>> sidecar_;
};

TEST_F(UpstreamResetTest, ResetDuringTheHandshakeReleasesTheParkedCallAndFailsLaterUploads) {
  SidecarHarness<HostStub>& s = start();
  HttpReply opened = s.open("reset-handshake");
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto o = read_open_reply(opened.body);
  ASSERT_TRUE(o);
  core::SessionPtr session = s.session(o->id);
  ASSERT_TRUE(s.upstream.wait_connected());

  // The notary's ClientHello goes up with a long poll; the host answers part of its flight and
  // resets.
  Shared<HttpReply> parked;
  const auto t0 = std::chrono::steady_clock::now();
  std::jthread caller([&] { parked.set(s.call(o->id, "tls", "client hello", "wait_ms=20000")); });
  ASSERT_EQ(s.upstream.wait_received(12), "client hello");
  const std::string partial = "server hello, first half";
  s.upstream.send(partial);
  s.upstream.reset();
  auto first = parked.wait(20s);
  ASSERT_TRUE(first);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the parked call sat out its wait";
  ASSERT_EQ(first->status, 200);
  auto rest = drain_to_end(o->id);
  ASSERT_TRUE(rest) << "no end-of-stream mark after the reset";
  EXPECT_EQ(partial.rfind(first->body + *rest, 0), 0u) << first->body + *rest;
  EXPECT_TRUE(view(*session).reader_eof);

  // The socket is dead: an upload fails with the relay's message, the session stays open.
  HttpReply upload = s.call(o->id, "tls", "finished", "wait_ms=0");
  EXPECT_EQ(upload.status, 502);
  EXPECT_EQ(upload.body.rfind(R"({"error":"write to host failed: )", 0), 0u) << upload.body;
  EXPECT_FALSE(view(*session).close_reason);

  close_and_check(o->id, session);
}

TEST_F(UpstreamResetTest, ResetWhileTheResponseStreamsKeepsEveryBufferedByte) {
  SidecarHarness<HostStub>& s = start();
  HttpReply opened = s.open("reset-streaming");
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto o = read_open_reply(opened.body);
  ASSERT_TRUE(o);
  core::SessionPtr session = s.session(o->id);
  ASSERT_TRUE(s.upstream.wait_connected());
  ASSERT_EQ(s.call(o->id, "tls", "request records", "wait_ms=0").status, 200);
  ASSERT_EQ(s.upstream.wait_received(15).size(), 15u);

  auto pattern = [](std::size_t n, int salt) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 31 + salt + i / 977);
    return out;
  };
  // The first part of the response reaches the notary.
  const std::string part1 = pattern(150000, 1);
  s.upstream.send(part1);
  std::string got;
  for (int i = 0; i < 20 && got.size() < part1.size(); ++i) {
    HttpReply r = s.call(o->id, "tls", "", "wait_ms=2000");
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("X-QV-EOF"));
    got += r.body;
  }
  ASSERT_TRUE(got == part1);

  // The second part arrives in the sidecar's buffer, then the host resets.
  const std::string part2 = pattern(400000, 7);
  s.upstream.send(part2);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(session->reader.mu);
    return session->reader.bytes.size() == part2.size();
  }));
  s.upstream.reset();
  ASSERT_TRUE(wait_until([&] { return view(*session).reader_eof; }));
  auto rest = drain_to_end(o->id);
  ASSERT_TRUE(rest) << "no end-of-stream mark after the reset";
  EXPECT_TRUE(*rest == part2) << rest->size() << " of " << part2.size() << " bytes";

  close_and_check(o->id, session);
}

TEST_F(UpstreamResetTest, RealNotaryFailsItsExchangeOnTheResetAndClosesTheSession) {
  SidecarHarness<HostStub>& s = start();
  // The host reads the ClientHello and resets.
  std::jthread host([&] {
    if (s.upstream.wait_connected(20s) && !s.upstream.wait_received(1, 20s).empty())
      s.upstream.reset();
  });
  notary::SessionOptions so;
  so.sidecar_url = s.public_url();
  so.identity = &s.notary;
  so.task_id = "reset-real-notary";
  so.op = kOp;
  so.insecure = true;
  so.wait_ms = 1000;
  so.exchange_timeout = 10s;
  std::string opened_id;
  so.on_step = [&](const notary::SessionStep& step) {
    if (step.name == "open") opened_id = step.detail.substr(8, 32);  // "session <id> for ..."
  };
  auto report = notary::run_session(so);
  host.join();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().rfind("exchange: ", 0), 0u) << report.error();
  ASSERT_EQ(opened_id.size(), 32u);

  // The notary closed the session on its way out.
  auto fetched = fetch_reply_->wait();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 410);
  EXPECT_EQ(fetched->body, kClosedByNotary);
  EXPECT_TRUE(wait_until([&] { return s.sessions().size() == 0; }));
  EXPECT_TRUE(wait_until([&] { return s.servers.registry->size() == 0; }));
}

// A host whose listen queue is full drops the sidecar's SYNs: the connect times out, the fetch
// and the opening fail with the connect text, and nothing waits on.
TEST(UpstreamUnanswered, ConnectThatNeverCompletesFailsTheFetchAndTheOpening) {
  const Resources base = current_resources();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // one queued connection at most, never accepted
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string dead = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  {
    auto fetch_reply = std::make_shared<Shared<HttpReply>>();
    SidecarOptions options = fault_defaults();
    options.dial_address = dead;
    options.connect_timeout = 500ms;
    SidecarHarness<HostStub> s(fetch_then_answer(fetch_reply), options);
    HttpReply opened = s.open("syn-dropped");
    EXPECT_EQ(opened.status, 502);
    const std::string prefix = "could not connect to upstream.example: " + dead + ": ";
    EXPECT_EQ(opened.body.rfind(R"({"error":"session closed before fetch: )" + prefix, 0), 0u)
        << opened.body;
    auto fetched = fetch_reply->wait();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 502);
    EXPECT_EQ(fetched->body.rfind(R"({"error":")" + prefix, 0), 0u) << fetched->body;
    EXPECT_NE(fetched->body.find(R"("kind":"connect")"), std::string::npos);
    EXPECT_EQ(s.sessions().size(), 0u);
    EXPECT_TRUE(wait_until([&] { return s.sessions().handler_runs() == 0; }));
  }
  ::close(filler);
  ::close(listener);
  EXPECT_TRUE(settles_to(base));
}

}  // namespace
}  // namespace qv::test
