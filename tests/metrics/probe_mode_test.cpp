// `qv-sidecar probe`: the URL it asks (a path on QV_METRICS_LISTEN, loopback for an unspecified
// address), and the executable against an operator listener in-process: exit 0 on 200 only,
// 1 on another status, on no listener, past its deadline, and on a usage error.
#include <gtest/gtest.h>

#include "sidecar/metrics_api.hpp"
#include "sidecar/probe.hpp"
#include "support/loopback_listener.hpp"
#include "support/process.hpp"
#include "support/waiting.hpp"

namespace {

using namespace std::chrono_literals;

// A path needs a numeric listen address to complete it, so an unset, empty or host-name value is
// refused, while a full http URL is used as given with no listen address at all. A target without
// a leading slash and an https URL are refused too.
TEST(ProbeMode, AsksAPathOnTheOperatorListenerOrAGivenUrl) {
  struct Case {
    const char* target;
    std::optional<std::string_view> listen;
    const char* url;  // empty: refused
  } cases[] = {
      {"/readyz", "0.0.0.0:9100", "http://127.0.0.1:9100/readyz"},
      {"/livez", "[::]:9100", "http://[::1]:9100/livez"},
      {"/livez?x", "10.1.2.3:80", "http://10.1.2.3:80/livez?x"},
      {"/readyz", "[::1]:9", "http://[::1]:9/readyz"},
      {"http://127.0.0.2:7/healthz", std::nullopt, "http://127.0.0.2:7/healthz"},
      {"/readyz", std::nullopt, ""},
      {"/readyz", "", ""},
      {"/readyz", "localhost:9100", ""},
      {"readyz", "127.0.0.1:9100", ""},
      {"https://127.0.0.1:9100/readyz", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " on " + std::string(c.listen.value_or("(unset)")));
    auto url = qv::sidecar::probe_url(c.target, c.listen);
    if (*c.url) {
      // ASSERT, not EXPECT: the next line dereferences the result, which must hold a URL by then.
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.url);
    } else {
      EXPECT_FALSE(url) << *url;
    }
  }
}

TEST(ProbeMode, ExitsZeroOnTwoHundredOnlyAndWithinItsDeadline) {
  // Shared with the listener, so state set here later shows in what the child processes are told.
  // Until set_started() is called, /livez answers 200 and /readyz 503 starting.
  auto view = std::make_shared<qv::sidecar::OperatorView>();
  qv::sidecar::MetricsApiSettings settings;
  settings.listen = *qv::net::SocketAddress::parse("127.0.0.1:0");
  auto api = qv::sidecar::MetricsApi::start(std::move(settings), view);
  ASSERT_TRUE(api);
  // Port 0 lets the kernel choose, so the address can only be read once the listener is up.
  const std::string at = (*api)->local_address().to_string();
  qv::test::LoopbackListener silent;  // takes connections (in its backlog) and never answers
  std::string refused;                // a port nobody listens on any more
  {
    // The inner scope closes this listener before any case runs, leaving an address that was just
    // valid but has no one behind it.
    qv::test::LoopbackListener gone;
    refused = gone.address();
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> listen_env;
    int status;
    const char* out;  // start of standard output
  } cases[] = {
      {"live", {"http://" + at + "/livez"}, std::nullopt, 0, "200 ok"},
      {"not ready", {"http://" + at + "/readyz"}, std::nullopt, 1, "503 starting"},
      {"path on QV_METRICS_LISTEN", {"/livez"}, at, 0, "200 ok"},
      {"unspecified address", {"/livez"}, "0.0.0.0:" + at.substr(at.find(':') + 1), 0, "200 ok"},
      {"no such route", {"http://" + at + "/nothing"}, std::nullopt, 1, "404 not found"},
      {"no listener", {"http://" + refused + "/livez"}, std::nullopt, 1, ""},
      {"no answer",
       {"--timeout-ms", "300", "http://" + silent.address() + "/livez"},
       std::nullopt,
       1,
       ""},
      {"path without QV_METRICS_LISTEN", {"/livez"}, std::nullopt, 1, ""},
      {"no target", {}, std::nullopt, 1, ""},
      {"bad deadline", {"--timeout-ms", "0", "/livez"}, at, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{qv::test::sidecar_exe(), "probe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    qv::test::EnvChanges env{{"QV_METRICS_LISTEN", c.listen_env}};
    const auto started = std::chrono::steady_clock::now();
    auto run = qv::test::run_process(argv, env, 10s);
    EXPECT_EQ(run.exit_code, c.status) << run.out << run.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // an empty `out` matches any output.
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
    // Tighter than the 10s given to run_process.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s * qv::test::kTimingScale);
  }
  // Has to follow the loop, whose not-ready case expects 503 starting. The output is compared
  // whole here, newline included.
  view->set_started();
  view->set_draining();
  auto run = qv::test::run_process({qv::test::sidecar_exe(), "probe", "http://" + at + "/readyz"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "503 draining\n");
}

}  // namespace
