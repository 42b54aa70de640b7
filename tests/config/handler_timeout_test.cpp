// --handler-timeout-secs: 0 (which libcurl would read as "never time out") is refused at
// start-up; values past the documented maximum are capped with a warning; the bounds are served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sample_keys.hpp"
#include "support/serving_process.hpp"

namespace {

// Starts the real executable with an otherwise complete configuration, so the timeout alone
// decides the outcome. Port 0 on both listeners lets the system pick free ports, and runs do not
// collide.
qv::test::ProcessResult run_with_timeout(const std::string& secs) {
  std::vector<std::string> argv{qv::test::sidecar_exe(),
                                "--listen",
                                "127.0.0.1:0",
                                "--control-listen",
                                "127.0.0.1:0",
                                "--account-id",
                                "provider.near",
                                "--handler-url",
                                "http://127.0.0.1:9000",
                                "--trusted-key",
                                qv::test::kSampleTrustedKey,
                                "--op",
                                "x.post.api.v1",
                                "--handler-timeout-secs",
                                secs};
  return qv::test::run_until_serving(
      argv, {{"QV_HANDLER_TIMEOUT_SECS", std::nullopt}, {"QV_LOG_STYLE", "never"}});
}

TEST(HandlerTimeoutOption, ZeroIsRefusedAtStartUp) {
  auto r = run_with_timeout("0");
  // Status 1, not the 2 of a usage error: 0 is a well-formed number and is refused only as a
  // configuration value.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Error: --handler-timeout-secs must be at least 1 (0 would let /handle "
                       "run forever)\n"),
            std::string::npos)
      << r.err;
  // Without this line in the output, the refusal came before the control API was announced.
  EXPECT_EQ(r.err.find("control API on "), std::string::npos) << r.err;
}

TEST(HandlerTimeoutOption, LargeValuesAreCappedAndServed) {
  struct Case {
    // 86400 is the largest value left alone and 86401 the first one capped. The last value is 2^64
    // - 1, the largest that fits in 64 bits, so it still parses and is then capped.
    std::string secs;
    bool capped;
  } cases[] = {{"1", false}, {"86400", false}, {"86401", true}, {"18446744073709551615", true}};
  for (const auto& c : cases) {
    auto r = run_with_timeout(c.secs);
    EXPECT_EQ(r.exit_code, 0) << c.secs << "\n" << r.err;
    EXPECT_NE(r.err.find("control API on "), std::string::npos) << c.secs << "\n" << r.err;
    const std::string warning = "--handler-timeout-secs " + c.secs + " is capped at 86400";
    // Comparing two booleans checks both directions: the warning must appear for capped values and
    // must be absent for the others. It quotes the number as given, not the capped one.
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.capped) << c.secs << "\n" << r.err;
  }
}

}  // namespace
