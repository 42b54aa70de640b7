// The shipped HAProxy configuration's routing with two instances: a draining instance leaves
// the open rotation while its own sessions keep reaching it, and an open it refuses is sent to
// the other instance; a replayed signed open reaches the instance that saw it first and is
// refused there; a flood that fills an instance's non-session quota leaves the instance in
// rotation (the health check is on its operator port) and its sessions go on.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <thread>

#include "deploy_stack.hpp"
#include "support/http_call.hpp"
#include "support/in_process_sidecar.hpp"
#include "support/notary_signer.hpp"
#include "support/raw_connection.hpp"
#include "support/waiting.hpp"
#include "tls_client.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The key of deploy_seed() (64 hex '7's), which every instance trusts.
NotarySigner& deploy_signer() {
  static NotarySigner signer([] {
    std::array<std::uint8_t, 32> seed;
    seed.fill(0x77);
    return seed;
  }());
  return signer;
}

std::string open_body(const std::string& task_id) {
  return R"({"task":{"task_id":")" + task_id +
         R"(","op":"x.post.api.v1","params":{"post_id":"20"},"provider":")" + kDeployAccount +
         R"("}})";
}

// A POST signed now by the deploy notary (an empty body is sent with Content-Length 0).
std::string signed_request(const std::string& target, const std::string& body) {
  HeaderPairs headers{{"Content-Type", "application/json"}};
  for (auto& h : deploy_signer().headers(target, body)) headers.push_back(h);
  return build_request("POST", target, headers, body, body.size());
}

// A PROXY v1 header naming `client` as the connection's source (the instances trust
// 127.0.0.1 as their proxy).
std::string proxy_line(const std::string& client) {
  return "PROXY TCP4 " + client + " 127.0.0.1 40000 443\r\n";
}

// A session opened directly on one instance: its id, or empty.
std::string open_directly(const SidecarInstance& inst, const std::string& task_id) {
  RawConnection c(*net::SocketAddress::parse("127.0.0.1:" + std::to_string(inst.port)), 20s);
  if (!c.send(proxy_line("127.0.0.1") + signed_request("/v2/sessions", open_body(task_id))))
    return {};
  auto reply = c.read_reply();
  return reply && reply->status == 200 ? session_id_of(reply->body) : std::string();
}

// One request through the proxy; its status (0 or -1 when none came).
int through_proxy(DeployStack& stack, const std::string& request) {
  TlsClient c("127.0.0.1", stack.proxy_port(), stack.proxy_ca_file());
  if (!c.ok() || !c.send(request)) return 0;
  return c.read_status(30s);
}

// A session's output (without waiting) and close, through the proxy: both 200 while the
// session lives on its instance.
void expect_session_goes_on(DeployStack& stack, const std::string& id) {
  const std::string base = "/v2/sessions/" + id;
  EXPECT_EQ(through_proxy(stack, signed_request(base + "/output?wait_ms=0", "")), 200);
  EXPECT_EQ(through_proxy(stack, signed_request(base + "/close", "")), 200);
}

// Opens instance i answered with 503, from its metrics.
long open_503s(const SidecarInstance& inst) {
  auto scrape = http_call("http://127.0.0.1:" + std::to_string(inst.metrics_port) + "/metrics", "",
                          {}, 10s, "GET");
  const std::string key = "qv_http_requests_total{route=\"open\",code=\"503\"} ";
  const auto at = scrape.body.find(key);
  return at == std::string::npos ? 0 : std::atol(scrape.body.c_str() + at + key.size());
}

