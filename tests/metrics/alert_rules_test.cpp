// The shipped Prometheus files: the example configuration and the alert rules are accepted by
// promtool, and every alert fires on the series of its rule tests (and only on those).
#include <gtest/gtest.h>

#include "support/nginx_fixture.hpp"
#include "support/process.hpp"

namespace {

const std::string kDir = std::string(QV_SOURCE_DIR) + "/deploy/prometheus";

TEST(AlertRules, PromtoolChecksAndRuleTestsPass) {
  const std::vector<std::string> commands[] = {
      {"promtool", "check", "rules", kDir + "/alerts.yml"},
      {"promtool", "check", "config", kDir + "/prometheus.yml"},
      {"promtool", "test", "rules", kDir + "/alerts_test.yml"},
  };
  for (const auto& argv : commands) {
    SCOPED_TRACE(argv[1] + " " + argv[2]);
    auto full = argv;
    full[0] = qv::test::find_program("promtool");
    ASSERT_FALSE(full[0].empty()) << "promtool is not installed (scripts/test installs it)";
    auto r = qv::test::run_process(full, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

}  // namespace
