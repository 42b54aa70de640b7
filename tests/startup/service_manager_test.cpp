// The sidecar under a service manager, without one: SIGHUP reloads and serving goes on (static
// keys: nothing to reload; contract keys: polled at once), and the sd_notify messages a
// Type=notify unit gets (READY=1 with the status once serving, WATCHDOG=1 while the request
// loop runs and only then, STOPPING=1 at shutdown), sent to a stand-in notification socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "provider_core/keys/notary_keys.hpp"
#include "sidecar/service_manager.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_call.hpp"
#include "support/near_rpc_reply.hpp"
#include "support/notify_socket.hpp"
#include "support/sample_keys.hpp"
#include "support/sidecar_process.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sidecar_args(std::vector<std::string> extra) {
  std::vector<std::string> a{"--account-id",
                             "provider.near",
                             "--handler-url",
                             "http://127.0.0.1:9/",
                             "--listen",
                             "127.0.0.1:0",
                             "--control-listen",
                             "127.0.0.1:0",
                             "--op",
                             "test.op=upstream.example"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

const std::vector<std::string> kStaticKey = {"--trusted-key", qv::test::kSampleTrustedKey};

TEST(SidecarReload, SighupWithStaticKeysKeepsServingWithNothingToReload) {
  RunningSidecar s(sidecar_args(kStaticKey), clean_sidecar_env());
  ASSERT_TRUE(s.serving) << s.child.stderr_text();
  for (int i = 0; i < 2; ++i) {
    s.child.signal(SIGHUP);
    ASSERT_TRUE(s.child.wait_for_stderr(
        "INFO  qv_sidecar] SIGHUP received: static notary keys, nothing to reload", 5s))
        << s.child.stderr_text();
  }
  auto doc = http_call(s.public_url("/.well-known/qv-provider.json"), "", {}, 15s, "GET");
  EXPECT_EQ(doc.status, 200) << doc.error << s.child.stderr_text();
  s.child.signal(SIGTERM);
  EXPECT_EQ(s.child.wait_exit(10s), 0) << s.child.stderr_text();
  EXPECT_NE(s.child.stderr_text().find("shutdown complete"), std::string::npos);
}

TEST(SidecarReload, SighupPollsTheContractKeysAtOnce) {
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  // A good answer, so that the next poll is due only after --key-poll-secs (a failing one is
  // retried within seconds).
  rpc.set_default_reply(
      {200, near_rpc_reply_with(R"([{"pubkey":")" + kStaticKey[1] + R"(","epoch":)" +
                                std::to_string(core::unix_now_secs() / 86400) +
                                R"(,"status":"Active"}])")});
  // An hour between polls: only the reload can make the next one come within the test.
  RunningSidecar s(sidecar_args({"--near-rpc-url", rpc.url(), "--contract", "providers.near",
                                 "--key-poll-secs", "3600"}),
                   clean_sidecar_env());
  ASSERT_TRUE(s.serving) << s.child.stderr_text();
  ASSERT_TRUE(s.child.wait_for_stderr("notary keys loaded from providers.near: 1 entries", 5s))
      << s.child.stderr_text();
  const auto before = rpc.request_count();
  ASSERT_GE(before, 1u);
  s.child.signal(SIGHUP);
  ASSERT_TRUE(s.child.wait_for_stderr("SIGHUP received: polling the notary keys now", 5s))
      << s.child.stderr_text();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (rpc.request_count() <= before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(rpc.request_count(), before) << "no poll after SIGHUP";
  s.child.signal(SIGTERM);
  EXPECT_EQ(s.child.wait_exit(10s), 0) << s.child.stderr_text();
}

TEST(SidecarNotify, ReadyWhenServingWatchdogWhileServingStoppingAtShutdown) {
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  RunningSidecar s(sidecar_args(kStaticKey), clean_sidecar_env({{"NOTIFY_SOCKET", notify.path()},
                                                                {"WATCHDOG_USEC", "400000"},
                                                                {"WATCHDOG_PID", std::nullopt}}));
  ASSERT_TRUE(s.serving) << s.child.stderr_text();
  auto first = notify.next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "READY=1\nSTATUS=serving on " + s.public_address);
  std::string seen;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(notify.wait_for("WATCHDOG=1", 10s, &seen)) << i << ": " << seen;
  EXPECT_TRUE(
      s.child.wait_for_stderr("watchdog on: the request loop must run at least every "
                              "200 ms",
                              5s));
  s.child.signal(SIGTERM);
  ASSERT_TRUE(notify.wait_for("STOPPING=1", 10s, &seen)) << seen;
  EXPECT_EQ(s.child.wait_exit(10s), 0) << s.child.stderr_text();
}

// Sets the variables for this process and restores them when it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ServiceWatchdog, FedOnlyWhileTheBeatIsFresh) {
  {
    ScopedEnv none({{"WATCHDOG_USEC", std::nullopt}, {"WATCHDOG_PID", std::nullopt}});
    EXPECT_EQ(sidecar::ServiceWatchdog::start([] { return std::chrono::steady_clock::now(); }),
              nullptr)
        << "a watchdog without WatchdogSec";
  }
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  ScopedEnv env({{"NOTIFY_SOCKET", notify.path()},
                 {"WATCHDOG_USEC", "200000"},
                 {"WATCHDOG_PID", std::nullopt}});
  std::atomic<bool> fresh{true};
  auto dog = sidecar::ServiceWatchdog::start([&fresh] {
    return fresh.load() ? std::chrono::steady_clock::now()
                        : std::chrono::steady_clock::time_point{};
  });
  ASSERT_NE(dog, nullptr);
  EXPECT_EQ(notify.next(10s), "WATCHDOG=1");

  // A stale beat: the pings stop (a ping decided before may still arrive), so a quiet spell
  // of several periods comes soon.
  fresh = false;
  bool quiet = false;
  for (int i = 0; i < 100 && !quiet; ++i) quiet = !notify.next(600ms).has_value();
  EXPECT_TRUE(quiet) << "still fed with a stale beat";

  fresh = true;
  EXPECT_EQ(notify.next(10s), "WATCHDOG=1") << "not fed again once the beat moves";
  dog.reset();
}

}  // namespace
}  // namespace qv::test
