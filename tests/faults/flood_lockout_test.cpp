// One client must not hold the public API: on the qv-sidecar executable, an honest notary (its
// own loopback address) opens sessions and polls them while an attacker replays one captured
// signed session request on many connections, pipelines signed long polls on one connection, or
// floods a known session id with requests under forged notary headers whose bodies never come.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "handler_process.hpp"
#include "support/host_stub.hpp"
#include "support/notary_signer.hpp"
#include "support/raw_connection.hpp"
#include "support/sidecar_harness.hpp"
#include "support/sidecar_process.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHonestIp = "127.0.0.5";

std::string flood_open_body(const std::string& task_id) {
  return R"({"task":{"task_id":")" + task_id + R"(","op":")" + std::string(kOp) +
         R"(","params":{},"provider":")" + kAccount + R"("}})";
}

// Signature headers that pass every cheap check (trusted key, current timestamp) but whose
// signature is random bytes.
HeaderPairs forged_headers(const NotarySigner& notary) {
  std::string signature;
  for (int i = 0; i < 64; ++i) signature += "5a";
  return {{"X-QV-Timestamp", std::to_string(unix_now())},
          {"X-QV-Key", notary.public_key_hex()},
          {"X-QV-Signature", signature}};
}

// The sidecar under test with a handler that calls fetch and then never answers (sessions stay
// open) and a host stand-in, started with the given limits.
class FloodStack {
 public:
  explicit FloodStack(const std::vector<std::string>& limits)
      : handler_(HandlerProcess::start(HandlerProcess::Mode::Fetch)) {
    if (!handler_) return;
    std::vector<std::string> args = {"--listen",
                                     "127.0.0.1:0",
                                     "--account-id",
                                     kAccount,
                                     "--op",
                                     std::string(kOp) + "=" + kHost,
                                     "--trusted-key",
                                     notary.public_key_hex(),
                                     "--dial",
                                     std::string(kHost) + "=" + host_.address(),
                                     "--handler-url",
                                     handler_->url(),
                                     "--control-listen",
                                     "127.0.0.1:0",
                                     "--control-token",
                                     kToken};
    args.insert(args.end(), limits.begin(), limits.end());
    sidecar_ = std::make_unique<RunningSidecar>(
        args, EnvChanges{{"QV_LOG", "info"}, {"QV_LOG_STYLE", "never"}});
    if (sidecar_->serving)
      address_ = net::SocketAddress::parse_ip("127.0.0.1", port_of(sidecar_->public_address));
  }
  ~FloodStack() {
    if (sidecar_) {
      sidecar_->child.signal(SIGTERM);
      (void)sidecar_->child.wait_exit(20s);
    }
  }

  bool serving() const { return address_.has_value(); }
  const net::SocketAddress& address() const { return *address_; }
  std::string log() const { return sidecar_ ? sidecar_->child.stderr_text() : std::string(); }
  pid_t pid() const { return sidecar_->child.pid(); }

  // A POST of `body` to `target` signed by the trusted notary.
  std::string signed_post(const std::string& target, const std::string& body = "") const {
    HeaderPairs headers = {{"Host", "sidecar"}};
    for (auto& h : notary.headers(target, body)) headers.push_back(std::move(h));
    return build_request("POST", target, headers, body);
  }

  // One request on a fresh connection from `ip`; its status (0: no reply) and body.
  std::pair<int, std::string> call_from(const std::string& ip, const std::string& request) const {
    RawConnection c(address(), ip, 10s);
    if (!c.connected() || !c.send(request)) return {0, {}};
    auto reply = c.read_reply();
    if (!reply) return {0, {}};
    return {reply->status, reply->body};
  }

  // As call_from, retried while the answer is 503 (an honest notary honours Retry-After 1).
  int call_with_retries(const std::string& ip, const std::string& request,
                        std::string* body = nullptr) const {
    int status = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(1s);
      auto [s, b] = call_from(ip, request);
      status = s;
      if (body) *body = b;
      if (s != 503) break;
    }
    return status;
  }

  // An honest notary's session from `ip`: open, an output poll, close. Gives the first status
  // that was not 200 (0: no reply), or 200.
  int honest_session(const std::string& ip, const std::string& task_id) const {
    std::string body;
    int status =
        call_with_retries(ip, signed_post("/v2/sessions", flood_open_body(task_id)), &body);
    if (status != 200) return status;
    auto opened = read_open_reply(body);
    if (!opened) return -1;
    const std::string target = "/v2/sessions/" + opened->id;
    status = call_with_retries(ip, signed_post(target + "/output?wait_ms=0"));
    if (status != 200) return status;
    return call_with_retries(ip, signed_post(target + "/close"));
  }

  // Opens a session from `ip`; its id, or empty.
  std::string open_from(const std::string& ip, const std::string& task_id) const {
    auto [status, body] = call_from(ip, signed_post("/v2/sessions", flood_open_body(task_id)));
    if (status != 200) return {};
    auto opened = read_open_reply(body);
    return opened ? opened->id : std::string();
  }

  NotarySigner notary;

 private:
  std::unique_ptr<HandlerProcess> handler_;
  HostStub host_;
  std::unique_ptr<RunningSidecar> sidecar_;
  std::optional<net::SocketAddress> address_;
};