// Polls HAProxy's view of instance i in qv_open until it starts with `status` (bounded).
bool wait_for_status(DeployStack& stack, std::size_t i, const std::string& status) {
  for (int k = 0; k < 120; ++k) {
    if (stack.open_server_status(i).starts_with(status)) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// Waits until HAProxy sees both instances steadily up: "UP" itself, not "UP 1/2" (a check that
// failed on a busy machine, on the way down), which would take an instance off the open rotation
// in the middle of the test.
::testing::AssertionResult both_steadily_up(DeployStack& stack) {
  for (std::size_t i = 0; i < 2; ++i) {
    std::string status;
    if (!wait_until([&] { return (status = stack.open_server_status(i)) == "UP"; }))
      return ::testing::AssertionFailure() << "instance " << i << ": " << status;
  }
  return ::testing::AssertionSuccess();
}

TEST(ProxyRouting, DrainingInstanceKeepsItsSessionsWhileOpensGoToTheOther) {
  DeployOptions options;
  options.extra_sidecar_args = {"--drain-timeout-secs", "60"};
  auto stack = DeployStack::start(options);
  ASSERT_TRUE(stack) << stack.error().chain_text();
  auto& draining = (*stack)->instances()[0];
  auto& other = (*stack)->instances()[1];
  // Steadily up before its health is disabled: frozen on the way down, the instance would take
  // no open at all.
  ASSERT_TRUE(both_steadily_up(**stack));

  const std::string id = open_directly(draining, "kept-open");
  ASSERT_EQ(id.size(), 32u) << draining.process->stderr_text();
  // HAProxy keeps the draining instance in the open rotation until its checks see it: here it
  // stays there (its check stopped), so opens hashed to it must be refused and sent on.
  ASSERT_EQ((*stack)->admin("disable health qv_open/instance1"), "\n");
  draining.process->signal(SIGTERM);
  ASSERT_TRUE(draining.process->wait_for_stderr("draining: 1 sessions open", 10s));

  auto notary = notary::NotaryIdentity::from_seed_text(deploy_seed());
  ASSERT_TRUE(notary);
  int sessions = 0;
  // Bounded: each open is hashed to either instance, so a refusal comes within a few.
  for (; sessions < 16 && (sessions < 3 || open_503s(draining) == 0); ++sessions) {
    auto report =
        notary::run_session((*stack)->session_options(*notary, (*stack)->proxy_url(), false));
    ASSERT_TRUE(report) << report.error() << "\n" << (*stack)->haproxy_log();
    EXPECT_EQ(report->status, 200);
    EXPECT_TRUE(report->session_id.starts_with(other.prefix)) << report->session_id;
  }
  EXPECT_GT(open_503s(draining), 0)
      << "no open was sent to the draining instance in " << sessions
      << " sessions; HAProxy sees it as '" << (*stack)->open_server_status(0) << "'";

  // With its check back, the draining instance leaves the rotation; its session goes on.
  ASSERT_EQ((*stack)->admin("enable health qv_open/instance1"), "\n");
  EXPECT_TRUE(wait_for_status(**stack, 0, "DOWN")) << (*stack)->open_server_status(0);
  expect_session_goes_on(**stack, id);

  EXPECT_EQ(draining.process->wait_exit(30s), 0) << draining.process->stderr_text();
  EXPECT_TRUE(
      draining.process->stderr_text().contains("drain ended: 1 sessions finished, 0 left to close"))
      << draining.process->stderr_text();
}

TEST(ProxyRouting, ReplayedOpenReachesTheSameInstanceAndIsRefused) {
  auto stack = DeployStack::start({});
  ASSERT_TRUE(stack) << stack.error().chain_text();
  // Both instances steadily up first: the hash ring holds only the instances that are up, so
  // one joining or leaving it between an open and its replay would send the replay to the
  // instance that has not seen the signature.
  ASSERT_TRUE(both_steadily_up(**stack));
  // Several opens: under any balancing but the signature's hash, some replay would reach the
  // instance that has not seen it and open a second session.
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const std::string request =
        signed_request("/v2/sessions", open_body("replay-" + std::to_string(k)));
    EXPECT_EQ(through_proxy(**stack, request), 200) << (*stack)->haproxy_log();
    EXPECT_EQ(through_proxy(**stack, request), 409);
  }
}

TEST(ProxyRouting, NonSessionFloodLeavesTheInstanceInRotationAndItsSessionsGoOn) {
  DeployOptions options;
  // A non-session quota of 4 requests (max-inflight - max-sessions).
  options.extra_sidecar_args = {"--max-sessions", "4", "--max-inflight", "8"};
  auto stack = DeployStack::start(options);
  ASSERT_TRUE(stack) << stack.error().chain_text();
  auto& flooded = (*stack)->instances()[0];
  ASSERT_TRUE(wait_for_status(**stack, 0, "UP"));
  const std::string id = open_directly(flooded, "live-during-flood");
  ASSERT_EQ(id.size(), 32u) << flooded.process->stderr_text();

  // Opens with credible headers whose bodies never finish, each from its own address: they
  // hold every non-session slot until their body deadline (5 s), so new ones keep coming.
  const auto address = *net::SocketAddress::parse("127.0.0.1:" + std::to_string(flooded.port));
  std::vector<RawConnection> flood;
  int next_wave = 1;
  auto flood_wave = [&] {
    const int wave = next_wave++;
    HeaderPairs headers{{"Content-Type", "application/json"}};
    for (auto& h : deploy_signer().headers("/v2/sessions", "")) headers.push_back(h);
    for (int k = 0; k < 4; ++k) {
      flood.emplace_back(address, 20s);
      (void)flood.back().send(
          proxy_line("10.9." + std::to_string(wave) + "." + std::to_string(k + 1)) +
          build_request("POST", "/v2/sessions", headers, {}, 4096) + "{\"task\":");
    }
  };
  std::string last_seen;  // what the last check saw, for the failure message
  // The quota is full when the instance counts at least the quota's requests in flight. A
  // newcomer at the full quota takes the place of the oldest request already waiting for its
  // body (so a probe request would get in), but is refused while none is waiting yet, and a
  // request counts until its thread is done (the open above included): under load some of the
  // first waves are refused before the quota is full. As in a real flood, waves keep coming
  // while the test looks (one every fifth look).
  auto quota_full = [&] {
    const std::string metrics =
        "http://127.0.0.1:" + std::to_string(flooded.metrics_port) + "/metrics";
    const std::regex in_flight(R"(\nqv_requests_in_flight (\d+)\n)");
    std::string counts;  // every in-flight count seen, oldest first
    for (int k = 0; k < 80; ++k) {
      const HttpReply reply = http_call(metrics, "", {}, 5s, "GET");
      std::smatch m;
      const bool found = std::regex_search(reply.body, m, in_flight);
      if (found && std::stoi(m[1].str()) >= 4) return true;
      counts += found ? " " + m[1].str() : " -";
      last_seen = "scrape status " + std::to_string(reply.status) +
                  (found ? ", in flight:" + counts : ", no in-flight gauge") +
                  (reply.error.empty() ? "" : ", error: " + reply.error);
      std::istringstream lines(reply.body);
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("qv_admission_refusals_total") || line.contains("route=\"open\""))
          last_seen += "\n" + line;
      if (k % 5 == 4) flood_wave();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  flood_wave();
  flood_wave();
  ASSERT_TRUE(quota_full()) << last_seen << "\n" << flooded.process->stderr_text();

  // For longer than two failed checks would take, HAProxy keeps the instance up.
  for (int k = 0; k < 24; ++k) {
    EXPECT_TRUE((*stack)->open_server_status(0).starts_with("UP"))
        << (*stack)->open_server_status(0);
    flood_wave();
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(quota_full()) << "the flood did not hold: " << last_seen;
  expect_session_goes_on(**stack, id);
}

}  // namespace
}  // namespace qv::test
