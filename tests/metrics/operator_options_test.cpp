// The operator options on the executable: refusals of --metrics-listen and --log-format with
// their exact messages, the "metrics on ADDR" line with the real port, a whole run logged
// as JSON lines that all parse, and the fatal error as one JSON line.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <sstream>

#include "support/sample_keys.hpp"
#include "support/serving_process.hpp"

namespace {

// Environment for a run that does not depend on the caller's shell: each listed variable is unset,
// then both listeners get port 0 so that runs cannot collide on a port. `extra` is applied last
// and therefore wins, as when a test sets QV_LOG after it was cleared here.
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

// Starts the sidecar with a complete, valid command line plus `more`, so a refusal can only come
// from what the case adds. An exit code of 0 stands for a run that got as far as serving.
qv::test::ProcessResult run(const std::vector<std::string>& more, qv::test::EnvChanges env = {}) {
  std::vector<std::string> args{qv::test::sidecar_exe(),
                                "--account-id",
                                "provider.near",
                                "--handler-url",
                                "http://127.0.0.1:9000",
                                "--trusted-key",
                                qv::test::kSampleTrustedKey,
                                "--op",
                                "x.post.api.v1"};
  args.insert(args.end(), more.begin(), more.end());
  return qv::test::run_until_serving(args, clean_env(std::move(env)));
}

TEST(OperatorOptions, Refusals) {
  // A bad value exits with 1 and a missing option value with 2. Values taken from the environment
  // are refused in the same words, naming the command-line option. Format names are
  // case-sensitive, so JSON is refused although json is accepted.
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
    // A substring search, since other lines may surround the refusal. The newline that ends the
    // expected text still pins the end of the message, so extra words after it would fail.
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST(OperatorOptions, MetricsLineShowsTheBoundPortAndJsonLinesParse) {
  // The debug level brings in more log lines, so the parse check below covers more of them.
  auto r = run({"--metrics-listen", "127.0.0.1:0", "--log-format", "json"}, {{"QV_LOG", "debug"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  int parsed = 0;
  bool metrics_line = false;
  // One parser serves all lines. The objects and string views taken from it point into its buffers
  // and last only until the next parse, so they must not be kept beyond one round of the loop.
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
  // Keeps the test from passing on nearly empty output, where the loop would have had little to
  // check.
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

// With --log-format json a failure at start-up is one JSON object on standard error (level
// error, the message with outside values as given, the causes) and the exit status stays 1;
// in the text layout the same refusal shows the value escaped.
TEST(OperatorOptions, FatalErrorIsOneJsonLineWithTheJsonLogFormat) {
  // A quote, a backslash and a control byte, the three kinds of character that JSON must escape
  // inside a string.
  const std::string hostile = "q\"\\\x01";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string msg;  // empty: not compared
    bool causes;
  } cases[] = {
      {"configuration refusal of a hostile value",
       {"--session-id-prefix", hostile},
       "bad --session-id-prefix " + hostile + ", want 1 to 4 lower-case hex digits",
       false},
      {"configuration refusal with a cause",
       {"--metrics-listen", "nowhere:x"},
       "bad --metrics-listen address nowhere:x",
       true},
      {"start-up refusal", {"--control-listen", "192.0.2.1:0"}, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"--log-format", "json"});
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    ASSERT_TRUE(r.err.ends_with("}\n")) << r.err;
    // Takes the last line only, as ordinary log lines may come before it. The search starts at the
    // closing brace to skip the final newline: in "a\n{}\n" it starts at index 3, finds the
    // newline at 1 and cuts from 2. With a single line rfind gives npos, and adding 1 wraps to 0,
    // which keeps the whole text.
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    ASSERT_EQ(parser.parse(last).get(object), simdjson::SUCCESS) << last;
    std::string_view level, target, msg;
    EXPECT_EQ(object["level"].get(level), simdjson::SUCCESS) << last;
    EXPECT_EQ(level, "error");
    EXPECT_EQ(object["target"].get(target), simdjson::SUCCESS) << last;
    EXPECT_EQ(target, "qv_sidecar");
    ASSERT_EQ(object["msg"].get(msg), simdjson::SUCCESS) << last;
    if (!c.msg.empty()) {
      // Compared after JSON decoding, so the raw bytes of the value must come back unchanged.
      EXPECT_EQ(msg, c.msg);
    }
    EXPECT_FALSE(msg.empty());
    simdjson::dom::array causes;
    // Checked both ways: a missing array fails where a cause is expected, and an array fails where
    // none is.
    EXPECT_EQ(object["causes"].get(causes) == simdjson::SUCCESS, c.causes) << last;
    // The text form of the error must not be printed beside the JSON object.
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
  }
  // In text the backslash is doubled and the control byte is written as \x01, while the quote
  // stays as it is.
  auto text = run({"--session-id-prefix", hostile});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.err.find("Error: bad --session-id-prefix q\"\\\\\\x01, want 1 to 4 lower-case hex "
                          "digits\n"),
            std::string::npos)
      << text.err;
}

}  // namespace