TEST(FloodLockout, ReplayedSessionRequestHoldsNoMoreThanItsAddressShare) {
  // 16 connections, 4 unauthenticated per address: one address's share is 4.
  FloodStack stack({"--max-connections", "16", "--max-connections-per-ip", "4", "--max-per-ip", "8",
                    "--max-inflight", "12", "--max-sessions", "4"});
  ASSERT_TRUE(stack.serving()) << stack.log();

  // The attacker opens a session of its own and replays one signed output call (the same
  // bytes every time) on 16 connections from one address, keeping each open.
  const std::string id = stack.open_from("127.0.0.2", "attacker");
  ASSERT_FALSE(id.empty()) << stack.log();
  const std::string replay = stack.signed_post("/v2/sessions/" + id + "/output?wait_ms=0");
  std::vector<RawConnection> held;
  int served = 0;
  for (int i = 0; i < 16; ++i) {
    held.emplace_back(stack.address(), "127.0.0.2", 2s);
    if (!held.back().connected() || !held.back().send(replay)) continue;
    auto reply = held.back().read_reply(2s);
    if (reply && reply->status == 200) ++served;
  }
  // The same signed request is still served again (an honest notary's retry), but one address
  // holds at most its share of the connections.
  EXPECT_GE(served, 2) << stack.log();
  EXPECT_LE(served, 4) << "one address held more than its share";

  // The honest notary from another address is served throughout.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(stack.honest_session(kHonestIp, "honest-" + std::to_string(i)), 200)
        << "session " << i << "\n"
        << stack.log();
}

TEST(FloodLockout, PipelinedFloodHoldsOneSlotAndThePipelineIsServedInOrder) {
  // 12 requests in flight, 8 of them for non-session requests.
  FloodStack stack({"--max-inflight", "12", "--max-sessions", "4", "--max-per-ip", "8",
                    "--max-connections-per-ip", "8"});
  ASSERT_TRUE(stack.serving()) << stack.log();

  // The attacker pipelines 40 identical signed long polls of its own session on one connection
  // (each waits 30 s, as the handler never answers); every one served at once would take an
  // in-flight slot.
  const std::string id = stack.open_from("127.0.0.2", "attacker");
  ASSERT_FALSE(id.empty()) << stack.log();
  const std::string poll = stack.signed_post("/v2/sessions/" + id + "/output?wait_ms=30000");
  std::string pipeline;
  for (int i = 0; i < 40; ++i) pipeline += poll;
  RawConnection attacker(stack.address(), "127.0.0.2", 10s);
  ASSERT_TRUE(attacker.send(pipeline));

  // An honest notary's sessions, and a plain description request from a third address.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(stack.honest_session(kHonestIp, "honest-" + std::to_string(i)), 200)
        << "session " << i << "\n"
        << stack.log();
  EXPECT_EQ(stack
                .call_from("127.0.0.6", build_request("GET", "/.well-known/qv-provider.json",
                                                      {{"Host", "sidecar"}}))
                .first,
            200);

  // A client that pipelines is served, in order: three requests, three replies (the error ends
  // the connection after its reply).
  RawConnection pipelining(stack.address(), "127.0.0.7", 10s);
  std::string three;
  for (const char* target :
       {"/.well-known/qv-provider.json", "/.well-known/qv-provider.json", "/nowhere"})
    three += build_request("GET", target, {{"Host", "sidecar"}});
  ASSERT_TRUE(pipelining.send(three));
  for (int expected : {200, 200, 404}) {
    auto reply = pipelining.read_reply();
    ASSERT_TRUE(reply) << "no reply where " << expected << " was due";
    EXPECT_EQ(reply->status, expected);
  }
  EXPECT_TRUE(pipelining.closed_within(5s));

  // Closing the attacker's session ends the one poll that ran (404: the session is gone), and
  // that error reply ends the pipeline's connection.
  EXPECT_EQ(stack.call_from("127.0.0.2", stack.signed_post("/v2/sessions/" + id + "/close")).first,
            200);
  auto first = attacker.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  EXPECT_TRUE(attacker.closed_within(5s));
}

TEST(FloodLockout, KnownSessionIdFloodLeavesTheSessionAndTheServerToHonestNotaries) {
  FloodStack stack({"--max-inflight", "16", "--max-sessions", "4", "--max-per-ip", "8",
                    "--max-connections-per-ip", "16", "--max-connections", "128"});
  ASSERT_TRUE(stack.serving()) << stack.log();

  // The honest notary's session, whose id the attacker has seen.
  const std::string id = stack.open_from(kHonestIp, "honest-known");
  ASSERT_FALSE(id.empty()) << stack.log();

  // 36 result calls for that session from three addresses, each declaring a 24 MiB body and
  // sending 16 bytes of it, under forged notary headers.
  std::vector<RawConnection> flood;
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 12; ++i) {
      HeaderPairs headers = {{"Host", "sidecar"}};
      for (auto& h : forged_headers(stack.notary)) headers.push_back(std::move(h));
      flood.emplace_back(stack.address(), ip, 2s);
      (void)flood.back().send(
          build_request("POST", "/v2/sessions/" + id + "/result", headers, {}, 25165824) +
          std::string(16, 'x'));
    }
  }

  // The session itself and a new one stay usable for the honest notary.
  EXPECT_EQ(stack.call_with_retries(kHonestIp,
                                    stack.signed_post("/v2/sessions/" + id + "/output?wait_ms=0")),
            200)
      << stack.log();
  EXPECT_EQ(stack.honest_session(kHonestIp, "honest-new"), 200) << stack.log();
}

}  // namespace
}  // namespace qv::test
