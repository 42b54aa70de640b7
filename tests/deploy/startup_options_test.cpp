// The executable's start-up with the deployment options: refusals of bad values (exit status 1
// with a clear message, nothing served) and the start-up lines naming what is on.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/serving_process.hpp"

namespace qv::test {
namespace {

// Each test launches the real executable on one shared base command line plus the options under
// test, then judges it by its exit code and stderr text. Refused command lines run to their end
// through run_process, while good ones go through run_until_serving. The child's environment
// starts from clean_env, so a case sees just the settings it names.
const std::string kKey(64, 'a');

// The nullopt entries keep settings exported in the shell that runs the tests from deciding a
// case.
EnvChanges clean_env() {
  EnvChanges env;
  for (const char* name :
       {"QV_LISTEN", "QV_CONTROL_LISTEN", "QV_PROXY_PROTOCOL", "QV_TRUSTED_PROXIES",
        "QV_SESSION_ID_PREFIX", "QV_MAX_PER_IP", "QV_MAX_CONNECTIONS_PER_IP", "QV_LOG"})
    env[name] = std::nullopt;
  return env;
}

// Port 0 lets the kernel pick free ports, so runs do not collide. The extra options are appended
// to a base that starts by itself, as the run without extras in LogsWhatIsOn shows, so a refusal
// comes from the row's own values.
std::vector<std::string> argv_with(std::vector<std::string> extra) {
  std::vector<std::string> argv{sidecar_exe(), "--account-id",  "provider.near",
                                "--op",        "x.post.api.v1", "--trusted-key",
                                kKey,          "--handler-url", "http://127.0.0.1:9",
                                "--listen",    "127.0.0.1:0",   "--control-listen",
                                "127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

TEST(DeployStartup, RefusesBadOptionValues) {
  struct {
    std::vector<std::string> args;
    EnvChanges env;
    std::string message;
  } rows[] = {
      {{"--proxy-protocol"}, {}, "Error: --proxy-protocol needs --trusted-proxy"},
      {{}, {{"QV_PROXY_PROTOCOL", "true"}}, "Error: --proxy-protocol needs --trusted-proxy"},
      {{"--trusted-proxy", "127.0.0.1"}, {}, "Error: --trusted-proxy is given without"},
      {{"--proxy-protocol", "--trusted-proxy", "127.0.0.1,localhost"},
       {},
       "Error: --trusted-proxy localhost"},
      {{"--proxy-protocol"},
       {{"QV_TRUSTED_PROXIES", "10.0.0.0/33"}},
       "invalid address range 10.0.0.0/33"},
      {{"--proxy-protocol", "--trusted-proxy", "10.0.0.1/8"}, {}, "host bits set"},
      {{"--session-id-prefix", "ABCD"}, {}, "Error: bad --session-id-prefix ABCD, want 1 to 4"},
      {{"--session-id-prefix", "abcde"}, {}, "Error: bad --session-id-prefix abcde"},
      {{"--session-id-prefix", ""}, {}, "Error: bad --session-id-prefix"},
      {{}, {{"QV_SESSION_ID_PREFIX", "0x1"}}, "Error: bad --session-id-prefix 0x1"},
  };
  for (const auto& row : rows) {
    auto env = clean_env();
    // Assignment replaces the nullopt of clean_env, so a row with QV_PROXY_PROTOCOL sets that
    // variable and leaves the other seven unset.
    for (const auto& [k, v] : row.env) env[k] = v;
    auto result = run_process(argv_with(row.args), env);
    SCOPED_TRACE(row.message);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    // The refusal must come before any listener is announced.
    EXPECT_EQ(result.err.find("listening on"), std::string::npos) << result.err;
  }
}

TEST(DeployStartup, LogsWhatIsOn) {
  auto on = run_until_serving(
      argv_with({"--proxy-protocol", "--trusted-proxy", "127.0.0.1", "--trusted-proxy",
                 "10.0.0.0/8,fd00::/8", "--session-id-prefix", "0f3"}),
      clean_env());
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_NE(on.err.find("PROXY protocol on for the public API: connections only from trusted "
                        "proxies 127.0.0.1/32, 10.0.0.0/8, fd00::/8"),
            std::string::npos)
      << on.err;
  EXPECT_NE(on.err.find("session ids start with 0f3"), std::string::npos) << on.err;
  // The per-address limits keep their defaults on a loopback address: the addresses are real.
  EXPECT_EQ(on.err.find("defaults to 0 (off)"), std::string::npos) << on.err;

  // The same checks turned round: without the options the first two lines must be absent, and a
  // loopback listener must report limits that default to off.
  auto off = run_until_serving(argv_with({}), clean_env());
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.err.find("PROXY protocol"), std::string::npos) << off.err;
  EXPECT_EQ(off.err.find("session ids start with"), std::string::npos) << off.err;
  EXPECT_NE(off.err.find("defaults to 0 (off)"), std::string::npos) << off.err;
}

}  // namespace
}  // namespace qv::test
