// Whole notary sessions through real HAProxy (TLS from a test CA, PROXY protocol v2) in front of
// two qv-sidecar instances with different session id prefixes: every session completes, both
// instances serve, and every request of a session reaches the instance that owns its id.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "deploy_stack.hpp"
#include "support/process.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HaproxyDeployment, SessionsReachTheInstanceOwningTheirId) {
  auto stack = DeployStack::start({});
  ASSERT_TRUE(stack) << stack.error().chain_text();
  auto& instances = (*stack)->instances();
  auto id = notary::NotaryIdentity::from_seed_text(deploy_seed());
  ASSERT_TRUE(id);

  std::vector<int> served(instances.size(), 0);
  auto every_instance_served = [&] { return std::ranges::count(served, 0) == 0; };
  // Sessions run two at a time, one with an h1 and one with an h2 upstream request. Opens are
  // spread by the hash of their signatures: at least four rounds, more (bounded) until every
  // instance has served a session.
  for (int round = 0; round < 12 && (round < 4 || !every_instance_served()); ++round) {
    std::expected<notary::SessionReport, std::string> reports[2];
    std::thread runners[2];
    for (int k = 0; k < 2; ++k)
      runners[k] = std::thread([&, k] {
        reports[k] =
            notary::run_session((*stack)->session_options(*id, (*stack)->proxy_url(), k == 1));
      });
    for (auto& t : runners) t.join();
    for (int k = 0; k < 2; ++k) {
      const bool h2 = k == 1;
      SCOPED_TRACE(h2 ? "h2" : "h1");
      auto& report = reports[k];
      ASSERT_TRUE(report) << report.error() << "\n" << (*stack)->haproxy_log();
      EXPECT_EQ(report->status, 200);
      EXPECT_EQ(report->alpn, h2 ? "h2" : "http/1.1");
      ASSERT_TRUE(report->output_json) << report->output_error.value_or("no output");
      const std::string& sid = report->session_id;
      ASSERT_EQ(sid.size(), 32u);
      std::size_t owners = 0;
      for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::string log = instances[i].process->stderr_text();
        if (sid.starts_with(instances[i].prefix)) {
          ++owners;
          ++served[i];
          // Opened and finished on its owner: the tls, tag, result and output requests all
          // reached it (another instance answers an unknown id with 404, failing the session).
          EXPECT_TRUE(log.contains("session " + sid + " opened")) << log;
          EXPECT_TRUE(log.contains("session " + sid + " result delivered")) << log;
        } else {
          EXPECT_FALSE(log.contains(sid)) << "instance " << instances[i].prefix << " saw " << sid;
        }
      }
      EXPECT_EQ(owners, 1u) << sid;
    }
  }
  for (std::size_t k = 0; k < instances.size(); ++k)
    EXPECT_GT(served[k], 0) << "instance " << instances[k].prefix << " served no session";
}

TEST(HaproxyDeployment, NotaryCommandVerifiesTheProxyAgainstItsOwnCa) {
  auto stack = DeployStack::start({});
  ASSERT_TRUE(stack) << stack.error().chain_text();
  const std::string exe = std::string(QV_BINARY_DIR) + "/qv-notary";
  const std::vector<std::string> base{exe,
                                      "--sidecar",
                                      (*stack)->proxy_url(),
                                      "--op",
                                      "x.post.api.v1",
                                      "--params",
                                      R"({"post_id":"20"})",
                                      "--ca-file",
                                      (*stack)->nginx().ca_file(),
                                      "--json"};
  auto with_ca = base;
  with_ca.insert(with_ca.end(), {"--sidecar-ca-file", (*stack)->proxy_ca_file()});
  auto ok = run_process(with_ca, {{"QV_NOTARY_KEY", deploy_seed()}}, 60s);
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_TRUE(ok.out.contains("\"status\":200")) << ok.out;

  // The upstream's CA does not vouch for the proxy, nor does the system store.
  auto wrong = base;
  wrong.insert(wrong.end(), {"--sidecar-ca-file", (*stack)->nginx().ca_file()});
  for (const auto& argv : {wrong, base}) {
    auto refused = run_process(argv, {{"QV_NOTARY_KEY", deploy_seed()}}, 60s);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  }
}

// Median wall time of a whole session, direct and through HAProxy, from one run (figures only,
// printed for the record; nothing is asserted about speed).
TEST(HaproxyDeployment, SessionWallTimeDirectAndThroughTheProxy) {
  auto id = notary::NotaryIdentity::from_seed_text(deploy_seed());
  ASSERT_TRUE(id);
  auto median_ms = [&](DeployStack& stack, const std::string& url) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      auto started = Clock::now();
      auto report = notary::run_session(stack.session_options(*id, url, false));
      EXPECT_TRUE(report) << (report ? "" : report.error());
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    std::ranges::sort(ms);
    return ms[ms.size() / 2];
  };
  DeployOptions direct_options;
  direct_options.prefixes = {"c3"};
  direct_options.behind_proxy = false;
  auto direct = DeployStack::start(direct_options);
  ASSERT_TRUE(direct) << direct.error().chain_text();
  const double direct_ms = median_ms(**direct, (*direct)->instance_url(0));
  direct->reset();
  auto proxied = DeployStack::start({});
  ASSERT_TRUE(proxied) << proxied.error().chain_text();
  const double proxied_ms = median_ms(**proxied, (*proxied)->proxy_url());
  std::cout << "[figures] session median wall time: direct " << direct_ms << " ms, through HAProxy "
            << proxied_ms << " ms (5 sessions each)\n";
  RecordProperty("direct_ms", std::to_string(direct_ms));
  RecordProperty("haproxy_ms", std::to_string(proxied_ms));
}

}  // namespace
}  // namespace qv::test
