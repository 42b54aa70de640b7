// The operator options on the executable: refusals of --metrics-listen and --log-format with
// their exact messages, the "metrics on ADDR" line with the real port, and a whole run logged
// as JSON lines that all parse.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <sstream>

#include "support/serving_process.hpp"

namespace {

const std::string kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

qv::test::EnvChanges clean_env(qv::test::EnvChanges extra = {}) {
  qv::test::EnvChanges env;
  for (const char* name : {"QV_TRUSTED_KEYS", "QV_NEAR_RPC_URL", "QV_CONTRACT", "QV_DIAL",
                           "QV_CONTROL_TOKEN", "QV_MAX_PER_IP", "QV_MAX_CONNECTIONS_PER_IP",
                           "QV_LOG", "QV_LOG_STYLE", "QV_METRICS_LISTEN", "QV_LOG_FORMAT"})
    env[name] = std::nullopt;
  env["QV_LISTEN"] = "127.0.0.1:0";
  env["QV_CONTROL_LISTEN"] = "127.0.0.1:0";
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

qv::test::ProcessResult run(const std::vector<std::string>& more, qv::test::EnvChanges env = {}) {
  std::vector<std::string> args{qv::test::sidecar_exe(),
                                "--account-id",
                                "provider.near",
                                "--handler-url",
                                "http://127.0.0.1:9000",
                                "--trusted-key",
                                kKey,
                                "--op",
                                "x.post.api.v1"};
  args.insert(args.end(), more.begin(), more.end());
  return qv::test::run_until_serving(args, clean_env(std::move(env)));
}

TEST(OperatorOptions, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    qv::test::EnvChanges env;
    int status;
    std::string error;  // the refusal as printed on standard error
  } cases[] = {
      {"metrics address without a port",
       {"--metrics-listen", "127.0.0.1"},
       {},
       1,
       "Error: bad --metrics-listen address 127.0.0.1\n"},
      {"metrics address from the environment",
       {},
       {{"QV_METRICS_LISTEN", "nowhere:x"}},
       1,
       "Error: bad --metrics-listen address nowhere:x\n"},
      {"metrics on the public address",
       {"--listen", "127.0.0.1:18787", "--metrics-listen", "127.0.0.1:18787"},
       {},
       1,
       "Error: --metrics-listen 127.0.0.1:18787 is the address of --listen\n"},
      {"metrics on the control address",
       {"--control-listen", "127.0.0.1:18788", "--metrics-listen", "127.0.0.1:18788"},
       {},
       1,
       "Error: --metrics-listen 127.0.0.1:18788 is the address of --control-listen\n"},
      {"unknown log format",
       {"--log-format", "xml"},
       {},
       1,
       "Error: --log-format must be text or json, not xml\n"},
      {"log format from the environment",
       {},
       {{"QV_LOG_FORMAT", "JSON"}},
       1,
       "Error: --log-format must be text or json, not JSON\n"},
      {"metrics option without a value", {"--metrics-listen"}, {}, 2, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST(OperatorOptions, MetricsLineShowsTheBoundPortAndJsonLinesParse) {
  auto r = run({"--metrics-listen", "127.0.0.1:0", "--log-format", "json"}, {{"QV_LOG", "debug"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  int parsed = 0;
  bool metrics_line = false;
  simdjson::dom::parser parser;
  for (int i = 0; i < 10000 && std::getline(lines, line); ++i) {
    simdjson::dom::object object;
    ASSERT_EQ(parser.parse(line).get(object), simdjson::SUCCESS) << line;
    std::string_view msg, level;
    ASSERT_EQ(object["msg"].get(msg), simdjson::SUCCESS) << line;
    ASSERT_EQ(object["level"].get(level), simdjson::SUCCESS) << line;
    ++parsed;
    if (msg.starts_with("metrics on 127.0.0.1:") && msg != "metrics on 127.0.0.1:0") {
      EXPECT_EQ(level, "info");
      metrics_line = true;
    }
  }
  EXPECT_GE(parsed, 4);
  EXPECT_TRUE(metrics_line) << r.err;
}

TEST(OperatorOptions, OffByDefaultAndTextLinesUnchanged) {
  auto r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("metrics on"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("[")) << r.err;
  EXPECT_NE(r.err.find(" INFO  qv_provider_core::server] qv-relay/2 sidecar for provider.near"),
            std::string::npos)
      << r.err;
}

}  // namespace
